#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/channel/TransportChannel.hpp"
#include "core/trust/TrustedDevice.hpp"
#include "tests/support/fakes/ChannelRecorder.hpp"

namespace kestrune::test {

// A registered device on its end of a channel to the host (TLS or the direct
// UDP channel): it answers the host's challenge with its proof over this
// channel's own binding, and keeps every message and video packet that
// arrives, in order. Lives on the main thread with the channel's callbacks.
class StreamingDevice {
 public:
  StreamingDevice(core::TrustedDevice device, std::vector<std::string> capabilities);
  // Lets go of the channel's callbacks; the channel itself stays as it is.
  ~StreamingDevice();
  StreamingDevice(const StreamingDevice&) = delete;
  StreamingDevice& operator=(const StreamingDevice&) = delete;

  // Takes the channel's callbacks and starts it.
  void start(std::shared_ptr<core::TransportChannel> channel);
  // False: the test answers the challenge itself.
  bool answersChallenge = true;

  // The login message a device sends for a challenge on a channel with this binding.
  static core::Message authenticate(const core::TrustedDevice& device, const core::Bytes& challenge,
                                    const core::Bytes& binding, std::vector<std::string> capabilities);

  void send(const core::Message& message);
  core::TransportChannel& channel() { return *channel_; }
  const core::TrustedDevice& device() const { return device_; }
  const std::vector<std::string>& capabilities() const { return capabilities_; }

  bool ready() const { return recorder_.ready; }
  bool closed() const { return recorder_.closeCount > 0; }
  const std::optional<std::string>& closeReason() const { return recorder_.closeReason; }
  std::optional<core::Message> first(core::MessageKind kind) const;
  bool challenged() const { return first(core::MessageKind::challenge).has_value(); }
  bool loggedIn() const { return first(core::MessageKind::ready).has_value(); }

  // Every stream description announced so far, in order.
  std::vector<core::StreamDescription> descriptions() const;
  const std::vector<core::VideoPacket>& packets() const { return recorder_.videos; }
  std::size_t packetsOf(std::uint32_t generation) const;
  // The packets of one stream run, in order.
  std::vector<core::VideoPacket> packets(std::uint32_t generation) const;
  // Everything that has arrived so far, message or packet.
  std::size_t received() const { return recorder_.events.size(); }

  // Called for each video packet as it arrives, after it is kept.
  std::function<void(const core::VideoPacket&)> onVideo;
  // Called for each sound packet as it arrives.
  std::function<void(const core::AudioPacket&)> onAudio;
  // False: packets go to onVideo and onAudio only, for a long stream that would not fit in memory.
  bool keepsPackets = true;

 private:
  core::TrustedDevice device_;
  std::vector<std::string> capabilities_;
  std::shared_ptr<core::TransportChannel> channel_;
  ChannelRecorder recorder_;
  bool answered_ = false;
};

}  // namespace kestrune::test
