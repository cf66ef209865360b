#include "app/linux/HostModelFactory.hpp"

#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "app/linux/AACELDAudioEncoding.hpp"
#include "app/linux/DesktopChoice.hpp"
#include "app/linux/SignalURLConfiguration.hpp"
#include "app/linux/UpdateConfiguration.hpp"
#include "core/base/Date.hpp"
#include "core/presence/PresenceRoom.hpp"
#include "core/signaling/WebSocketConnection.hpp"
#include "core/stun/STUNClient.hpp"
#include "host/capture/CaptureEngine.hpp"
#include "host/capture/CaptureEngineCapturing.hpp"
#include "host/capture/CaptureSetupProbe.hpp"
#include "host/capture/MonitorCurtainControlling.hpp"
#include "host/capture/SustainedRateEncoderFactory.hpp"
#include "host/capture/WallpaperThumbnailPublisher.hpp"
#include "host/input/InputSourceController.hpp"
#include "host/model/HostSettingsKeys.hpp"
#include "host/reach/AsioP2POfferSocket.hpp"
#include "host/reach/HostPresencePublisher.hpp"
#include "host/reach/P2PSignalingResponder.hpp"
#include "host/reach/P2PUDPChannelMaker.hpp"
#include "host/reach/PresenceHostClientTransport.hpp"
#include "host/reach/SignalingClientListener.hpp"
#include "host/reach/TailscaleStatus.hpp"
#include "host/reach/portmap/AsioGatewayDatagramSocket.hpp"
#include "host/reach/portmap/DirectPortMapper.hpp"
#include "host/reach/portmap/PCPNATPMPClient.hpp"
#include "host/reach/portmap/UPnPBoundedHTTPClient.hpp"
#include "host/reach/portmap/UPnPPortMapper.hpp"
#include "host/reach/portmap/UPnPSSDPDiscoverer.hpp"
#include "host/serving/SecureNetworkListener.hpp"
#include "host/system/BuildInfo.hpp"
#include "host/update/BoundedHTTPSDownloadTransport.hpp"
#include "host/update/BoundedHTTPSManifestFetcher.hpp"
#include "host/update/UpdateChecker.hpp"
#include "host/update/UpdateDownloader.hpp"
#include "platform/BootIdentity.hpp"
#include "platform/CombinedSleepInhibitor.hpp"
#include "platform/ContinuousClock.hpp"
#include "platform/FallbackSleepInhibitor.hpp"
#include "platform/avahi/AvahiServiceAdvertiser.hpp"
#include "platform/cairo/CairoWallpaperImaging.hpp"
#include "platform/desktop/DesktopWallpaperSources.hpp"
#include "platform/expat/ExpatXMLReader.hpp"
#include "platform/ffmpeg/FFmpegEncoderThroughputMeter.hpp"
#include "platform/ffmpeg/FFmpegLogging.hpp"
#include "platform/ffmpeg/FFmpegVideoEncoderFactory.hpp"
#include "platform/gio/FreedesktopScreenSaverInhibitor.hpp"
#include "platform/ibus/IBusInputSources.hpp"
#include "platform/ifaddrs/LocalIPv4Addresses.hpp"
#include "platform/ifaddrs/LocalIPv6Networks.hpp"
#include "platform/json/JsonSettingsFile.hpp"
#include "platform/logind/LogindSessionEvents.hpp"
#include "platform/logind/LogindSleepInhibitor.hpp"
#include "platform/machineinfo/MachineInfoComputerName.hpp"
#include "platform/mutter/MutterClipboard.hpp"
#include "platform/mutter/MutterDesktop.hpp"
#include "platform/mutter/MutterDisplayBounds.hpp"
#include "platform/mutter/MutterEventPoster.hpp"
#include "platform/mutter/MutterScreenCaptureAccess.hpp"
#include "platform/mutter/MutterScreenCapturer.hpp"
#include "platform/posix/DescriptorLimit.hpp"
#include "platform/posix/PosixSystemFacts.hpp"
#include "platform/posix/TailscaleProcessRunner.hpp"
#include "platform/procfs/DefaultGateway.hpp"
#include "platform/pulse/PulseOutputRouting.hpp"
#include "platform/pulse/PulseSystemAudioSource.hpp"
#include "platform/secret/SecretServiceStore.hpp"
#include "platform/x11/RandRDisplayBounds.hpp"
#include "platform/x11/RandRScreenChanges.hpp"
#include "platform/x11/X11Clipboard.hpp"
#include "platform/x11/X11Connection.hpp"
#include "platform/x11/X11DesktopPermissions.hpp"
#include "platform/x11/X11DisplayList.hpp"
#include "platform/x11/X11EventPoster.hpp"
#include "platform/x11/X11MonitorCurtain.hpp"
#include "platform/x11/X11ScreenCaptureAccess.hpp"
#include "platform/x11/X11ScreenCapturer.hpp"
#include "platform/x11/X11ScreenSaverInhibitor.hpp"
#include "platform/x11/XkbGroupInputSources.hpp"
#include "platform/xdg/XdgAutostartLoginItem.hpp"
#include "platform/xdg/XdgInstallerOpener.hpp"

