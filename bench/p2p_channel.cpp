// Throughput of sealed video records from one direct UDP channel to another over
// loopback, beside the single-core ChaCha20-Poly1305 figure of this machine,
// and the round trip of a 1 KiB control message through the reliable stream.
// Prints figures; never fails. Run by hand: bench_p2p_channel [--smoke].
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <sys/resource.h>

#include "bench/AeadAnchor.hpp"
#include "bench/ControlRoundTrip.hpp"
#include "bench/SmokeMode.hpp"
#include "core/p2p/P2PUDPChannel.hpp"
#include "core/runtime/AsioMainQueue.hpp"

using namespace kestrune::core;
using Clock = std::chrono::steady_clock;

namespace {

// User plus system time summed over all threads, so one difference covers both channel ends and
// the runtime's workers. A reading of 2 s and 500000 us becomes 2.5.
double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Pair {
  std::shared_ptr<P2PUDPChannel> host;
  std::shared_ptr<P2PUDPChannel> client;
};

// Both sockets are opened before either channel is made, because each end needs the other's port
// among its peer endpoints.
Pair connectPair(AsioMainQueue& queue, IoRuntime& runtime) {
  const Uuid id = *Uuid::parse("6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F");
  const Bytes secret(32, 0x5A);
  auto hostSocket = std::move(P2PUDPSocket::open(0, true)).value();
  auto clientSocket = std::move(P2PUDPSocket::open(0, true)).value();
  auto end = [&](SignalingRole role, P2PUDPSocket socket, std::uint16_t peer) {
    P2PUDPChannel::Parameters p;
    p.role = role;
    p.credentialID = id;
    p.secret = secret;
    p.peerEndpoints = {{"127.0.0.1", peer}};
    p.socket = std::move(socket);
    p.loopbackOnly = true;
    // The nonces mirror each other: the host's own is sixteen bytes of 1 and its peer's sixteen of
    // 2, the client's the reverse, so both ends describe the same session.
    p.localSessionNonce = Bytes(16, role == SignalingRole::host ? 1 : 2);
    p.peerSessionNonce = Bytes(16, role == SignalingRole::host ? 2 : 1);
    return P2PUDPChannel::make(queue, runtime, std::move(p));
  };
  // Read the ports now, since the sockets are moved into the channels just below.
  const auto hostPort = hostSocket.localPort();
  const auto clientPort = clientSocket.localPort();
  Pair pair{end(SignalingRole::host, std::move(hostSocket), clientPort),
            end(SignalingRole::client, std::move(clientSocket), hostPort)};
  int ready = 0;
  // Both handlers are in place before either start, so no ready event can be missed by the wait
  // below.
  pair.host->onReady = [&] { ++ready; };
  pair.client->onReady = [&] { ++ready; };
  pair.host->start();
  pair.client->start();
  while (ready < 2) queue.runFor(std::chrono::milliseconds(1));
  return pair;
}

// Megabytes here are 10^6 bytes of frames that arrived; the CPU figure divides by the time of both
// ends together.
struct Rate {
  double megabytesPerSecond;
  double megabytesPerCpuSecond;
  std::size_t lost;
};

// Frames from host to device, at most two ahead of what the device has put
// together (as the host keeps its frames in flight few); a frame that does not
// arrive within 200 ms counts as lost and frees its place.
Rate videoRate(AsioMainQueue& queue, Pair& pair, std::size_t frameBytes, std::size_t frames) {
  // Frames in flight are sent - received - lost. With 5 sent, 2 received and 1 lost, 2 are under
  // way and pump sends nothing until one of these counts moves.
  std::size_t sent = 0, received = 0, lost = 0;
  const VideoPacket frame{1, false, 0, Bytes(frameBytes, 0x33)};
  auto lastProgress = Clock::now();
  std::function<void()> pump = [&] {
    while (sent < frames && sent - received - lost < 2) {
      ++sent;
      pair.host->sendVideo(frame);
    }
  };
  pair.client->onVideo = [&](const VideoPacket&) {
    ++received;
    lastProgress = Clock::now();
    if (received + lost == frames) return queue.stop();
    pump();
  };
  // A dropped frame never reaches onVideo, so without this timer two drops would fill both places
  // and the run would never end. The 200 ms run from the last arrival or write-off, not from each
  // frame's sending: one missing frame keeps its place while others still arrive. Once arrivals
  // stop, everything in flight is written off together, so 10 sent, 7 received and 1 lost raises
  // lost to 3.
  TimerHandle watchdog = queue.scheduleRepeating(std::chrono::milliseconds(50), [&] {
    if (Clock::now() - lastProgress < std::chrono::milliseconds(200)) return;
    lost += sent - received - lost;
    lastProgress = Clock::now();
    if (received + lost >= frames) return queue.stop();
    pump();
  });
  const auto start = Clock::now();
  const double cpuStart = processCpuSeconds();
  // Posted, so that the first sends happen inside run, on the queue that also delivers the
  // arrivals.
  queue.post(pump);
  queue.run();
  watchdog.cancel();
  // Frames still on their way must not reach this function's finished frame.
  pair.client->onVideo = nullptr;
  // Stalls that the watchdog waited out are included, so losses lower the rate as well as raising
  // the lost count.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpuSeconds = processCpuSeconds() - cpuStart;
  // A stopped io_context returns from run at once until it is restarted; the next measurement on
  // this queue depends on this.
  queue.context().restart();
  // Lost frames add nothing: 400 frames of 1 MiB that all arrive give 419.4 MB.
  const double megabytes = received * frameBytes / 1e6;
  return {megabytes / seconds, megabytes / cpuSeconds, lost};
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = kestrune::bench::takeSmokeFlag(argc, argv);
  const auto anchorTime = std::chrono::milliseconds(smoke ? 50 : 700);
  // Sealing 16 KiB blocks, and 1,100-byte records (the channel's fragment).
  const double aead = kestrune::bench::aeadRate(anchorTime, 16 * 1024).megabytesPerSecond;
  const double aeadRecords = kestrune::bench::aeadRate(anchorTime, 1100).megabytesPerSecond;
  std::printf(
      "EVP chacha20-poly1305, one core: %.0f MB/s in 16 KiB blocks, %.0f MB/s in 1,100-byte records\n", aead,
      aeadRecords);
  AsioMainQueue queue;
  IoRuntime runtime(2);
  Pair pair = connectPair(queue, runtime);
  std::printf("Socket buffers granted: receive %d bytes (asked %d), send %d bytes (asked %d)\n",
              pair.client->grantedReceiveBufferBytes(), P2PUDPSocket::requestedReceiveBufferBytes,
              pair.client->grantedSendBufferBytes(), P2PUDPSocket::requestedSendBufferBytes);
  for (std::size_t size : {std::size_t{1024 * 1024}, std::size_t{64 * 1024}}) {
    // A full run sends 400 MiB in large frames or 250 MiB in small ones.
    const std::size_t frames = smoke ? 4 : (size >= 1024 * 1024 ? 400 : 4000);
    // An unrecorded warm-up of 50 or 500 frames; in smoke mode an eighth of 4 would round down to
    // none.
    if (!smoke) videoRate(queue, pair, size, frames / 8);
    const Rate rate = videoRate(queue, pair, size, frames);
    std::printf(
        "P2PUDPChannel video frames of %4zu KiB over loopback: %.0f MB/s (%.0f%% of the 16 KiB AEAD figure), "
        "%.0f MB per CPU-second of both ends, %zu of %zu frames lost\n",
        size / 1024, rate.megabytesPerSecond, 100.0 * rate.megabytesPerSecond / aead,
        rate.megabytesPerCpuSecond, rate.lost, frames);
  }
  const auto [median, tenth] =
      kestrune::bench::controlRoundTripMicroseconds(queue, *pair.host, *pair.client, smoke ? 50 : 2000);
  std::printf("P2PUDPChannel 1 KiB control round trip: median %.1f us, 10th percentile %.1f us\n", median,
              tenth);
  pair.host->close();
  pair.client->close();
  // Lets work queued by the two closes run before the channels are released and the runtime they
  // were made with shuts down.
  queue.runFor(std::chrono::milliseconds(50));
  pair = {};
  runtime.shutdown();
  return 0;
}
