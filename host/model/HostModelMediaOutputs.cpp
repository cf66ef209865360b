// What a capture run produces, on its way to the session holder: the stream
// configuration, one video packet in flight at a time, a few sound packets, and
// the run's failure.
//
// Packets go to the channel as the engine made them; nothing is copied here.
#include <algorithm>

#include "host/model/HostModel.hpp"

namespace kestrune {

namespace {
// One packet lasts 480 / 48,000 = 0.01 seconds.
constexpr int aacELDFramesPerPacket = 480;
constexpr double audioSampleRate = 48'000;
}  // namespace

// The engine keeps these callbacks and the model keeps the engine, so they hold the model weakly;
// a strong pointer would tie the two into a cycle that never frees.
void HostModel::wireMediaCallbacks() {
  if (!capture_) return;
  std::weak_ptr<HostModel> weak = weak_from_this();
  ScreenCapturing::Outputs outputs;
  outputs.configuration = [weak](const core::StreamDescription& description) {
    if (auto self = weak.lock()) self->handleStreamConfiguration(description);
  };
  outputs.frame = [weak](const core::VideoPacket& packet) {
    if (auto self = weak.lock()) self->handleVideoFrame(packet);
  };
  outputs.audio = [weak](const core::AudioPacket& packet) {
    if (auto self = weak.lock()) self->handleAudioPacket(packet);
  };
  outputs.error = [weak](const std::string& text) {
    if (auto self = weak.lock()) self->handleCaptureError(text);
  };
  capture_->setOutputs(std::move(outputs));
}

// Whether what the engine produces now belongs to the session holder. processMediaRequests empties
// the owner before it stops the old run and sets it again just before the next start, so output in
// between is refused.
bool HostModel::sessionOwnsCapture() const {
  const auto* peer = sessionPeer();
  return peer && peer->authenticated && media_.captureOwner == active_.get();
}

void HostModel::handleStreamConfiguration(const core::StreamDescription& description) {
  // A configuration counts only for the newest request: its revision must be current, no other
  // request may be pending, and the engine must still be in the generation that the description
  // names.
  if (!sessionOwnsCapture() || media_.captureRevision != media_.mediaRevision || media_.pendingMedia ||
      !description.isValid() || description.generation != capture_->generation()) {
    return;
  }
  // Opens the way for video and sound, which are dropped until then. Each new media request closes
  // it again.
  media_.mediaReady = true;
  media_.appliedConfiguration = std::optional<core::StreamDescription>(description);
  assign(activeVideoCodec_, description.codec.value_or(core::VideoCodec::h264));
  assign(activeAudioCodec_, capture_->activeAudioCodec());
  assign(status_, std::string(HostTexts::statusStreaming));
  assign(streamSize_, std::to_string(description.width) + " \u00D7 " + std::to_string(description.height));
  applySpeakerMute();
  if (const auto* peer = sessionPeer(); peer && peer->channel) {
    core::Message message;
    message.kind = core::MessageKind::streamConfig;
    message.stream = description;
    peer->channel->sendMessage(message);
  }
}

void HostModel::handleVideoFrame(const core::VideoPacket& packet) {
  if (!sessionOwnsCapture() || !media_.mediaReady || media_.captureRevision != media_.mediaRevision ||
      packet.generation != capture_->generation()) {
    return;
  }
  if (media_.videoInFlight) {
    // Under congestion the device gets a fresh picture, not a backlog.
    capture_->requestKeyframe();
    return;
  }
  const auto identifier = core::Uuid::random();
  // Nothing has been claimed yet, so leaving here or at the channel check below drops one frame.
  // Leaving after the slot is taken would block video, as no completion would come to free it.
  if (!identifier) return;
  const auto* peer = sessionPeer();
  if (!peer->channel) return;
  const double startedAt = mediaNow();
  // Set before the hand-over: a channel may complete inside the call.
  media_.videoInFlight = std::optional<core::Uuid>(*identifier);
  media_.videoBeganAt = std::optional<double>(startedAt);
  media_.videoDeliveryRevision = std::optional<std::uint64_t>(media_.mediaRevision);
  // Records the state at hand-over, so videoDelivered can tell whether the stream is still the
  // same when the answer comes.
  VideoHandOver handOver{peer->id, *identifier, media_.mediaRevision, packet.generation, startedAt};
  auto completion = [weak = weak_from_this(), handOver](bool delivered) {
    if (auto self = weak.lock()) self->videoDelivered(delivered, handOver);
  };
  // Nothing below reads the peer again, so a completion that runs inside the send may change the
  // model freely.
  auto channel = peer->channel;
  if (submitVideo_) {
    submitVideo_(*channel, packet, std::move(completion));
  } else {
    channel->sendVideo(packet, std::move(completion));
  }
}

void HostModel::videoDelivered(bool delivered, const VideoHandOver& handOver) {
  const auto it = peers_.get().find(handOver.peerID);
  // The identifier ties an answer to its own slot: a late or repeated completion finds another
  // identifier or none, and cannot free the slot of a newer frame.
  if (it == peers_.get().end() || media_.videoInFlight != handOver.identifier) return;
  media_.videoInFlight = std::optional<core::Uuid>();
  media_.videoBeganAt = std::optional<double>();
  media_.videoDeliveryRevision = std::optional<std::uint64_t>();
  // The slot is free either way; only the current stream's deliveries are measured.
  if (media_.mediaRevision != handOver.revision || media_.captureRevision != handOver.revision ||
      active_.get() != handOver.peerID || media_.captureOwner != handOver.peerID || !capture_ ||
      capture_->generation() != handOver.generation) {
    return;
  }
  const double now = mediaNow();
  const double elapsed = now - handOver.startedAt;
  const auto& peer = it->second;
  // Delivery times feed one of two controls. For an adaptive peer the model's own network
  // controller judges them, and only under the automatic profile; for other peers the engine gets
  // the time of each successful send.
  if (peer.supportsAdaptiveVideo) {
    if (peer.preferences.profile != core::VideoQualityProfile::automatic) return;
    // A failed send always counts as slow.
    const double sample = delivered ? elapsed : std::max(elapsed, failedSendDelay);
    auto controller = media_.networkController;
    const bool changed = controller.update(sample, false, now);
    // Stored before replanMedia, so the new plan does not start from the old controller state.
    media_.networkController = std::move(controller);
    if (changed) replanMedia();
  } else if (delivered) {
    capture_->reportDelivery(elapsed);
  }
}

void HostModel::handleAudioPacket(const core::AudioPacket& packet) {
  // Checked for each packet, so switching sound off takes effect from the next one, without a new
  // capture run.
  if (!allowSystemAudio_.get()) return;
  const auto* peer = sessionPeer();
  if (!sessionOwnsCapture() || !peer->supportsSessionFeatures || !peer->wantsAudio || !media_.mediaReady ||
      media_.captureRevision != media_.mediaRevision || packet.generation != capture_->generation()) {
    return;
  }
  if (!peer->channel) return;
  // Length of the packet in seconds. AAC-ELD has a fixed frame count; otherwise four units of
  // samples make one frame, so 1,920 units are 480 frames, or 0.01 seconds.
  const double seconds = packet.codec == core::AudioCodec::aacELD
                             ? double(aacELDFramesPerPacket) / audioSampleRate
                             : double(packet.samples.size() / 4) / audioSampleRate;
  // Sound is limited by its total length in flight, not by a packet count. The tiny allowance
  // absorbs floating-point rounding, so a packet that exactly fills the limit still goes. One that
  // does not fit is counted and dropped, never queued.
  if (media_.audioSecondsInFlight + seconds > audioSecondsInFlight + 1e-9) {
    ++media_.audioPacketsDropped;
    return;
  }
  const auto identifier = core::Uuid::random();
  if (!identifier) return;
  // Booked before the send, because a completion inside the call must find its entry, or the
  // seconds added afterwards would stay booked.
  media_.audioInFlightIDs.emplace(*identifier, seconds);
  media_.audioSecondsInFlight += seconds;
  auto completion = [weak = weak_from_this(), id = *identifier](bool) {
    if (auto self = weak.lock()) self->audioDelivered(id);
  };
  auto channel = peer->channel;
  if (submitAudio_) {
    submitAudio_(*channel, packet, std::move(completion));
  } else {
    channel->sendAudio(packet, std::move(completion));
  }
}

void HostModel::audioDelivered(const core::Uuid& identifier) {
  const auto it = media_.audioInFlightIDs.find(identifier);
  // An unknown identifier changes nothing, so a repeated completion cannot subtract its seconds
  // twice.
  if (it == media_.audioInFlightIDs.end()) return;
  // Repeated adding and subtracting can leave a value just below zero; the floor stops that from
  // widening the limit.
  media_.audioSecondsInFlight = std::max(0.0, media_.audioSecondsInFlight - it->second);
  media_.audioInFlightIDs.erase(it);
}

// A failure during a run ends the session, whereas a failed start in finishMediaStart leaves it
// open. The owner is tested for presence first, since two empty optionals compare equal and an
// error with no session would pass.
void HostModel::handleCaptureError(const std::string& text) {
  if (!media_.captureOwner || media_.captureOwner != active_.get()) return;
  assign(error_, std::optional<std::string>(text));
  endSession();
}

}  // namespace kestrune
