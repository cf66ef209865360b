#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "app/linux/DesktopChoice.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/runtime/MainQueue.hpp"
#include "core/runtime/WorkerPool.hpp"
#include "host/model/HostModel.hpp"
#include "host/reach/P2PSignalingResponder.hpp"
#include "platform/InputSourceSelecting.hpp"
#include "platform/SystemEventRelay.hpp"

namespace kestrune {

// The production pieces of the host model on this desktop.
namespace HostModelFactory {

// The name desktop files and the autostart entry carry.
inline constexpr const char* applicationID = "com.ombrel.kestrune";
inline constexpr const char* applicationName = "Kestrune";
// The worker pool's threads carry this name and their number.
inline constexpr const char* workerPoolName = "kestrune-job";

// TLS pre-shared-key listeners: one key per entry, 10 s connection time-out,
// the port on every IPv4 interface, or on 127.0.0.1 only.
// The router port mapper: NAT-PMP/PCP to the default gateway, UPnP after it.
std::shared_ptr<DirectPortMapping> portMapper(core::MainQueue& queue, core::IoRuntime& runtime);

HostModel::ListenerMaker listenerMaker(core::MainQueue& queue, core::IoRuntime& runtime);

// The P2P responder: on the main queue, its relay connections on the runtime
// with the relay's certificate checked against `relayTrust`, each offer
// socket's STUN on a thread of its own, and the accepted offer's socket made
// into the host's end of the encrypted UDP channel on the runtime, with the
// device's host names looked up on `workers`. STUN asks the default public servers.
std::shared_ptr<P2PSignalingResponder> signalingResponder(
    core::MainQueue& queue, core::IoRuntime& runtime, core::WorkerPool& workers,
    std::shared_ptr<boost::asio::ssl::context> relayTrust);

// The desktop's input sources: IBus's engines when its bus answers and knows
// a Hangul engine (there the Korean/English switch is an engine switch),
// else the XKB layout groups of the display.
std::unique_ptr<InputSourceSelecting> inputSources(core::MainQueue& queue, const std::string& displayName);
// Readies the process for the production components; first thing in main,
// before any windowing toolkit starts. From here on libav writes only its
// warnings and errors to the program's output, and the descriptor limit is
// as high as this user may set it.
void prepareProcess();

struct ProductionOptions {
  // The X display; empty: $DISPLAY, or the Wayland session's compositor.
  std::string displayName;
  // The session bus GNOME's compositor is reached on; empty: the process's own.
  std::string sessionBusAddress;
  // What the autostart entry runs; empty: this program, without arguments.
  std::vector<std::string> loginCommand;
  // The picture decoder program; empty: the one beside this program.
  std::filesystem::path pictureDecoder;
};

struct Production {
  HostModel::Parameters parameters;
  // The system events the model subscribes to; the application delivers
  // will-terminate through it when it is asked to quit.
  std::shared_ptr<SystemEventRelay> systemEvents;
  // Why the screen and input cannot be reached (no X display, a Wayland
  // compositor without GNOME's interfaces), if so.
  std::optional<std::string> displayProblem;
  // The desktop backend chosen at start.
  DesktopBackend backend = DesktopBackend::x11;
};

// Every production component and hook: the vault on the Secret Service, the
// settings file, the listener, Avahi, capture over X11 (or GNOME's screen casts
// on Wayland) with FFmpeg encoders and Pulse sound, XTEST input (or GNOME's remote desktop), IBus or XKB
// input sources, the X clipboard, Pulse output isolation, the capture probe, logind, XDG autostart, the
// computer's name and addresses, the P2P responder. Components of features not built yet stay absent. Nothing
// here fails: a missing service shows as the feature being unavailable.
// Network I/O runs on `runtime`; whatever blocks or computes for long (name
// look-ups, the wallpaper's pictures, the installer's file work, xdg-open) on
// `workers`. The queue, the runtime and the pool outlive the model.
Production production(core::MainQueue& queue, core::IoRuntime& runtime, core::WorkerPool& workers,
                      ProductionOptions options = {});

// Where finished update installers go: the desktop's download folder.
std::filesystem::path userDownloadDirectory();

}  // namespace HostModelFactory

}  // namespace kestrune
