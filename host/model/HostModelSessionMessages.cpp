// Session controls of the active peer: input, the clipboard, session options
// and the input-source and curtain toggles. The dispatcher already checked
// that the sender is the authenticated session holder. Refused input is
// dropped without a word; a message the peer's capabilities do not allow, or
// a malformed one, closes the channel; the clipboard answers every request it
// keeps the channel open for.
#include <algorithm>

#include "core/base/Utf8Text.hpp"
#include "core/runtime/MainQueueGate.hpp"
#include "host/model/HostModel.hpp"

namespace kestrune {

namespace {

constexpr std::int64_t minimumViewportSide = 2;
constexpr std::int64_t maximumViewportSide = 8192;

bool isUuidText(const std::optional<std::string>& text) {
  return text && core::Uuid::parse(*text).has_value();
}

}  // namespace

bool HostModel::ownsRunningCapture(const Peer& peer) const {
  return media_.mediaReady && media_.captureOwner == peer.id;
}

void HostModel::handleInput(const core::Message& message, Peer& peer) {
  if (!allowControl_.get() || !ownsRunningCapture(peer)) return;
  if (!message.input) return;
  auto input = *message.input;
  // Devices without session features predate the epoch and never send one.
  if (peer.supportsSessionFeatures && input.inputEpoch != inputEpoch_.get()) return;
  if (input.isStylus == true && !peer.supportsPencil) {
    input.isStylus.reset();
    input.pressure.reset();
    input.altitude.reset();
    input.azimuth.reset();
    input.isHover.reset();
  }
  if (input_ && capture_) input_->handle(input, capture_->displayID(), capture_->generation());
}

void HostModel::handleClipboardRead(const core::Message& message, Peer& peer) {
  handleClipboard(message, peer, false);
}

void HostModel::handleClipboardWrite(const core::Message& message, Peer& peer) {
  handleClipboard(message, peer, true);
}

void HostModel::handleClipboard(const core::Message& message, Peer& peer, bool write) {
  if (!peer.supportsSessionFeatures || !isUuidText(message.requestID)) return closePeer(peer.id);
  const auto& requestID = *message.requestID;
  const core::Uuid peerID = peer.id;

  core::Message answer(core::MessageKind::clipboardResult);
  answer.requestID = requestID;
  answer.success = false;

  const auto now = queue_.now();
  // A request still waiting for the clipboard counts as too soon as well.
  const bool tooSoon =
      peer.clipboardPending != 0 ||
      (peer.clipboardAt && now - *peer.clipboardAt < std::chrono::duration<double>(clipboardRequestInterval));
  if (!allowClipboard_.get() || !ownsRunningCapture(peer) || tooSoon) {
    answer.text = HostTexts::clipboardNotAllowedText;
    peer.channel->sendMessage(answer);
    return;
  }
  // Identifiers are compared as received: differently written, they are different requests.
  if (std::find(peer.clipboardIDs.begin(), peer.clipboardIDs.end(), requestID) != peer.clipboardIDs.end()) {
    answer.text = HostTexts::clipboardDuplicateText;
    peer.channel->sendMessage(answer);
    return;
  }
  const bool validWrite = !write || (message.text && message.text->size() <= maximumClipboardBytes &&
                                     core::isWellFormedUtf8(*message.text));
  const bool asksClipboard = clipboard_ && validWrite;
  const std::uint64_t token = asksClipboard ? ++clipboardRequests_ : 0;
  // Remembered before the clipboard is touched: a request that fails below
  // still counts and still starts the pause.
  peers_.mutate(
      [&](auto& peers) {
        auto& changed = peers.at(peerID);
        changed.clipboardIDs.push_back(requestID);
        if (changed.clipboardIDs.size() > clipboardRememberedRequests) {
          changed.clipboardIDs.erase(changed.clipboardIDs.begin());
        }
        changed.clipboardAt = now;
        changed.clipboardPending = token;
      },
      notify_);

  if (!asksClipboard) {
    if (write && !validWrite) answer.text = HostTexts::clipboardWriteTooLongText;
    if (!write) answer.text = HostTexts::clipboardReadFailedText;
    if (auto* current = findPeer(peerID); current && current->channel) current->channel->sendMessage(answer);
    return;
  }

  // The clipboard's owner may answer late or never: the device has its answer
  // when the clipboard answers or when the bound passes, whichever comes first,
  // and the main thread never waits for either.
  struct Exchange {
    core::Message answer;
    core::TimerHandle bound;
    bool answered = false;
  };
  auto exchange = std::make_shared<Exchange>();
  exchange->answer = std::move(answer);
  auto finish = [weak = weak_from_this(), exchange, peerID, token](bool success,
                                                                   std::optional<std::string> text) {
    auto self = weak.lock();
    if (!self || exchange->answered) return;
    exchange->answered = true;
    exchange->bound.cancel();
    exchange->answer.success = success;
    exchange->answer.text = std::move(text);
    auto* current = self->findPeer(peerID);
    if (!current || current->clipboardPending != token) return;
    auto channel = current->channel;
    self->peers_.mutate([&](auto& peers) { peers.at(peerID).clipboardPending = 0; }, self->notify_);
    if (channel) channel->sendMessage(exchange->answer);
  };
  const bool read = !write;
  exchange->bound = queue_.postAfter(
      std::chrono::duration_cast<core::MainQueue::Duration>(ClipboardSharing::answerBound), [finish, read] {
        finish(false, read ? std::optional<std::string>(HostTexts::clipboardReadFailedText) : std::nullopt);
      });
  auto gate = queue_.gate();
  if (read) {
    clipboard_->readText(maximumClipboardBytes, [gate, finish](std::optional<std::string> text) {
      gate->post([finish, text = std::move(text)]() mutable {
        // The reader keeps the bound; a text past it, or not UTF-8, is still refused here.
        if (!text || text->size() > maximumClipboardBytes || !core::isWellFormedUtf8(*text)) {
          finish(false, std::string(HostTexts::clipboardReadFailedText));
        } else {
          finish(true, std::move(text));
        }
      });
    });
  } else {
    clipboard_->writeText(*message.text, [gate, finish](bool taken) {
      gate->post([finish, taken] { finish(taken, std::nullopt); });
    });
  }
}

void HostModel::handleSessionOptionsMessage(const core::Message& message, Peer& peer) {
  const auto inRange = [](std::int64_t side) {
    return side >= minimumViewportSide && side <= maximumViewportSide;
  };
  if (!peer.supportsSessionFeatures || !message.preferences || !isValidStartRequest(message, peer) ||
      !isValidCapabilityList(message.capabilities) || !message.audioEnabled ||
      (message.viewport && (!inRange(message.viewport->width) || !inRange(message.viewport->height))) ||
      !isUuidText(message.requestID)) {
    return closePeer(peer.id);
  }
  const core::Uuid peerID = peer.id;
  negotiateHEVC(message.capabilities, peerID);
  if (message.preferences->profile != peers_.get().at(peerID).preferences.profile) {
    // A new profile starts the congestion history over.
    media_.networkController = {};
  }
  peers_.mutate(
      [&](auto& peers) {
        auto& changed = peers.at(peerID);
        changed.preferences = *message.preferences;
        if (message.clientVideoLimits) changed.clientLimits = message.clientVideoLimits;
        changed.wantsAudio = *message.audioEnabled && allowSystemAudio_.get();
      },
      notify_);
  if (message.viewport) media_.latestRequestedViewport = message.viewport;
  updateSafetyLevel(peerID);
  applySpeakerMute();
  // Before the first `start` there is no stream to change.
  if (media_.requestedDisplay && media_.latestRequestedViewport) {
    requestMedia(peerID, *media_.requestedDisplay, *media_.latestRequestedViewport);
  }
  sendSessionOptions(message.requestID);
}

void HostModel::handleInputSourceToggle(const core::Message&, Peer& peer) {
  if (!peer.supportsIMESync) return closePeer(peer.id);
  if (!inputSourceController_) return;
  const bool allowed = allowControl_.get() && controlAllowed_.get() && ownsRunningCapture(peer);
  // Refused, the device still learns the unchanged state.
  const auto snapshot = allowed ? inputSourceController_->toggle() : inputSourceController_->current();
  if (snapshot) sendInputSourceState(*snapshot);
}

void HostModel::handleCurtainToggle(const core::Message& message, Peer& peer) {
  if (!peer.supportsCurtain) return closePeer(peer.id);
  if (!curtainAllowed()) return deactivateCurtain(true);
  const bool wanted = message.curtainEnabled.value_or(!curtainEnabled_.get());
  if (!wanted) return deactivateCurtain(true);
  if (!ownsRunningCapture(peer)) return sendCurtainState();
  const auto display = media_.requestedDisplay ? media_.requestedDisplay : selectedDisplay_.get();
  if (!curtainController_) {
    assign(curtainEnabled_, false);
    return sendCurtainState();
  }
  const bool raised = curtainController_->activate(display);
  assign(curtainEnabled_, raised);
  if (raised) {
    // The curtain's windows stay out of the stream.
    queue_.post(weakTask([](HostModel& model) {
      if (model.capture_ && model.curtainController_) {
        model.capture_->updateExcludedWindows(model.curtainController_->windowNumbers(), [] {});
      }
    }));
  }
  sendCurtainState();
}

}  // namespace kestrune
