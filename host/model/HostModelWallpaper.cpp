// The desktop picture sent once to a device that shows it, at the start of
// its session. Every failed check is silent: the picture is simply not sent.
#include "core/base/Base64.hpp"
#include "core/base/LowercaseHex.hpp"
#include "core/protocol/SessionFeatures.hpp"
#include "host/capture/WallpaperThumbnailEncoding.hpp"
#include "host/model/HostModel.hpp"

namespace kestrune {

void HostModel::startWallpaperTask(const core::Uuid& peerID) {
  if (directWallpaperTask_) directWallpaperTask_->cancelled = true;
  auto task = std::make_shared<Task>();
  directWallpaperTask_ = task;
  // The peer is recognised by its channel: a new connection under the same id
  // is another peer and must not receive this session's picture.
  const auto* started = findPeer(peerID);
  std::weak_ptr<core::TransportChannel> channel = started ? started->channel : nullptr;
  queue_.post([weak = weak_from_this(), peerID, channel, task] {
    auto self = weak.lock();
    if (!self || task->cancelled || !channel.lock() || !self->findPeer(peerID)) return;
    if (self->customWallpaperProvider_) {
      self->sendWallpaperThumbnail(peerID, channel, task, self->customWallpaperProvider_());
      return;
    }
    if (!self->wallpaperPublisher_) return;
    self->wallpaperPublisher_->currentThumbnail(
        [weak, peerID, channel, task](std::optional<WallpaperThumbnail> thumbnail) {
          if (auto model = weak.lock()) model->sendWallpaperThumbnail(peerID, channel, task, thumbnail);
        });
  });
}

void HostModel::sendWallpaperThumbnail(const core::Uuid& peerID,
                                       const std::weak_ptr<core::TransportChannel>& startedChannel,
                                       const std::shared_ptr<Task>& task,
                                       const std::optional<WallpaperThumbnail>& thumbnail) {
  if (task->cancelled || active_.get() != peerID) return;
  const auto* peer = findPeer(peerID);
  const auto channel = startedChannel.lock();
  if (!peer || !channel || peer->channel != channel || !peer->authenticated) return;
  if (!thumbnail || thumbnail->isFallback) return;
  const auto bytes = core::base64Decode(thumbnail->base64);
  if (!bytes || !core::SessionFeatures::isValidWallpaperThumbnail(*bytes)) return;
  if (!core::isLowercaseSHA256Hex(thumbnail->hash) ||
      thumbnail->hash != WallpaperThumbnailEncoding::sha256Hex(*bytes))
    return;
  core::Message message(core::MessageKind::wallpaperThumbnail);
  message.hostID = hostID_.get();
  message.wallpaperThumbnail = *bytes;
  message.wallpaperHash = thumbnail->hash;
  const auto encoded = message.encode();
  if (!encoded || encoded->size() > core::Message::maximumJsonBytes) return;
  peer->channel->sendMessage(message);
}

}  // namespace kestrune
