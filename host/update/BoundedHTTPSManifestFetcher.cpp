/*
 * Collects the manifest body in one shared string as chunks arrive on the transport's thread, then
 * posts the outcome to the main queue, where the caller's completion runs.
 */
#include "host/update/BoundedHTTPSManifestFetcher.hpp"

namespace kestrune {

BoundedHTTPSManifestFetcher::BoundedHTTPSManifestFetcher(core::MainQueue& mainQueue,
                                                         std::shared_ptr<UpdateDownloadTransport> transport)
    : mainQueue_(mainQueue), transport_(std::move(transport)) {}

void BoundedHTTPSManifestFetcher::fetch(const std::string& url, Completion completion) {
  auto body = std::make_shared<std::string>();
  body->reserve(4096);
  // Both handlers share ownership of the body, so it outlives this call.
  transport_->download(
      url, maximumBodyBytes,
      // A manifest is a few kilobytes kept in memory: nothing here blocks.
      [body](core::ByteView chunk, std::optional<std::int64_t>,
             const UpdateDownloadTransport::ChunkDone& done) {
        // The copy must come before done, since the chunk is valid only until then.
        body->append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        done(std::nullopt);
      },
      [&queue = mainQueue_, body,
       completion = std::move(completion)](std::optional<UpdateFailure> failure) mutable {
        queue.post([body, failure, completion = std::move(completion)] {
          // On failure the part received so far is dropped.
          if (failure) return completion(core::Unexpected{*failure});
          completion(std::move(*body));
        });
      });
}

}  // namespace kestrune
