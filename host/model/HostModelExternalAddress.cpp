/*
 * Sets the external endpoint, typed by hand or supplied through Tailscale, and can bring the
 * listener up for it. Both ways write the store first and change the endpoint in the model only
 * once that succeeds, then cancel pairing and refresh presence. Enabling external access runs in
 * steps: Tailscale supplies an address, the apply callback saves it and starts serving, and a poll
 * on the model's queue waits for the trusted listener. A task and a generation mark the run, and
 * both the callback and the poll check them before going on.
 */
#include <cctype>
#include <charconv>

#include "core/base/TextTrimming.hpp"
#include "core/direct/PublicIPv4.hpp"
#include "host/model/ExternalAddressTexts.hpp"
#include "host/model/HostModel.hpp"

namespace kestrune {
namespace {

// A decimal 16-bit port as typed: an optional leading "+", then digits only.
std::optional<std::uint16_t> parsePortText(std::string_view text) {
  // "+443" reads as 443; a lone "+" leaves nothing and is refused on the next line.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // "70000" is all digits but does not fit 16 bits, so from_chars reports an error and no port
  // comes back. Zero does pass here; saveManualExternalEndpoint refuses it itself.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

}  // namespace

void HostModel::setExternalHost(std::string host) {
  assign(externalHost_, std::move(host));
}

void HostModel::setExternalPort(std::string port) {
  assign(externalPort_, std::move(port));
}

bool HostModel::saveExternalEndpoint(const std::optional<core::ConnectionEndpoint>& endpoint) {
  try {
    // Thrown so that an absent save function ends like a failed save: error_ is set below and the
    // caller gets false.
    if (!store_.saveExternalEndpoint) throw core::ConnectError::storage(core::SecretStore::notAvailable);
    store_.saveExternalEndpoint(endpoint);
    return true;
  } catch (const core::ConnectError& failure) {
    assign(error_, std::optional<std::string>(failure.message()));
  } catch (const std::exception& failure) {
    assign(error_, std::optional<std::string>(failure.what()));
  }
  return false;
}

void HostModel::saveManualExternalEndpoint() {
  if (!storageReady_.get()) {
    assign(error_, std::optional<std::string>(ExternalAddressTexts::storageNotReady));
    return;
  }
  const auto host = std::string(core::trimWhitespaceAndNewlines(externalHost_.get()));
  std::optional<core::ConnectionEndpoint> endpoint;
  // A blank host skips the port check and leaves the endpoint empty, which is how a saved one is
  // removed.
  if (!host.empty()) {
    const auto port = parsePortText(externalPort_.get());
    if (!port || *port == 0 || !core::ConnectionEndpoint::isValidHost(host)) {
      assign(externalStatus_, std::optional<std::string>(ExternalAddressTexts::invalidManual));
      return;
    }
    endpoint = core::ConnectionEndpoint{host, *port};
  }
  // On failure error_ already holds the reason, and the model keeps the endpoint it had.
  if (!saveExternalEndpoint(endpoint)) return;
  assign(externalEndpoint_, endpoint);
  assign(externalHost_, host);
  // The invitation's QR code carries the old endpoint.
  cancelPairing();
  refreshPresence();
  assign(externalStatus_, std::optional<std::string>(endpoint ? ExternalAddressTexts::manualSaved
                                                              : ExternalAddressTexts::manualRemoved));
}

bool HostModel::applyExternalAddress(const std::string& address) {
  if (!storageReady_.get() || !core::PublicIPv4::isSharedAddressSpace(address) || port_.get() == 0) {
    assign(externalStatus_, std::optional<std::string>(ExternalAddressTexts::invalidTailscale));
    return false;
  }
  const core::ConnectionEndpoint endpoint{address, port_.get()};
  if (!saveExternalEndpoint(endpoint)) return false;
  assign(externalEndpoint_, std::optional<core::ConnectionEndpoint>(endpoint));
  assign(externalHost_, address);
  assign(externalPort_, std::to_string(endpoint.port));
  cancelPairing();
  refreshPresence();
  assign(externalStatus_, std::optional<std::string>(ExternalAddressTexts::tailscaleSaved));
  return true;
}

void HostModel::enableExternalAccess() {
  // One run at a time: a second call while the task exists, or while Tailscale is busy with
  // another action, does nothing.
  if (externalEnableTask_ || !tailscale_ || tailscale_->isPerformingAction()) return;
  const auto generation = core::Uuid::random();
  if (!generation) return;
  assign(externalEnableGeneration_, *generation);
  assign(isEnablingExternal_, true);
  auto task = std::make_shared<Task>();
  externalEnableTask_ = task;
  std::weak_ptr<HostModel> weak = weak_from_this();
  auto apply = [weak, task, generation = *generation](const std::string& address,
                                                      std::function<void(bool)> applied) {
    auto self = weak.lock();
    // The address arrives later, so the run may have been cancelled or replaced by then. Each path
    // from here answers applied once, directly or through the wait below.
    if (!self || task->cancelled || self->externalEnableGeneration_.get() != generation)
      return applied(false);
    if (self->devices_.get().empty()) {
      self->tailscale_->setActionMessage(std::string(ExternalAddressTexts::registerFirst));
      return applied(false);
    }
    if (!self->applyExternalAddress(address)) {
      self->tailscale_->setActionMessage(std::string(ExternalAddressTexts::tailscaleSaveFailed));
      return applied(false);
    }
    self->startServing(true);
    self->waitForListenerAfterEnabling(generation, task, self->queue_.now(), std::move(applied));
  };
  auto finished = [weak, task] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared only if it is still this run's task, so a late finish cannot drop a newer one.
    if (self->externalEnableTask_ == task) self->externalEnableTask_.reset();
    self->assign(self->isEnablingExternal_, false);
  };
  tailscale_->connectAndApplyAddress(std::move(apply), std::move(finished));
}

void HostModel::waitForListenerAfterEnabling(const core::Uuid& generation, const std::shared_ptr<Task>& task,
                                             core::MainQueue::TimePoint start,
                                             std::function<void(bool)> applied) {
  // Serving may stop between two polls; the wait then ends at once instead of running to the
  // timeout.
  if (task->cancelled || externalEnableGeneration_.get() != generation || !isServing_.get())
    return applied(false);
  if (trustedListener_->phase() == TrustedListener::Phase::ready) return applied(true);
  // Polls every 20 ms. The start time is handed on unchanged, so the deadline stays fixed however
  // many polls run.
  if (queue_.now() < start + core::seconds(externalReadinessTimeout_)) {
    std::weak_ptr<HostModel> weak = weak_from_this();
    queue_.postAfter(core::seconds(0.02),
                     [weak, generation, task, start, applied = std::move(applied)]() mutable {
                       auto self = weak.lock();
                       // Even with the model gone the caller gets its answer.
                       if (!self) return applied(false);
                       self->waitForListenerAfterEnabling(generation, task, start, std::move(applied));
                     });
    return;
  }
  // Serving stops on a timeout, but nothing here takes back the endpoint that applyExternalAddress
  // saved.
  stop(false, HostAvailabilityState::offline, false);
  tailscale_->setActionMessage(std::string(ExternalAddressTexts::readinessTimedOut));
  applied(false);
}

}  // namespace kestrune
