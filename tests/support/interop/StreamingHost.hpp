#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/protocol/RemoteDisplay.hpp"
#include "host/model/HostModel.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"

namespace kestrune {
class CaptureEngine;
class ScreenCapturer;
class VideoEncoderFactory;
namespace core {
class AsioMainQueue;
class IoRuntime;
struct TrustedDevice;
}  // namespace core
}  // namespace kestrune

namespace kestrune::test {

// The host model serving on its real TLS listener on a free loopback port,
// streaming what a real capture engine makes of a screen; every other service
// is one of the rig's fakes, all permissions granted. Lives on the main queue.
class StreamingHost {
 public:
  StreamingHost(core::AsioMainQueue& queue, core::IoRuntime& runtime);
  ~StreamingHost();
  StreamingHost(const StreamingHost&) = delete;
  StreamingHost& operator=(const StreamingHost&) = delete;

  // The capture engine on a screen with libx264/libx265 on two threads, or the given encoders.
  std::shared_ptr<CaptureEngine> engine(std::shared_ptr<ScreenCapturer> capturer,
                                        std::shared_ptr<VideoEncoderFactory> encoders = nullptr) const;

  // Registers a device the host lets in.
  void registerDevice(const core::TrustedDevice& device);

  // Builds the model on the engine (none: nothing to capture with) and waits
  // for its listener and, with an engine, for the display list. False when
  // either did not come within seconds.
  bool launch(std::shared_ptr<CaptureEngine> engine);
  std::optional<core::RemoteDisplay> firstDisplay() const;
  // Ends the model and lets the queue finish what it posted.
  void shutDown();

  std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
  HostModelRig rig;
  std::uint16_t port;
  // As the model's parameters take them; the defaults are a desktop app serving loopback only.
  bool systemIntegration = true;
  bool loopbackOnly = true;
  // A last word on the model's parameters.
  std::function<void(HostModel::Parameters&)> configure;
  std::shared_ptr<HostModel> model;

 private:
  core::AsioMainQueue& queue_;
  core::IoRuntime& runtime_;
};

}  // namespace kestrune::test