namespace kestrune::HostModelFactory {

namespace {

// A component that works through references to parts it does not own: the
// parts live in one block with it, and the block goes with the last owner.
template <class Component, class Parts>
std::shared_ptr<Component> withParts(std::shared_ptr<Parts> parts, Component* component) {
  return std::shared_ptr<Component>(std::move(parts), component);
}

struct InputParts {
  std::shared_ptr<InputEventPosting> poster;
  std::unique_ptr<DisplayBoundsProviding> bounds;
  InputController controller;
  InputParts(std::shared_ptr<InputEventPosting> poster, std::unique_ptr<DisplayBoundsProviding> bounds)
      : poster(std::move(poster)), bounds(std::move(bounds)), controller(*this->poster, *this->bounds) {}
};

// Serves the host's curtain role with the X11 curtain.
class CurtainParts final : public MonitorCurtainControlling {
 public:
  CurtainParts(core::MainQueue& queue, const std::string& display, std::set<int> ownDevices)
      : curtain_(queue, display, std::move(ownDevices)) {
    curtain_.onDismissedLocally = [this] {
      if (onDismissedLocally) onDismissedLocally();
    };
  }
  bool activate(std::optional<std::uint32_t> displayID) override { return curtain_.activate(displayID); }
  void deactivate(bool notify) override { curtain_.deactivate(notify); }
  bool isActive() const override { return curtain_.isActive(); }
  std::set<std::uint32_t> windowNumbers() const override { return curtain_.windowNumbers(); }

 private:
  X11MonitorCurtain curtain_;
};

struct InputSourceParts {
  std::unique_ptr<InputSourceSelecting> sources;
  InputSourceController controller;
  explicit InputSourceParts(std::unique_ptr<InputSourceSelecting> chosen)
      : sources(std::move(chosen)), controller(*sources) {}
};

struct SystemEventParts {
  std::shared_ptr<SystemEventRelay> relay;
  // Sources after the relay: they go first and stop posting before it does.
  std::unique_ptr<LogindSessionEvents> logind;
  std::shared_ptr<RandRScreenChanges> screens;
};

std::vector<std::string> ownCommand() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return {self.string()};
}

}  // namespace

std::unique_ptr<InputSourceSelecting> inputSources(core::MainQueue& queue, const std::string& displayName) {
  if (const auto address = IBusInputSources::busAddress()) {
    auto ibus = std::make_unique<IBusInputSources>(queue, *address);
    if (ibus->isConnected() && ibus->hasEngine(IBusInputSources::hangulEngine)) return ibus;
  }
  return std::make_unique<XkbGroupInputSources>(queue, displayName);
}

void prepareProcess() {
  X11Connection::enableThreads();
  FFmpegLogging::showWarningsAndErrorsOnly();
  // Room for the connections a flood keeps waiting beside the device's.
  raiseDescriptorLimitToHard();
}

