#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Expected.hpp"
#include "core/base/Uuid.hpp"
#include "core/signaling/SignalingError.hpp"
#include "core/signaling/SignalingPayload.hpp"
#include "core/signaling/SignalingRole.hpp"
#include "core/signaling/SignalingRoomSetup.hpp"

namespace kestrune::core {

// The device's side of one meeting in its host's signaling room: one sealed
// offer out, the host's sealed answer back. The completion may run on any
// thread, exactly once.
class SignalingExchanging {
 public:
  using Result = Expected<SignalingPayload, SignalingError>;
  using Completion = std::function<void(Result)>;

  virtual ~SignalingExchanging() = default;

  // `timeout` in seconds; the client limits it to 0.25 ... 60.
  virtual void exchange(SignalingPayload offer, double timeout, Completion completion) = 0;
  // Ends the connection; a running exchange fails.
  virtual void close() = 0;
};

using SignalingExchangeSetup = SignalingRoomSetup;

// Fails when the URL, the secret or the room cannot be used.
using SignalingExchangerMaker = std::function<Expected<std::shared_ptr<SignalingExchanging>, SignalingError>(
    const SignalingExchangeSetup&)>;

}  // namespace kestrune::core
