/*
 * Assembles host model parameters from the rig's fakes and holds the listener log and event firing
 * behind them. Settings, capture, input and clipboard are handed over directly, while the other
 * components come from makers that count each request. Several of the functions placed in the
 * parameters point back to the rig, so it must outlive the model and stay at the same address.
 */
#include "tests/support/fakes/HostModelFakes.hpp"

#include <algorithm>

namespace kestrune::test {

HostModel::ListenerMaker ListenerLog::maker() {
  return [this](const std::map<core::Uuid, core::Bytes>& keys, std::uint16_t port,
                bool loopbackOnly) -> core::Expected<std::shared_ptr<NetworkListener>, std::string> {
    // Logged before the refusal check, so a refused attempt appears in keyTables and binds but not
    // in made. After a refusal the same index no longer means the same attempt in all three.
    keyTables.push_back(keys);
    binds.emplace_back(port, loopbackOnly);
    if (refuse) return core::Unexpected{std::string("refused")};
    auto listener = std::make_shared<FakeNetworkListener>();
    // The requested port is taken as it is: a request for port 0 reports 0, and no free port is
    // picked.
    listener->boundPort = port;
    made.push_back(listener);
    return std::shared_ptr<NetworkListener>(listener);
  };
}

std::size_t FakeSystemEvents::liveCount() const {
  return static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [](const auto& entry) { return entry->live; }));
}

void FakeSystemEvents::fire(Event event) {
  // A handler may subscribe while this runs and so grow entries; the copy keeps the loop valid,
  // and the new entry waits for the next event. Whether an entry is live is checked at its turn,
  // so one that an earlier handler unsubscribed is skipped.
  auto copy = entries;
  for (const auto& entry : copy) {
    if (entry->live && entry->event == event && entry->handler) entry->handler();
  }
}

HostModel::Parameters HostModelRig::parameters(HostStore store, bool systemIntegration, bool loopbackOnly) {
  HostModel::Parameters p;
  p.store = std::move(store);
  p.systemIntegration = systemIntegration;
  p.loopbackOnly = loopbackOnly;
  p.settings = settings;
  p.systemEvents = nullptr;
  p.mediaUptime = [] { return 0.0; };
  p.videoConditions = [] { return core::ClientVideoLimits{}; };
  // Read from the rig at each call, as the addresses below are, so a test can change either after
  // the model is built.
  p.signalingURLProvider = [this] { return signalingURL; };
  p.capture = capture;
  p.input = input;
  p.clipboard = clipboard;
  p.makeListener = listeners.maker();
  p.localIPv4Addresses = [this] { return addresses; };
  p.computerName = [] { return std::optional<std::string>("Test Desk"); };
  // The master secret is returned unchanged, so each client gets the same secret.
  p.clientPresenceSecret = [](const core::Bytes& master, const core::Uuid&) { return std::optional(master); };
  // Each maker holds one existing component, so repeated requests return the same object and just
  // raise the count: two requests for the mapper leave its entry in makerCalls at 2.
  auto counted = [this](const char* name, auto component) {
    return [this, name, component] {
      ++makerCalls[name];
      return component;
    };
  };
  p.mapper.maker = counted("mapper", std::shared_ptr<DirectPortMapping>(mapper));
  p.signalingResponder.maker =
      counted("signalingResponder", std::shared_ptr<P2PSignalingResponding>(responder));
  p.presencePublisher.maker = counted("presencePublisher", std::shared_ptr<HostPresencePublishing>(presence));
  p.inputSourceController.maker =
      counted("inputSourceController", std::shared_ptr<InputSourceControlling>(inputSources));
  // No curtain: a desktop that offers none.
  if (curtain) {
    p.curtainController.maker =
        counted("curtainController", std::shared_ptr<MonitorCurtainControlling>(curtain));
  }
  p.captureProbe.maker = counted("captureProbe", std::shared_ptr<ScreenCaptureProbing>(probe));
  p.updateChecker.maker = counted("updateChecker", std::shared_ptr<UpdateChecking>(updateChecker));
  // Hands out a null downloader, but the request is still counted.
  p.updateDownloader.maker = counted("updateDownloader", std::shared_ptr<UpdateDownloading>());
  p.tailscale.maker =
      counted("tailscale", std::shared_ptr<TailscaleControlling>(std::make_shared<TailscaleNotice>()));
  p.permissions.maker = counted("permissions", std::shared_ptr<DesktopPermissions>(permissions));
  p.sleepInhibitor.maker = counted("sleepInhibitor", std::shared_ptr<SleepInhibiting>(sleep));
  p.loginItem.maker = counted("loginItem", std::shared_ptr<LoginItem>(loginItem));
  p.systemEvents.maker = counted("systemEvents", std::shared_ptr<SystemEvents>(events));
  return p;
}

}  // namespace kestrune::test
