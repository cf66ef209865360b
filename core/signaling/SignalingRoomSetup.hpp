#pragma once

#include <string>

#include "core/base/ByteBuffer.hpp"
#include "core/base/SecretBytes.hpp"
#include "core/base/Uuid.hpp"
#include "core/signaling/SignalingRole.hpp"

namespace kestrune::core {

// What a client of one room on the signaling service is made from.
struct SignalingRoomSetup {
  std::string baseURL;
  SecretBytes secret;
  Uuid hostID;
  Uuid deviceID;
  SignalingRole role = SignalingRole::client;
  double timeout = 15;
  bool allowLoopbackInsecure = false;
};

}  // namespace kestrune::core
