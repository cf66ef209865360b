// Capture runs: the one media task that applies queued media requests to the
// capture engine strictly one after another.
//
// The model can change under the task only while it waits for the engine to
// stop or start. After every such wait it checks again that the session holder,
// the revision and the pending slot still match the request, so a session that
// ended (or a newer request) during the wait never gets a run started, and a
// run that went stale while starting is stopped again at once.
#include "host/model/HostModel.hpp"

namespace kestrune {

double HostModel::mediaNow() const {
  if (mediaUptime_) return mediaUptime_();
  return std::chrono::duration<double>(queue_.now().time_since_epoch()).count();
}

core::ClientVideoLimits HostModel::currentVideoConditions() const {
  return videoConditions_ ? videoConditions_() : core::ClientVideoLimits{};
}

void HostModel::startMediaTask() {
  // A running task (or the stop after a session) takes the pending request itself.
  if (mediaTask_ || !media_.pendingMedia) return;
  auto task = std::make_shared<Task>();
  mediaTask_ = task;
  queue_.post([weak = weak_from_this(), task] {
    auto self = weak.lock();
    if (!self || task->cancelled || self->mediaTask_ != task) return;
    self->processMediaRequests(task);
  });
}

bool HostModel::isNewestRequest(const MediaRequest& request) const {
  return active_.get() == request.peerID && !media_.pendingMedia && media_.mediaRevision == request.revision;
}

void HostModel::processMediaRequests(const std::shared_ptr<Task>& task) {
  if (!media_.pendingMedia) {
    media_.currentMedia.reset();
    if (mediaTask_ == task) mediaTask_.reset();
    return;
  }
  auto request = *media_.pendingMedia;
  media_.pendingMedia.reset();
  media_.currentMedia = request;

  media_.captureOwner = std::optional<core::Uuid>();
  media_.mediaReady = false;
  if (input_) input_->releaseAll();
  if (!capture_) {
    // Nothing to capture with: every request fails quietly.
    media_.currentMedia.reset();
    media_.pendingMedia.reset();
    if (mediaTask_ == task) mediaTask_.reset();
    return;
  }
  capture_->stop([weak = weak_from_this(), task, request] {
    auto self = weak.lock();
    if (!self || task->cancelled || self->mediaTask_ != task) return;
    // The session may have ended, or a newer request arrived, during the stop.
    if (!self->isNewestRequest(request)) return self->processMediaRequests(task);

    self->media_.captureOwner = std::optional<core::Uuid>(request.peerID);
    self->media_.captureRevision = request.revision;
    CaptureStartRequest start;
    start.display = request.display;
    start.viewport = request.viewport;
    start.preferences = request.preferences;
    start.audio = request.audio;
    start.adaptive = request.adaptive;
    start.clientLimits = request.client;
    start.hostLimits = request.host;
    start.networkLevel = request.network;
    start.safetyLevel = request.safety;
    start.encoderFPSLimit = frameRateCeiling;
    start.videoCodec = request.videoCodec;
    start.audioCodec = request.audioCodec;
    if (self->curtainController_) start.excludedWindows = self->curtainController_->windowNumbers();
    // A recording that began before the speakers were switched would change
    // sinks in its first moments, and the device would hear the splice: the
    // sound waits for the isolation, which comes as the stream is announced.
    self->capture_->holdSound(start.audio && self->wantsSpeakerMute() &&
                              !self->audioIsolator_->isMutedBySession());
    self->capture_->start(start,
                          [weak = self->weak_from_this(), task, request](std::optional<std::string> failure) {
                            auto model = weak.lock();
                            if (!model || task->cancelled || model->mediaTask_ != task) return;
                            model->finishMediaStart(task, request, failure);
                          });
  });
}

void HostModel::finishMediaStart(const std::shared_ptr<Task>& task, const MediaRequest& request,
                                 const std::optional<std::string>& failure) {
  if (!failure) {
    if (isNewestRequest(request)) {
      media_.lastMedia = request;
      return processMediaRequests(task);
    }
    // Started for a request that went stale meanwhile: take it down again.
    media_.captureOwner = std::optional<core::Uuid>();
    media_.mediaReady = false;
    if (input_) input_->releaseAll();
    capture_->stop([weak = weak_from_this(), task] {
      auto self = weak.lock();
      if (!self || task->cancelled || self->mediaTask_ != task) return;
      self->processMediaRequests(task);
    });
    return;
  }
  if (isNewestRequest(request)) {
    media_.captureOwner = std::optional<core::Uuid>();
    media_.mediaReady = false;
    if (audioIsolator_) audioIsolator_->restore();
    assign(error_, failure);
    // The device learns why and may ask again; the session stays open.
    if (const auto it = peers_.get().find(request.peerID); it != peers_.get().end() && it->second.channel) {
      core::Message message;
      message.kind = core::MessageKind::error;
      message.text = *failure;
      it->second.channel->sendMessage(message);
    }
  }
  processMediaRequests(task);
}

void HostModel::replanMedia() {
  if (!active_.get() || !media_.requestedDisplay || !media_.latestRequestedViewport) return;
  requestMedia(*active_.get(), *media_.requestedDisplay, *media_.latestRequestedViewport);
}

}  // namespace kestrune
