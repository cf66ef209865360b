// A device's control round trip over the direct UDP channel while the host's
// blocking and long work runs: two offers whose 16 host names each hang in the
// resolver, a 3840 × 2160 wallpaper JPEG encoded again and again, and an
// installer of 500 MiB copied and flushed to disk again and again. The work runs
// where the application puts it (the worker pool); the channel runs on the
// I/O runtime of two threads, as in the application. The anchor is the idle
// round trip of the same run; the loaded one should stay within twice of it.
// Prints figures; never fails. Run by hand: bench_blocking_work_isolation [--smoke].
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "bench/LatencySamples.hpp"
#include "bench/SmokeMode.hpp"
#include "core/p2p/P2PUDPChannel.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "core/runtime/WorkerPool.hpp"
#include "platform/InstallerFiles.hpp"
#include "platform/cairo/CairoWallpaperImaging.hpp"

using namespace kestrune;
using namespace kestrune::core;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

const Uuid deviceID = *Uuid::parse("6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F");
const Bytes deviceSecret(32, 0x5A);

P2PUDPChannel::Parameters endOf(SignalingRole role, std::vector<ConnectionEndpoint> peers,
                                std::optional<P2PUDPSocket> socket) {
  P2PUDPChannel::Parameters p;
  p.role = role;
  p.credentialID = deviceID;
  p.secret = deviceSecret;
  p.peerEndpoints = std::move(peers);
  p.socket = std::move(socket);
  p.loopbackOnly = true;
  p.localSessionNonce = Bytes(16, role == SignalingRole::host ? 1 : 2);
  p.peerSessionNonce = Bytes(16, role == SignalingRole::host ? 2 : 1);
  return p;
}

struct Session {
  std::shared_ptr<P2PUDPChannel> host;
  std::shared_ptr<P2PUDPChannel> device;
};

Session connect(AsioMainQueue& queue, IoRuntime& runtime, WorkerPool& workers) {
  auto hostSocket = std::move(P2PUDPSocket::open(0, true)).value();
  auto deviceSocket = std::move(P2PUDPSocket::open(0, true)).value();
  const auto hostPort = hostSocket.localPort();
  const auto devicePort = deviceSocket.localPort();
  auto hostEnd = endOf(SignalingRole::host, {{"127.0.0.1", devicePort}}, std::move(hostSocket));
  hostEnd.nameLookups = &workers;
  Session session{
      P2PUDPChannel::make(queue, runtime, std::move(hostEnd)),
      P2PUDPChannel::make(queue, runtime,
                          endOf(SignalingRole::client, {{"127.0.0.1", hostPort}}, std::move(deviceSocket)))};
  int ready = 0;
  session.host->onReady = [&] { ++ready; };
  session.device->onReady = [&] { ++ready; };
  session.host->start();
  session.device->start();
  while (ready < 2) queue.runFor(std::chrono::milliseconds(1));
  return session;
}

// Round trips of a 1 KiB control message, device to host and back, one after
// the other for `duration`.
bench::LatencySamples roundTrips(AsioMainQueue& queue, Session& session, std::chrono::milliseconds duration) {
  Message message(MessageKind::clipboardWrite);
  message.text = std::string(1000, 'k');
  session.host->onMessage = [&](const Message& m) { session.host->sendMessage(m); };
  bench::LatencySamples samples;
  const auto end = Clock::now() + duration;
  Clock::time_point sent;
  session.device->onMessage = [&](const Message&) {
    samples.add(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    if (Clock::now() >= end) return queue.stop();
    sent = Clock::now();
    session.device->sendMessage(message);
  };
  queue.post([&] {
    sent = Clock::now();
    session.device->sendMessage(message);
  });
  queue.run();
  queue.context().restart();
  session.host->onMessage = nullptr;
  session.device->onMessage = nullptr;
  return samples;
}

WallpaperPicture texturedPicture(int width, int height) {
  WallpaperPicture picture{width, height,
                           std::vector<std::uint32_t>(static_cast<std::size_t>(width) * height)};
  std::uint32_t state = 2463534242u;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      state ^= state << 13, state ^= state >> 17, state ^= state << 5;
      const std::uint32_t grain = state & 0x0F0F0F;
      picture.pixels[static_cast<std::size_t>(y) * width + x] =
          ((x * 255 / width) << 16 | (y * 255 / height) << 8 | 0x60) ^ grain;
    }
  }
  return picture;
}

bool writeInstaller(const fs::path& path, std::size_t bytes) {
  InstallerFiles::FileHandle out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) return false;
  std::vector<std::uint8_t> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 131 + 7);
  for (std::size_t written = 0; written < bytes; written += block.size()) {
    if (!out.writeAll(block.data(), std::min(block.size(), bytes - written))) return false;
  }
  return true;
}

