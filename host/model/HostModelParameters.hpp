#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/audio/AudioPacket.hpp"
#include "core/base/ByteBuffer.hpp"
#include "core/base/Expected.hpp"
#include "core/base/Uuid.hpp"
#include "core/channel/TransportChannel.hpp"
#include "core/protocol/ConnectError.hpp"
#include "core/trust/CachedMacInfo.hpp"
#include "core/video/ClientVideoLimits.hpp"
#include "core/video/VideoPacket.hpp"
#include "host/audio/AudioOutputIsolator.hpp"
#include "host/capture/MonitorCurtainControlling.hpp"
#include "host/capture/ScreenCaptureProbing.hpp"
#include "host/capture/ScreenCapturing.hpp"
#include "host/capture/WallpaperThumbnail.hpp"
#include "host/input/InputController.hpp"
#include "host/input/InputSourceControlling.hpp"
#include "host/model/HostStore.hpp"
#include "host/model/InstanceOrMaker.hpp"
#include "host/reach/DirectPortMapping.hpp"
#include "host/reach/HostPresencePublishing.hpp"
#include "host/reach/P2PSignalingResponding.hpp"
#include "host/reach/TailscaleControlling.hpp"
#include "host/serving/NetworkListener.hpp"
#include "host/update/UpdateChecking.hpp"
#include "platform/ClipboardSharing.hpp"
#include "platform/DesktopPermissions.hpp"
#include "platform/LoginItem.hpp"
#include "platform/ServiceAdvertising.hpp"
#include "platform/SettingsStore.hpp"
#include "platform/SleepInhibiting.hpp"
#include "platform/SystemEvents.hpp"
#include "platform/SystemFacts.hpp"

namespace kestrune {

// Everything the host model is built from: its storage, settings, components
// and hooks. Components the launch may leave out are an instance or a maker
// (see InstanceOrMaker); which ones a launch makes depends on its flags.
struct HostModelParameters {
  static constexpr std::uint16_t defaultPort = 52781;

  // Builds the network listener for a key table and a port; in loopback-only
  // mode it binds 127.0.0.1 only. The error text is kept for nobody: the
  // owner sees the listener failure text naming the port.
  using ListenerMaker = std::function<core::Expected<std::shared_ptr<NetworkListener>, std::string>(
      const std::map<core::Uuid, core::Bytes>& keys, std::uint16_t port, bool loopbackOnly)>;

  HostStore store;
  bool systemIntegration = true;
  bool loopbackOnly = false;
  std::shared_ptr<SettingsStore> settings;
  double externalReadinessTimeout = 3.0;
  bool autoStart = true;
  std::function<double()> mediaUptime;
  std::function<core::ClientVideoLimits()> videoConditions;
  std::function<void(core::TransportChannel&, const core::VideoPacket&, std::function<void(bool)>)>
      submitVideo;
  std::function<void(core::TransportChannel&, const core::AudioPacket&, std::function<void(bool)>)>
      submitAudio;
  std::function<std::optional<std::string>()> signalingURLProvider;
  std::function<std::optional<WallpaperThumbnail>()> customWallpaperProvider;
  // Hands a verified installer to the desktop; it may wait for the desktop,
  // so it is called through runBlocking, like the re-check before it.
  std::function<bool(const std::filesystem::path&)> openInstaller;
  // Where work that reads large files or waits runs (the installer's re-check
  // and opening): never on the main thread; its result comes back on the main
  // queue. False when the work was refused and will not run: the operation
  // then fails as its own. Unset: at once, on the calling thread.
  std::function<bool(std::function<void()>)> runBlocking;

  // Made only with system integration and outside loopback-only mode.
  InstanceOrMaker<DirectPortMapping> mapper;
  InstanceOrMaker<P2PSignalingResponding> signalingResponder;
  InstanceOrMaker<HostPresencePublishing> presencePublisher;
  // Made only with system integration.
  InstanceOrMaker<InputSourceControlling> inputSourceController;
  InstanceOrMaker<MonitorCurtainControlling> curtainController;
  InstanceOrMaker<AudioOutputIsolator> audioIsolator;
  InstanceOrMaker<ScreenCaptureProbing> captureProbe;
  InstanceOrMaker<UpdateChecking> updateChecker;
  InstanceOrMaker<DesktopPermissions> permissions;
  InstanceOrMaker<SleepInhibiting> sleepInhibitor;
  InstanceOrMaker<LoginItem> loginItem;
  // Stands in for the notification centres: sleep, wake, lock, space and
  // screen changes, termination.
  InstanceOrMaker<SystemEvents> systemEvents;
  // Made whenever absent.
  InstanceOrMaker<UpdateDownloading> updateDownloader;
  // Made whenever absent; with neither, TailscaleNotice stands in.
  InstanceOrMaker<TailscaleControlling> tailscale;

  // Components the model always holds.
  std::shared_ptr<ScreenCapturing> capture;
  std::shared_ptr<InputController> input;
  // The desktop clipboard the device exchanges text with; none: every read
  // finds nothing and every write is refused.
  std::shared_ptr<ClipboardSharing> clipboard;
  std::shared_ptr<WallpaperThumbnailPublishing> wallpaperPublisher;
  ListenerMaker makeListener;
  std::shared_ptr<ServiceAdvertising> advertiser;
  // This computer's name and LAN IPv4 addresses (the preferred one first).
  std::function<std::optional<std::string>()> computerName;
  std::function<std::vector<std::string>()> localIPv4Addresses;
  // The IPv6 networks ("prefix/length") of this computer's interfaces: a
  // peer on one of them is counted by its own address, not by its /64.
  std::function<std::vector<std::string>()> localIPv6Networks;
  // How many screens the desktop has now; the presence record's display count
  // while the shareable display list is not known.
  std::function<std::size_t()> screenCount;
  // 32 bytes from the secure random source.
  std::function<core::Expected<core::Bytes, core::ConnectError>()> randomSecret;
  // Derives the presence secret devices get from the master secret.
  std::function<std::optional<core::Bytes>(const core::Bytes& masterSecret, const core::Uuid& hostID)>
      clientPresenceSecret;
  std::uint16_t port = defaultPort;
  // What devices with host info are told about this computer; empty: read
  // from systemFacts, named as computerName says.
  std::function<std::optional<core::CachedMacInfo>()> macInfo;
  std::shared_ptr<SystemFacts> systemFacts;
  // Gives what the ended session's encoders and frame buffers freed back to
  // the system; the allocator would otherwise keep it for the next session.
  std::function<void()> returnFreedMemory;
};

}  // namespace kestrune
