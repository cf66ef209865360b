/*
 * Assembles a host model from the rig's fakes, then puts a real listener, real system facts and,
 * when given, a capture engine in their place. The in-memory secrets link the steps:
 * registerDevice() writes the device list there, and launch() builds the model's store on the same
 * object. launch() and shutDown() both run the main queue themselves, so they block the caller
 * while posted work goes on.
 */
#include "tests/support/interop/StreamingHost.hpp"

#include <chrono>
#include <vector>

#include "app/linux/HostModelFactory.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/trust/LocalVault.hpp"
#include "host/capture/CaptureEngine.hpp"
#include "host/capture/CaptureEngineCapturing.hpp"
#include "platform/ffmpeg/FFmpegVideoEncoderFactory.hpp"
#include "platform/posix/PosixSystemFacts.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/Pump.hpp"
#include "tests/support/interop/FreePort.hpp"

namespace kestrune::test {

using namespace std::chrono_literals;

StreamingHost::StreamingHost(core::AsioMainQueue& queue, core::IoRuntime& runtime)
    : port(freePort()), queue_(queue), runtime_(runtime) {}

StreamingHost::~StreamingHost() {
  shutDown();
}

std::shared_ptr<CaptureEngine> StreamingHost::engine(std::shared_ptr<ScreenCapturer> capturer,
                                                     std::shared_ptr<VideoEncoderFactory> encoders) const {
  if (!encoders) encoders = std::make_shared<FFmpegVideoEncoderFactory>(2);
  return CaptureEngine::make(queue_, std::move(capturer), std::move(encoders));
}

void StreamingHost::registerDevice(const core::TrustedDevice& device) {
  // The vault holds the list as one value, so it is read, extended and written back whole. A
  // missing list counts as empty; a device registered twice is listed twice.
  auto devices = core::LocalVault(*secrets).load<std::vector<core::TrustedDevice>>(HostStore::devicesAccount);
  std::vector<core::TrustedDevice> list = devices ? *devices : std::vector<core::TrustedDevice>{};
  list.push_back(device);
  core::LocalVault(*secrets).save(list, HostStore::devicesAccount);
}

bool StreamingHost::launch(std::shared_ptr<CaptureEngine> engine) {
  auto parameters = rig.parameters(HostStore::live(secrets), systemIntegration, loopbackOnly);
  parameters.port = port;
  parameters.makeListener = HostModelFactory::listenerMaker(queue_, runtime_);
  parameters.systemFacts = std::make_shared<PosixSystemFacts>();
  // Noted before the move below, which leaves `engine` null.
  const bool capturing = engine != nullptr;
  if (capturing) parameters.capture = std::make_shared<CaptureEngineCapturing>(std::move(engine));
  const auto epoch = queue_.now();
  // Media time is in seconds since launch: with the epoch at 10 s, a queue time of 12.5 s gives
  // 2.5. The lambda refers to the queue itself, not to this object, so the queue has to outlive
  // the model.
  parameters.mediaUptime = [&queue = queue_, epoch] {
    return std::chrono::duration<double>(queue.now() - epoch).count();
  };
  rig.permissions->screen = true;
  rig.permissions->control = true;
  // Runs last, so a test can override anything set above, but before the model takes the
  // parameters.
  if (configure) configure(parameters);
  model = HostModel::make(queue_, std::move(parameters));
  if (!pumpUntil(
          queue_, [&] { return model->listenerPhase() == TrustedListener::Phase::ready; }, 5000ms)) {
    return false;
  }
  // The display list is waited for only with an engine. Each wait has its own 5 seconds, so a
  // launch can take about 10 before it fails; the model then stays until shutDown().
  return !capturing || pumpUntil(
                           queue_, [&] { return !inside(*model).displays().empty(); }, 5000ms);
}

std::optional<core::RemoteDisplay> StreamingHost::firstDisplay() const {
  if (!model || inside(*model).displays().empty()) return std::nullopt;
  return inside(*model).displays().front();
}

void StreamingHost::shutDown() {
  // Makes a second call harmless, as when a test shuts the host down and the destructor follows.
  if (!model) return;
  model.reset();
  queue_.runFor(50ms);
}

}  // namespace kestrune::test