// The three kinds of work, each repeated on the pool until told to end.
struct Load {
  std::atomic<bool> running{true};
  std::atomic<int> encodes{0};
  std::atomic<int> copies{0};
  std::atomic<int> lookups{0};
  std::atomic<int> jobsLeft{0};
};

void repeat(WorkerPool& workers, const std::shared_ptr<Load>& load, std::function<void()> work) {
  ++load->jobsLeft;
  workers.post([&workers, load, work = std::move(work)]() mutable {
    if (!load->running) {
      --load->jobsLeft;
      return;
    }
    work();
    --load->jobsLeft;
    repeat(workers, load, std::move(work));
  });
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench::takeSmokeFlag(argc, argv);
  const auto window = std::chrono::milliseconds(smoke ? 300 : 4000);
  const std::size_t installerBytes = smoke ? (16u << 20) : (500u << 20);
  // A resolver whose server does not answer gives up after its time-out.
  const auto resolverTimeout = std::chrono::milliseconds(smoke ? 100 : 5000);

  AsioMainQueue queue;
  IoRuntime runtime(2);
  WorkerPool workers("bench-job");
  const fs::path folder = fs::temp_directory_path() / ("kestrune-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const auto installer = folder / "installer.deb";
  if (!writeInstaller(installer, installerBytes)) {
    std::fprintf(stderr, "cannot write the test installer in %s\n", folder.c_str());
    return 1;
  }
  const auto picture = texturedPicture(3840, 2160);

  Session session = connect(queue, runtime, workers);
  roundTrips(queue, session, std::chrono::milliseconds(smoke ? 50 : 500));  // warm-up
  const auto idle = roundTrips(queue, session, window);

  auto load = std::make_shared<Load>();
  // Two offers, each with 16 host names the resolver never answers.
  std::vector<std::shared_ptr<P2PUDPChannel>> offers;
  for (int offer = 0; offer < 2; ++offer) {
    std::vector<ConnectionEndpoint> names;
    for (int i = 0; i < 16; ++i) names.push_back({"peer" + std::to_string(i) + ".unanswered.example", 5000});
    auto parameters =
        endOf(SignalingRole::host, std::move(names), std::move(P2PUDPSocket::open(0, true)).value());
    parameters.nameLookups = &workers;
    parameters.resolve = [load, resolverTimeout](const std::string&,
                                                 std::uint16_t) -> std::optional<sockaddr_in> {
      ++load->lookups;
      std::this_thread::sleep_for(resolverTimeout);
      return std::nullopt;
    };
    offers.push_back(P2PUDPChannel::make(queue, runtime, std::move(parameters)));
    offers.back()->start();
  }
  repeat(workers, load, [load, &picture] {
    CairoWallpaperImaging imaging;
    if (imaging.jpeg(picture, 0.9)) ++load->encodes;
  });
  repeat(workers, load, [load, &installer, &folder] {
    const auto copy = folder / "copied.deb";
    std::error_code ignored;
    fs::remove(copy, ignored);
    if (InstallerFiles::copyInstallerExclusively(installer, copy) == InstallerFiles::CopyResult::copied)
      ++load->copies;
  });
  // The work has started before the timing does.
  while (load->lookups < 2 || load->jobsLeft < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto loaded = roundTrips(queue, session, window);
  const int encodes = load->encodes, copies = load->copies, lookups = load->lookups;
  load->running = false;

  std::printf(
      "blocking work beside a device's 1 KiB control round trip, I/O runtime of 2 threads, "
      "worker pool of %zu\n",
      workers.threads());
  std::printf(
      "  load while timed: 2 offers x 16 names hanging %.1f s each (%d looked up), %d wallpaper JPEG "
      "encodes 3840x2160, %d copies of %zu MiB with fsync\n",
      std::chrono::duration<double>(resolverTimeout).count(), lookups, encodes, copies, installerBytes >> 20);
  idle.print("anchor: idle round trip", "round trips");
  loaded.print("loaded round trip", "round trips");
  std::printf("  loaded / idle: median %.2fx, p95 %.2fx (target: within 2x)\n",
              loaded.median() / idle.median(), loaded.percentile(0.95) / idle.percentile(0.95));

  session.host->close();
  session.device->close();
  for (const auto& offer : offers) offer->close();
  queue.runFor(std::chrono::milliseconds(50));
  session = {};
  offers.clear();
  workers.shutdown();
  runtime.shutdown();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
