// The desktop picture sent once to a device that shows it, at the start of
// its session. Every failed check is silent: the picture is simply not sent.
#include <openssl/sha.h>

#include "core/base/Base64.hpp"
#include "core/protocol/SessionFeatures.hpp"
#include "host/model/HostModel.hpp"

namespace kestrune {

namespace {

std::string sha256Hex(const core::Bytes& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const auto byte : digest) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 15]);
  }
  return out;
}

bool isLowercaseSHA256Hex(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

void HostModel::startWallpaperTask(const core::Uuid& peerID) {
  if (directWallpaperTask_) directWallpaperTask_->cancelled = true;
  auto task = std::make_shared<Task>();
  directWallpaperTask_ = task;
  queue_.post([weak = weak_from_this(), peerID, task] {
    auto self = weak.lock();
    if (!self || task->cancelled || !self->findPeer(peerID)) return;
    if (self->customWallpaperProvider_) {
      self->sendWallpaperThumbnail(peerID, task, self->customWallpaperProvider_());
      return;
    }
    if (!self->wallpaperPublisher_) return;
    self->wallpaperPublisher_->refreshThumbnail(
        self->hostID_.get().uuidString(), [weak, peerID, task](std::optional<WallpaperThumbnail> thumbnail) {
          if (auto model = weak.lock()) model->sendWallpaperThumbnail(peerID, task, thumbnail);
        });
  });
}

void HostModel::sendWallpaperThumbnail(const core::Uuid& peerID, const std::shared_ptr<Task>& task,
                                       const std::optional<WallpaperThumbnail>& thumbnail) {
  if (task->cancelled || active_.get() != peerID) return;
  const auto* peer = findPeer(peerID);
  if (!peer || !peer->authenticated || !thumbnail || thumbnail->isFallback) return;
  const auto bytes = core::base64Decode(thumbnail->base64);
  if (!bytes || !core::SessionFeatures::isValidWallpaperThumbnail(*bytes)) return;
  if (!isLowercaseSHA256Hex(thumbnail->hash) || thumbnail->hash != sha256Hex(*bytes)) return;
  core::Message message(core::MessageKind::wallpaperThumbnail);
  message.hostID = hostID_.get();
  message.wallpaperThumbnail = *bytes;
  message.wallpaperHash = thumbnail->hash;
  const auto encoded = message.encode();
  if (!encoded || encoded->size() > core::Message::maximumJsonBytes) return;
  peer->channel->sendMessage(message);
}

}  // namespace kestrune