std::shared_ptr<DirectPortMapping> portMapper(core::MainQueue& queue, core::IoRuntime& runtime) {
  auto& io = runtime.context();
  auto upnp = UPnPPortMapper::make(queue, std::make_shared<UPnPSSDPDiscoverer>(io, queue),
                                   std::make_shared<UPnPBoundedHTTPClient>(io, queue),
                                   std::make_shared<ExpatXMLReader>(), [] {
                                     const auto addresses = LocalIPv4Addresses::current();
                                     return addresses.empty() ? std::string() : addresses.front();
                                   });
  auto requests = [&queue, &io](std::uint16_t port, NATPortMappingRequest::ReplyHandler handler) {
    return PCPNATPMPClient::make(
        queue, [] { return DefaultGateway::current(); },
        [&queue, &io] { return std::make_unique<AsioGatewayDatagramSocket>(io, queue); }, port,
        std::move(handler));
  };
  return DirectPortMapper::make(queue, std::move(requests), std::move(upnp),
                                DirectPortMapper::hostTimeoutSeconds);
}

HostModel::ListenerMaker listenerMaker(core::MainQueue& queue, core::IoRuntime& runtime) {
  return
      [&queue, &runtime](const std::map<core::Uuid, core::Bytes>& keys, std::uint16_t port,
                         bool loopbackOnly) -> core::Expected<std::shared_ptr<NetworkListener>, std::string> {
        auto parameters = std::make_shared<core::SecureTransportParameters>(
            keys, std::chrono::seconds(static_cast<int>(HostModel::connectionTimeoutSeconds)));
        const auto address = loopbackOnly ? boost::asio::ip::address(boost::asio::ip::address_v4::loopback())
                                          : boost::asio::ip::address(boost::asio::ip::address_v6::any());
        std::shared_ptr<NetworkListener> listener =
            SecureNetworkListener::make(queue, runtime, std::move(parameters), {address, port});
        return listener;
      };
}

std::shared_ptr<P2PSignalingResponder> signalingResponder(
    core::MainQueue& queue, core::IoRuntime& runtime, core::WorkerPool& workers,
    std::shared_ptr<boost::asio::ssl::context> relayTrust) {
  P2PSignalingResponder::Roles roles;
  roles.makeListener = SignalingClientListener::maker(runtime.context(), std::move(relayTrust));
  roles.openSocket = AsioP2POfferSocket::opener(queue);
  roles.makeChannel = P2PUDPChannelMaker::maker(queue, runtime, workers);
  auto responder = P2PSignalingResponder::make(queue, std::move(roles));
  responder->stunServers = core::STUNClient::defaultServers();
  return responder;
}

