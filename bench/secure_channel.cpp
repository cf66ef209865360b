// Throughput of video packets from one SecureChannel to another over loopback,
// beside the single-core ChaCha20-Poly1305 figure of this machine, and the round
// trip of a 1 KiB control message. Prints figures; never fails.
// Run by hand: bench_secure_channel [--smoke | --round-trip].
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <cstdlib>
#include <thread>

#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "bench/AeadAnchor.hpp"
#include "bench/ControlRoundTrip.hpp"
#include "bench/SmokeMode.hpp"
#include "core/channel/SecureChannel.hpp"
#include "core/channel/SecureChannelListener.hpp"
#include "core/runtime/AsioMainQueue.hpp"

using namespace kestrune::core;
using Clock = std::chrono::steady_clock;

namespace {

struct Rate {
  double megabytesPerSecond;
  double megabytesPerCpuSecond;
};

// CPU time of the whole process (every thread), to tell our own cost from the
// machine's load: the wall-clock figures drop when other work takes the cores.
double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Pair {
  std::shared_ptr<SecureChannel> client;
  std::shared_ptr<SecureChannel> server;
};

Pair connectPair(AsioMainQueue& queue, IoRuntime& runtime, std::shared_ptr<SecureChannelListener>& listener) {
  const Uuid id = *Uuid::parse("6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F");
  const Bytes secret(32, 0x5A);
  Pair pair;
  int ready = 0;
  listener = SecureChannelListener::listen(
                 queue, runtime, SecureTransport::makeParameters({{id, secret}}, std::chrono::seconds(10)),
                 {boost::asio::ip::address_v4::loopback(), 0},
                 [&](std::shared_ptr<SecureChannel> channel, const std::string&) {
                   pair.server = channel;
                   channel->onReady = [&] { ++ready; };
                   channel->start();
                 })
                 .value();
  pair.client = SecureChannel::connect(queue, runtime, "127.0.0.1", listener->port(), id, secret,
                                       std::chrono::seconds(10));
  pair.client->onReady = [&] { ++ready; };
  pair.client->start();
  while (ready < 2) queue.runFor(std::chrono::milliseconds(1));
  return pair;
}

// Everything is driven from the callbacks on the main queue, as the host does.
Rate videoRate(AsioMainQueue& queue, Pair& pair, std::size_t packetBytes, std::size_t totalBytes) {
  const std::size_t count = totalBytes / packetBytes;
  // Stay inside the 4 MiB send budget: a few packets in flight at a time.
  const std::size_t window = std::max<std::size_t>(1, (3 * 1024 * 1024) / (packetBytes + 18));
  std::size_t sent = 0, received = 0;
  const VideoPacket packet{1, false, 0, Bytes(packetBytes, 0x33)};
  std::function<void(bool)> sendNext = [&](bool) {
    if (sent < count) {
      ++sent;
      pair.client->sendVideo(packet, sendNext);
    }
  };
  pair.server->onVideo = [&](const VideoPacket&) {
    if (++received == count) queue.stop();
  };
  const auto start = Clock::now();
  const double cpuStart = processCpuSeconds();
  queue.post([&] {
    for (std::size_t i = 0; i < window; ++i) sendNext(true);
  });
  queue.run();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpuSeconds = processCpuSeconds() - cpuStart;
  queue.context().restart();
  const double megabytes = count * packetBytes / 1e6;
  return {megabytes / seconds, megabytes / cpuSeconds};
}

// The floor under the control round trip: the same four thread hops (main queue
// to a strand and back, twice) with no network, TLS or JSON in between.
double hopRoundTripMicroseconds(AsioMainQueue& queue, IoRuntime& runtime, std::size_t rounds) {
  auto strand = runtime.makeStrand();
  std::vector<double> samples;
  Clock::time_point start;
  std::function<void()> next = [&] {
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (samples.size() == rounds) return queue.stop();
    start = Clock::now();
    boost::asio::post(strand,
                      [&] { queue.post([&] { boost::asio::post(strand, [&] { queue.post(next); }); }); });
  };
  queue.post([&] {
    start = Clock::now();
    boost::asio::post(strand,
                      [&] { queue.post([&] { boost::asio::post(strand, [&] { queue.post(next); }); }); });
  });
  queue.run();
  queue.context().restart();
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // "--round-trip" measures only the control round trip, e.g. under a tracer.
  const bool smoke = kestrune::bench::takeSmokeFlag(argc, argv);
  const bool roundTripOnly = argc > 1 && std::string_view(argv[1]) == "--round-trip";
  const std::size_t megabyte = 1024 * 1024;
  const std::size_t warmUpBytes = smoke ? 0 : 64 * megabyte;
  const std::size_t measuredBytes = smoke ? 8 * megabyte : 512 * megabyte;
  const std::size_t rounds = smoke ? 100 : 2000;
  const auto aeadFigure = kestrune::bench::aeadRate(std::chrono::milliseconds(smoke ? 50 : 700));
  const double aead = aeadFigure.megabytesPerSecond;
  // Each byte is sealed once and opened once: the CPU floor of both ends together.
  const double aeadBothEnds = aeadFigure.megabytesPerCpuSecond / 2;
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("Machine: %u cores, load average %.1f over the last minute\n",
              std::thread::hardware_concurrency(), load[0]);
  std::printf("EVP chacha20-poly1305, 16 KiB blocks, one core: %.0f MB/s (%.0f MB per CPU-second)\n", aead,
              aeadFigure.megabytesPerCpuSecond);
  {
    AsioMainQueue queue;
    IoRuntime runtime(2);
    std::shared_ptr<SecureChannelListener> listener;
    Pair pair = connectPair(queue, runtime, listener);
    for (std::size_t size : {std::size_t{1024 * 1024}, std::size_t{64 * 1024}}) {
      if (roundTripOnly) break;
      if (warmUpBytes > 0) videoRate(queue, pair, size, warmUpBytes);
      const Rate rate = videoRate(queue, pair, size, measuredBytes);
      std::printf(
          "SecureChannel video packets of %4zu KiB over loopback: %.0f MB/s (%.0f%% of the AEAD figure); "
          "%.0f MB per CPU-second of both ends together (%.0f%% of sealing and opening alone, %.0f)\n",
          size / 1024, rate.megabytesPerSecond, 100.0 * rate.megabytesPerSecond / aead,
          rate.megabytesPerCpuSecond, 100.0 * rate.megabytesPerCpuSecond / aeadBothEnds, aeadBothEnds);
    }
    const auto roundTrip =
        kestrune::bench::controlRoundTripMicroseconds(queue, *pair.server, *pair.client, rounds);
    std::printf("SecureChannel 1 KiB control round trip: median %.1f us, 10th percentile %.1f us\n",
                roundTrip.median, roundTrip.tenthPercentile);
    std::printf("Its floor, four thread hops with nothing in between, median: %.1f us\n",
                hopRoundTripMicroseconds(queue, runtime, rounds));
    pair.client->close();
    pair.server->close();
    queue.runFor(std::chrono::milliseconds(50));
    listener->stop();
    pair = {};
    listener.reset();
    runtime.shutdown();
  }
  return 0;
}
