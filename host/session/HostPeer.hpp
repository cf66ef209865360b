#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/ByteBuffer.hpp"
#include "core/base/Uuid.hpp"
#include "core/channel/TransportChannel.hpp"
#include "core/direct/ConnectionRoute.hpp"
#include "core/runtime/MainQueue.hpp"
#include "core/trust/TrustedDevice.hpp"
#include "core/video/ClientVideoLimits.hpp"
#include "core/video/VideoPreferences.hpp"

namespace kestrune {

// One open client channel of the host model, from admission until it closes.
struct HostPeer {
  core::Uuid id;
  std::shared_ptr<core::TransportChannel> channel;
  bool invitation = false;
  core::ConnectionRoute route = core::ConnectionRoute::local;
  std::optional<core::Uuid> expectedCredentialID;
  std::string source;
  // Admission order among the peers present: the larger, the later admitted.
  std::uint64_t sequence = 0;
  // Until the channel is ready (its handshake proved the key) the connection
  // counts in the handshake pool, not in the table of peers.
  bool handshaking = true;
  core::MainQueue::TimePoint deadline{};
  std::optional<core::Bytes> challenge;
  bool authenticated = false;
  bool supportsSessionFeatures = false;
  bool supportsAdaptiveVideo = false;
  std::optional<core::ClientVideoLimits> clientLimits;
  bool supportsDirectConnection = false;
  bool supportsHostInfo = false;
  bool supportsWallpaperThumbnail = false;
  bool supportsHEVC = false;
  bool supportsHEVC444 = false;
  bool supportsAudioAACELD = false;
  bool supportsIMESync = false;
  bool supportsCurtain = false;
  bool supportsPencil = false;
  bool supportsP2PUDP = false;
  bool directReadySent = false;
  // What a device that never states its wishes gets.
  core::VideoPreferences preferences = core::VideoPreferences::defaultPreferences();
  bool wantsAudio = false;
  std::optional<core::MainQueue::TimePoint> clipboardAt;
  std::vector<std::string> clipboardIDs;
  // The request waiting for the desktop clipboard's answer (0: none); while
  // it waits, further requests are refused as too soon.
  std::uint64_t clipboardPending = 0;
  std::string name;
  std::optional<std::string> modelName;
  std::optional<std::string> modelIdentifier;
  std::optional<core::Uuid> credentialID;
  std::optional<core::TrustedDevice> offered;
};

}  // namespace kestrune