Production production(core::MainQueue& queue, core::IoRuntime& runtime, core::WorkerPool& workers,
                      ProductionOptions options) {
  Production result;
  auto& p = result.parameters;
  const std::string display = options.displayName;
  auto mutter = std::make_shared<MutterDesktop>(options.sessionBusAddress);
  const auto choice =
      chooseDesktop(DesktopSession::current(display), [mutter] { return mutter->isAvailable(); });
  const bool onX11 = choice.backend == DesktopBackend::x11;
  result.backend = choice.backend;
  result.displayProblem = choice.problem;
  if (onX11 && !result.displayProblem && !X11Connection::open(display)) {
    result.displayProblem = "the X display cannot be opened: the screen cannot be shared";
  }

  p.store = HostStore::live(std::make_shared<SecretServiceStore>());
  if (const auto path = JsonSettingsFile::defaultPath())
    p.settings = std::make_shared<JsonSettingsFile>(
        *path, std::vector<std::string>(std::begin(HostSettingsKeys::all), std::end(HostSettingsKeys::all)));
  p.makeListener = listenerMaker(queue, runtime);
  p.advertiser = std::make_shared<AvahiServiceAdvertiser>();
  p.computerName = [] { return MachineInfoComputerName().current(); };
  p.systemFacts = std::make_shared<PosixSystemFacts>();
  p.localIPv4Addresses = [] { return LocalIPv4Addresses::current(); };
  p.localIPv6Networks = [] { return LocalIPv6Networks::current(); };
  p.mapper.maker = [&queue, &runtime] { return portMapper(queue, runtime); };
  // The signaling server is read each time it is needed, so that an
  // administrator's change applies at the next start of the rooms.
  p.signalingURLProvider = [] { return SignalURLConfiguration::current(); };
  p.mediaUptime = [&queue] { return std::chrono::duration<double>(queue.now().time_since_epoch()).count(); };

  // Presence: the publisher on the main queue, its relay connections on the background runtime.
  p.clientPresenceSecret = [](const core::Bytes& master,
                              const core::Uuid& hostID) -> std::optional<core::Bytes> {
    auto secret = core::PresenceRoom::clientPresenceSecret(master, hostID);
    if (!secret) return std::nullopt;
    return std::move(*secret);
  };
  p.presencePublisher.maker = [&queue, &runtime]() -> std::shared_ptr<HostPresencePublishing> {
    auto tls = core::WebSocketConnection::makeClientTlsContext();
    return HostPresencePublisher::make(
        queue,
        [&runtime, tls](const std::string& baseURL, const core::Bytes& master, const core::Uuid& hostID,
                        bool allowLoopbackInsecure)
            -> core::Expected<std::shared_ptr<PresenceHostTransporting>, core::PresenceError> {
          auto client = core::PresenceHostClient::make(runtime.context(), tls, baseURL, master, hostID,
                                                       allowLoopbackInsecure);
          if (!client) return core::Unexpected{client.error()};
          return std::shared_ptr<PresenceHostTransporting>(
              std::make_shared<PresenceHostClientTransport>(std::move(*client)));
        },
        {[] { return ContinuousClock::seconds(); }, [] { return core::Date::now().unixSeconds(); }});
  };

  // P2P: a device outside the network meets the host in its signaling rooms.
  p.signalingResponder.maker = [&queue, &runtime, &workers]() -> std::shared_ptr<P2PSignalingResponding> {
    return signalingResponder(queue, runtime, workers, core::WebSocketConnection::makeClientTlsContext());
  };

  // Capture, with sound from Pulse encoded as AAC-ELD when the encoder is there.
  // A Wayland desktop without GNOME's interfaces keeps the GNOME pieces: they
  // find no compositor and say so, while the X11 ones would show Xwayland's
  // clients only.
  std::shared_ptr<ScreenCapturer> capturer;
  if (onX11) {
    capturer = std::make_shared<X11ScreenCapturer>(queue, display);
  } else {
    capturer = std::make_shared<MutterScreenCapturer>(queue, mutter);
  }
  // The HEVC encoder is software here: it is offered only at sizes and rates
  // this machine's encoder keeps up with, measured once per size. Both encoders
  // take a thread count that suits this machine's cores.
  const int encoderThreads = FFmpegVideoEncoderFactory::threadsForThisMachine();
  auto encoders = std::make_shared<SustainedRateEncoderFactory>(
      std::make_shared<FFmpegVideoEncoderFactory>(encoderThreads),
      std::make_shared<FFmpegEncoderThroughputMeter>(queue, encoderThreads));
  auto engine =
      CaptureEngine::make(queue, capturer, encoders, std::make_shared<PulseSystemAudioSource>(queue),
                          [] { return AACELDAudioEncoding::makeForCapture(); });
  p.capture = std::make_shared<CaptureEngineCapturing>(engine);
  p.returnFreedMemory = [] { malloc_trim(0); };

  // On X11 the clipboard is served by a thread of its own while the model
  // lives; on GNOME Wayland by the remote-desktop session of the running capture.
  if (onX11 && !result.displayProblem) p.clipboard = std::make_shared<X11Clipboard>(display);
  if (choice.backend == DesktopBackend::mutter) p.clipboard = std::make_shared<MutterClipboard>(mutter);

  std::shared_ptr<InputEventPosting> poster;
  std::shared_ptr<ScreenCaptureAccess> access;
  std::unique_ptr<DisplayBoundsProviding> bounds;
  std::set<int> ownDevices;
  if (onX11) {
    auto x11Poster = std::make_shared<X11EventPoster>(queue, display);
    ownDevices = x11Poster->sourceDevices();
    poster = x11Poster;
    access = std::make_shared<X11ScreenCaptureAccess>(display);
    bounds = std::make_unique<RandRDisplayBounds>(display);
  } else {
    poster = std::make_shared<MutterEventPoster>(mutter);
    access = std::make_shared<MutterScreenCaptureAccess>(mutter);
    bounds = std::make_unique<MutterDisplayBounds>(mutter);
  }
  // The screen count presence shows while the display list is not known is
  // kept by the thread that watches RandR's screen changes, counted anew before
  // each change is told: reading it never waits for the X server.
  result.systemEvents = std::make_shared<SystemEventRelay>();
  std::shared_ptr<RandRScreenChanges> screenChanges;
  if (onX11) {
    screenChanges = std::make_shared<RandRScreenChanges>(
        queue,
        [relay = std::weak_ptr(result.systemEvents)] {
          if (auto target = relay.lock()) target->deliver(SystemEvents::Event::screenParametersChanged);
        },
        display);
    p.screenCount = [screenChanges] { return screenChanges->screenCount(); };
  }
  auto input = std::make_shared<InputParts>(poster, std::move(bounds));
  p.input = withParts(input, &input->controller);

  p.captureProbe.maker = [&queue, access, capturer] {
    return std::make_shared<CaptureSetupProbe>(queue, access, capturer);
  };
  // Both backends grant nothing per application: what the access check and
  // the poster find is what the desktop allows.
  p.permissions.maker = [access, poster] { return std::make_shared<X11DesktopPermissions>(access, poster); };
  // The compositor draws every window into its screen casts: on Wayland no
  // curtain could stay out of the picture, so none is offered.
  if (onX11) {
    p.curtainController.maker = [&queue, display, own = std::move(ownDevices)] {
      return std::make_shared<CurtainParts>(queue, display, own);
    };
  }
  p.inputSourceController.maker = [&queue, display]() -> std::shared_ptr<InputSourceControlling> {
    auto parts = std::make_shared<InputSourceParts>(inputSources(queue, display));
    return withParts(parts, &parts->controller);
  };
  p.audioIsolator.maker = [&queue] {
    return std::make_shared<AudioOutputIsolator>(queue, std::make_shared<PulseOutputRouting>(), std::nullopt,
                                                 &BootIdentity::current);
  };
  // Keep-awake holds off idling only: the system's idle sleep through logind,
  // and the screen's blanking through the desktop's screen-saver service, or
  // the X server's own screen saver and power saving where there is none.
  p.sleepInhibitor.maker = [display]() -> std::shared_ptr<SleepInhibiting> {
    auto screen = std::make_shared<FallbackSleepInhibitor>(std::vector<std::shared_ptr<SleepInhibiting>>{
        std::make_shared<FreedesktopScreenSaverInhibitor>(applicationName),
        std::make_shared<X11ScreenSaverInhibitor>(display)});
    return std::make_shared<CombinedSleepInhibitor>(std::vector<std::shared_ptr<SleepInhibiting>>{
        std::make_shared<LogindSleepInhibitor>(applicationName), std::move(screen)});
  };
  p.tailscale = TailscaleStatus::make(queue, std::make_shared<TailscaleProcessRunner>());
  p.loginItem.maker = [command = options.loginCommand]() mutable -> std::shared_ptr<LoginItem> {
    const auto folder =
        XdgAutostartLoginItem::autostartDirectory(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    if (!folder) return nullptr;
    if (command.empty()) command = ownCommand();
    if (command.empty()) return nullptr;
    return std::make_shared<XdgAutostartLoginItem>(*folder / (std::string(applicationID) + ".desktop"),
                                                   applicationName, command);
  };

  // The desktop picture is read and encoded on the worker pool; a picture
  // file is decoded by the picture decoder program, which a job of the pool
  // waits for within its deadline. Each wrapper below passes the pool's
  // refusal on: work it refuses never runs, and the operation fails instead
  // of waiting for it.
  p.wallpaperPublisher = WallpaperThumbnailPublisher::make(
      queue, DesktopWallpaperSources::production(display, options.pictureDecoder),
      std::make_shared<CairoWallpaperImaging>(),
      [&workers](WallpaperThumbnailPublisher::Job job) { return workers.post(std::move(job)); });

  p.systemEvents.maker = [&queue, onX11, mutter, screenChanges,
                          relay = result.systemEvents]() -> std::shared_ptr<SystemEvents> {
    auto parts = std::make_shared<SystemEventParts>();
    parts->relay = relay;
    std::weak_ptr<SystemEventRelay> weak = relay;
    parts->logind = std::make_unique<LogindSessionEvents>(queue, [weak](SystemEvents::Event event) {
      if (auto target = weak.lock()) target->deliver(event);
    });
    // The desktop has no counterpart of a workspace change that alters what
    // is shown; screen-layout changes are X reports on X11 (watched from the
    // start, for the screen count), and on GNOME Wayland a running stream
    // whose monitor changed size.
    if (onX11) {
      parts->screens = screenChanges;
    } else {
      mutter->onMonitorsChanged = [weak] {
        if (auto target = weak.lock()) target->deliver(SystemEvents::Event::screenParametersChanged);
      };
    }
    return withParts(parts, parts->relay.get());
  };

  // Updates: the signed manifest and the installer over verified HTTPS on the
  // background runtime; the installer is handed to the desktop with xdg-open.
  p.updateChecker.maker = [&queue, &runtime]() -> std::shared_ptr<UpdateChecking> {
    const auto configuration = UpdateConfiguration::load();
    auto transport = std::make_shared<BoundedHTTPSDownloadTransport>(
        runtime.context(), BoundedHTTPSDownloadTransport::makeTlsContext(),
        BoundedHTTPSDownloadTransport::Limits{std::chrono::seconds(5), std::chrono::seconds(5)});
    UpdateChecker::Providers providers;
    providers.manifestURL = [url = configuration.manifestURL] { return url; };
    providers.publicKey = [key = configuration.publicKey] { return key; };
    providers.currentVersion = [] {
      return std::pair<std::string, std::int64_t>(hostVersion(), hostBuild());
    };
    return UpdateChecker::make(std::move(providers),
                               std::make_shared<BoundedHTTPSManifestFetcher>(queue, std::move(transport)));
  };
  UpdateDownloader::Options downloads;
  downloads.destinationDirectory = [] { return userDownloadDirectory(); };
  downloads.temporaryDirectory = [] {
    std::error_code error;
    const auto directory = std::filesystem::temp_directory_path(error);
    return error ? std::filesystem::path("/tmp") : directory;
  };
  // The partial file's writes, the digest and the move into place (a copy
  // with fsync across file systems) run on the worker pool.
  downloads.runInBackground = [&workers](std::function<void()> work) {
    return workers.post(std::move(work));
  };
  p.updateDownloader = std::make_shared<UpdateDownloader>(
      queue,
      std::make_shared<BoundedHTTPSDownloadTransport>(runtime.context(),
                                                      BoundedHTTPSDownloadTransport::makeTlsContext(),
                                                      BoundedHTTPSDownloadTransport::Limits{}),
      std::move(downloads));
  p.openInstaller = [opener = std::make_shared<XdgInstallerOpener>()](const std::filesystem::path& file) {
    return opener->open(file);
  };
  p.runBlocking = [&workers](std::function<void()> work) { return workers.post(std::move(work)); };
  return result;
}

std::filesystem::path userDownloadDirectory() {
  const char* home = std::getenv("HOME");
  const std::filesystem::path homeDirectory = home && *home ? home : "/tmp";
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::filesystem::path configDirectory =
      config && *config ? std::filesystem::path(config) : homeDirectory / ".config";
  // xdg-user-dirs writes XDG_DOWNLOAD_DIR="$HOME/..." into user-dirs.dirs.
  std::ifstream file(configDirectory / "user-dirs.dirs");
  std::string line;
  while (std::getline(file, line)) {
    const std::string prefix = "XDG_DOWNLOAD_DIR=\"";
    if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    if (value.rfind("$HOME/", 0) == 0) return homeDirectory / value.substr(6);
    if (!value.empty() && value.front() == '/') return value;
  }
  return homeDirectory / "Downloads";
}

}  // namespace kestrune::HostModelFactory
