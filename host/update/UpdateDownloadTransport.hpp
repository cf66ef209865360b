#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/base/ByteBuffer.hpp"
#include "core/update/UpdateVerificationError.hpp"

namespace kestrune {

// The caller gave up on a transfer (or a download) before it ended.
struct UpdateCancelled {
  friend bool operator==(const UpdateCancelled&, const UpdateCancelled&) = default;
};

// How an update transfer or download ends when it does not succeed.
using UpdateFailure = std::variant<core::UpdateVerificationError, UpdateCancelled>;

// Stops one transfer from any thread; its completion then reports a cancellation.
class UpdateTransferControl {
 public:
  virtual ~UpdateTransferControl() = default;
  virtual void cancel() = 0;
};

// Fetches one HTTPS body and hands it over chunk by chunk as it arrives.
class UpdateDownloadTransport {
 public:
  // Answers one chunk, from any thread: an error ends the transfer with it.
  using ChunkDone = std::function<void(std::optional<core::UpdateVerificationError>)>;
  // Called once per chunk on the transport's own thread with the announced
  // length, if any. The handler may write the chunk elsewhere (a disk write
  // does not belong on a network thread): the chunk stays valid, and the
  // transport reads no further, until `done` is called.
  using ChunkHandler = std::function<void(core::ByteView chunk, std::optional<std::int64_t>, ChunkDone done)>;
  // Called exactly once, on the transport's own thread: none on success.
  using Completion = std::function<void(std::optional<UpdateFailure>)>;

  virtual ~UpdateDownloadTransport() = default;

  // Refuses an address that fails the update address rule before any network
  // activity, bodies above maxBytes (announced or received), any status but
  // 200 and redirects that fail the rule.
  virtual std::shared_ptr<UpdateTransferControl> download(const std::string& url, std::int64_t maxBytes,
                                                          ChunkHandler onChunk, Completion completion) = 0;
};

}  // namespace kestrune
