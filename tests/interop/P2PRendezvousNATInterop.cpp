// A registered device behind one home router meets the host behind another
// through the signaling relay and STUN, and punches a UDP path between them.
// Five network namespaces made by the test: two LANs, each behind an nftables
// masquerading router that drops new flows arriving from its upstream (so only
// a punch opens a path), and an "internet" between the routers holding coturn
// (STUN, on two addresses) and the test's TLS WebSocket relay. The device is a
// rendezvous-mode channel of the shared library; the host is the real host
// model with its signaling responder. With address-keeping routers the device
// logs in over the punched path and receives video that ffprobe decodes; with
// a router that picks a random port per destination the punch cannot meet and
// the device gets the retryable time-out, promptly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "app/linux/HostModelFactory.hpp"
#include "core/p2p/P2PUDPChannel.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/runtime/WorkerPool.hpp"
#include "core/signaling/SignalingClientExchanger.hpp"
#include "core/signaling/WebSocketConnection.hpp"
#include "core/trust/LocalVault.hpp"
#include "host/capture/CaptureEngine.hpp"
#include "host/capture/CaptureEngineCapturing.hpp"
#include "host/model/HostModel.hpp"
#include "host/reach/AsioP2POfferSocket.hpp"
#include "host/reach/P2PSignalingResponder.hpp"
#include "host/reach/P2PUDPChannelMaker.hpp"
#include "host/reach/SignalingClientListener.hpp"
#include "platform/ffmpeg/FFmpegVideoEncoderFactory.hpp"
#include "platform/posix/PosixSystemFacts.hpp"
#include "platform/x11/X11ScreenCapturer.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"
#include "tests/support/fakes/Pump.hpp"
#include "tests/support/fakes/TestDevice.hpp"
#include "tests/support/interop/AnnexBStream.hpp"
#include "tests/support/interop/ChildProcess.hpp"
#include "tests/support/interop/FFprobe.hpp"
#include "tests/support/interop/FreePort.hpp"
#include "tests/support/interop/PaintedXvfbTest.hpp"
#include "tests/support/interop/RouterNamespaces.hpp"
#include "tests/support/interop/StreamingDevice.hpp"
#include "tests/support/interop/TestWebSocketRelay.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using test::RouterNamespaces;

// Upstream addresses outside every private and documentation range, so that
// STUN takes them for public ones; they never leave the namespaces.
constexpr const char* internetA = "11.1.0.1";  // the internet's side towards router A; relay and STUN
constexpr const char* routerAWAN = "11.1.0.2";
constexpr const char* internetB = "11.2.0.1";  // towards router B; second STUN address
constexpr const char* routerBWAN = "11.2.0.2";
constexpr const char* deviceLAN = "192.168.10.10";
constexpr const char* hostLAN = "192.168.20.10";
constexpr std::uint16_t stunPort = 3478;

std::string run(const std::string& command) {
  return RouterNamespaces::output(command);
}

// Two home networks and the internet between them.
class TwoRouterNetwork {
 public:
  TwoRouterNetwork(const std::string& tag, bool randomPortsOnA) {
    const std::string id = std::to_string(getpid());
    inet_ = tag + id + "-inet";
    routerA_ = tag + id + "-rta";
    routerB_ = tag + id + "-rtb";
    device_ = tag + id + "-dev";
    host_ = tag + id + "-host";
    dir_ = std::filesystem::temp_directory_path() / ("kestrune-" + tag + "-" + id);
    std::filesystem::create_directories(dir_);
    std::vector<std::string> steps;
    for (const auto& name : {inet_, routerA_, routerB_, device_, host_}) {
      steps.push_back("ip netns add " + name);
      steps.push_back("ip -n " + name + " link set lo up");
    }
    // Made inside the namespaces, so that parallel runs never share a name.
    const auto link = [&](const std::string& router, const std::string& lanPeer, const std::string& inetName,
                          const std::string& lanNet, const std::string& wan, const std::string& inetSide,
                          const std::string& peerAddress) {
      const std::string r = "ip -n " + router + " ";
      steps.push_back(r + "link add lan type veth peer name eth0 netns " + lanPeer);
      steps.push_back(r + "link add wan type veth peer name " + inetName + " netns " + inet_);
      steps.push_back(r + "addr add " + lanNet + ".1/24 dev lan");
      steps.push_back("ip -n " + lanPeer + " addr add " + peerAddress + "/24 dev eth0");
      steps.push_back(r + "addr add " + wan + "/24 dev wan");
      steps.push_back("ip -n " + inet_ + " addr add " + inetSide + "/24 dev " + inetName);
      steps.push_back(r + "link set lan up");
      steps.push_back(r + "link set wan up");
      steps.push_back("ip -n " + lanPeer + " link set eth0 up");
      steps.push_back("ip -n " + inet_ + " link set " + inetName + " up");
      steps.push_back("ip -n " + lanPeer + " route add default via " + lanNet + ".1");
      steps.push_back(r + "route add default via " + inetSide);
      steps.push_back("ip netns exec " + router + " sysctl -qw net.ipv4.ip_forward=1");
    };
    link(routerA_, device_, "wa", "192.168.10", routerAWAN, internetA, deviceLAN);
    link(routerB_, host_, "wb", "192.168.20", routerBWAN, internetB, hostLAN);
    steps.push_back("ip netns exec " + inet_ + " sysctl -qw net.ipv4.ip_forward=1");
    steps.push_back("ip netns exec " + routerA_ + " nft -f " + writeRules("a.nft", randomPortsOnA));
    steps.push_back("ip netns exec " + routerB_ + " nft -f " + writeRules("b.nft", false));
    for (const auto& step : steps) {
      if (!RouterNamespaces::sh(step)) {
        failure_ = "topology step failed: " + step;
        return;
      }
    }
  }

  ~TwoRouterNetwork() {
    coturn_.reset();
    for (const auto& name : {device_, host_, routerA_, routerB_, inet_}) {
      RouterNamespaces::sh("ip netns del " + name + " 2>/dev/null");
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  bool built() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }

  // coturn answering STUN on both of the internet's addresses.
  bool startSTUN() {
    coturn_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{"ip",
                                                                            "netns",
                                                                            "exec",
                                                                            inet_,
                                                                            "turnserver",
                                                                            "-n",
                                                                            "--stun-only",
                                                                            "-L",
                                                                            internetA,
                                                                            "-L",
                                                                            internetB,
                                                                            "-p",
                                                                            std::to_string(stunPort),
                                                                            "--no-tls",
                                                                            "--no-dtls",
                                                                            "--no-cli",
                                                                            "--no-stdout-log",
                                                                            "--simple-log",
                                                                            "--log-file",
                                                                            (dir_ / "coturn.log").string(),
                                                                            "--pidfile",
                                                                            (dir_ / "coturn.pid").string(),
                                                                            "--db",
                                                                            (dir_ / "turndb").string()});
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      const auto sockets = run("ip netns exec " + inet_ + " ss -lun 2>/dev/null");
      if (sockets.find(std::string(internetA) + ":3478") != std::string::npos &&
          sockets.find(std::string(internetB) + ":3478") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    failure_ = "coturn did not start listening";
    return false;
  }

  // The routers' rules with their counters, for a failure's message.
  std::string tracking() const {
    return run("ip netns exec " + routerA_ + " nft list ruleset 2>&1; ip netns exec " + routerB_ +
               " nft list ruleset 2>&1");
  }
  // New flows from upstream both routers dropped.
  long unsolicitedDropped() const {
    long total = 0;
    for (const auto& router : {routerA_, routerB_}) {
      const auto text = run("ip netns exec " + router + " nft list chain inet filter prerouting 2>&1");
      const auto at = text.find("counter packets ");
      if (at != std::string::npos) total += std::stol(text.substr(at + 16));
    }
    return total;
  }

  const std::string& inet() const { return inet_; }
  const std::string& device() const { return device_; }
  const std::string& host() const { return host_; }

 private:
  std::string writeRules(const std::string& name, bool randomPorts) const {
    // New flows from upstream are dropped before connection tracking keeps
    // them, so that only an outgoing packet (a punch) lets a peer in.
    const std::string rules = std::string(R"(table ip nat {
  chain postrouting { type nat hook postrouting priority 100; policy accept; oifname "wan" masquerade)") +
                              (randomPorts ? " random" : "") + R"( ; }
}
table inet filter {
  chain prerouting { type filter hook prerouting priority -150; policy accept; iifname "wan" ct state new counter drop; }
}
)";
    const auto path = dir_ / name;
    std::ofstream(path) << rules;
    return path.string();
  }

  std::string inet_, routerA_, routerB_, device_, host_;
  std::filesystem::path dir_;
  std::string failure_;
  std::unique_ptr<test::ChildProcess> coturn_;
};

struct P2PRendezvousNATInterop : test::PaintedXvfbTest<1280, 800> {
  std::optional<std::string> missingPeer() const override {
    if (geteuid() != 0) return "root (network namespaces)";
    for (const auto* program : {"ip", "nft", "ss"}) {
      if (run(std::string("command -v ") + program).empty()) return program;
    }
    if (auto missing = test::TestWebSocketRelay::missingPrerequisite()) return missing;
    if (run("command -v turnserver").empty()) return "coturn (turnserver)";
    if (run("command -v ffprobe").empty()) return "ffprobe";
    return std::nullopt;
  }

  void TearDown() override {
    streaming.reset();
    if (device) device->close();
    model.reset();
    responder.reset();
    if (queue) queue->runFor(100ms);
    device.reset();
    if (hostRuntime) hostRuntime->shutdown();
    if (deviceRuntime) deviceRuntime->shutdown();
    relay.reset();
    hostScope.reset();
    net.reset();
  }

  // Builds the network, the relay and the host model serving behind router B.
  void buildHost(bool randomPortsOnA, bool realCapture) {
    net = std::make_unique<TwoRouterNetwork>("krz", randomPortsOnA);
    ASSERT_TRUE(net->built()) << net->failure();
    ASSERT_TRUE(net->startSTUN()) << net->failure();
    relay = std::make_unique<test::TestWebSocketRelay>("krz-relay", test::TestWebSocketRelay::signalingScript,
                                                       std::vector<std::string>{internetA});
    ASSERT_TRUE(relay->prepared()) << relay->failure();
    ASSERT_TRUE(relay->start({}, internetA, {"ip", "netns", "exec", net->inet()})) << relay->failure();
    tls = core::WebSocketConnection::makeClientTlsContext(relay->caFile());
    signalingURL = "https://" + std::string(internetA) + ":" + std::to_string(relay->port());

    // The device's runtime and socket belong to its LAN.
    {
      test::NetworkNamespaceScope scope(net->device());
      ASSERT_TRUE(scope.entered());
      deviceRuntime = std::make_unique<core::IoRuntime>(2);
      auto socket = core::P2PUDPSocket::open(0, false);
      ASSERT_TRUE(socket);
      deviceSocket = std::move(*socket);
    }
    // Everything else (this thread, the host's main queue) lives in the host's.
    hostScope = std::make_unique<test::NetworkNamespaceScope>(net->host());
    ASSERT_TRUE(hostScope->entered());
    hostRuntime = std::make_unique<core::IoRuntime>(2);
    queue = std::make_unique<core::AsioMainQueue>();

    deviceRecord = test::testDevice(0x6e, "Mina의 iPad");
    core::LocalVault(*secrets).save(std::vector{deviceRecord}, HostStore::devicesAccount);

    P2PSignalingResponder::Roles roles;
    roles.makeListener = SignalingClientListener::maker(hostRuntime->context(), tls);
    roles.openSocket = AsioP2POfferSocket::opener(*queue);
    // The host's end of an accepted offer, as the application builds it.
    roles.makeChannel = P2PUDPChannelMaker::maker(*queue, *hostRuntime, workers);
    responder = P2PSignalingResponder::make(*queue, std::move(roles));
    responder->stunServers = {{internetA, stunPort}, {internetB, stunPort}};

    rig.signalingURL = signalingURL;
    auto parameters = rig.parameters(HostStore::live(secrets), true, false);
    parameters.port = test::freePort();
    parameters.makeListener = HostModelFactory::listenerMaker(*queue, *hostRuntime);
    parameters.systemFacts = std::make_shared<PosixSystemFacts>();
    parameters.signalingResponder = responder;
    if (realCapture) {
      auto engine =
          CaptureEngine::make(*queue, std::make_shared<X11ScreenCapturer>(*queue, server->displayName()),
                              std::make_shared<FFmpegVideoEncoderFactory>(2));
      parameters.capture = std::make_shared<CaptureEngineCapturing>(engine);
      const auto epoch = queue->now();
      parameters.mediaUptime = [this, epoch] {
        return std::chrono::duration<double>(queue->now() - epoch).count();
      };
    }
    rig.permissions->screen = true;
    rig.permissions->control = true;
    model = HostModel::make(*queue, std::move(parameters));
    ASSERT_TRUE(runUntil([&] { return model->listenerPhase() == TrustedListener::Phase::ready; }, 5000ms));
    ASSERT_TRUE(
        runUntil([&] { return model->p2pSignalingState() == P2PSignalingState::listening(1); }, 5000ms))
        << "P2P signaling did not start";
    // The host waits in the device's room before the device knocks.
    ASSERT_TRUE(runUntil([&] { return relay->count("open") >= 1; }, 10000ms))
        << "the host never reached the relay";
  }

  // The device's channel in rendezvous mode, started.
  void startDevice(double connectionTimeout) {
    core::P2PRendezvous rendezvous;
    rendezvous.hostID = test::inside(*model).hostID();
    rendezvous.signalingURL = signalingURL;
    rendezvous.localCandidates = {{core::SignalingCandidate::Kind::lan, deviceLAN, 0}};
    rendezvous.stunServers = {{internetA, stunPort}, {internetB, stunPort}};
    rendezvous.makeSignaling = core::SignalingClientExchanger::maker(deviceRuntime->context(), tls);
    core::P2PUDPChannel::Parameters p;
    p.role = core::SignalingRole::client;
    p.credentialID = deviceRecord.id;
    p.secret = deviceRecord.secret;
    p.socket = std::move(deviceSocket);
    p.connectionTimeout = connectionTimeout;
    p.rendezvous = std::move(rendezvous);
    device = core::P2PUDPChannel::make(*queue, *deviceRuntime, std::move(p));
    streaming = std::make_unique<test::StreamingDevice>(
        deviceRecord, std::vector<std::string>{"session-v2", "adaptive-video-v1"});
    streaming->start(device);
  }

  bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return test::pumpUntil(*queue, condition, limit);
  }

  std::unique_ptr<TwoRouterNetwork> net;
  std::unique_ptr<test::TestWebSocketRelay> relay;
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::string signalingURL;
  std::unique_ptr<test::NetworkNamespaceScope> hostScope;
  std::unique_ptr<core::IoRuntime> deviceRuntime;
  std::unique_ptr<core::IoRuntime> hostRuntime;
  core::WorkerPool workers{"p2p-test", 2};
  std::unique_ptr<core::AsioMainQueue> queue;
  core::P2PUDPSocket deviceSocket;
  std::shared_ptr<test::InMemorySecretStore> secrets = std::make_shared<test::InMemorySecretStore>();
  test::HostModelRig rig;
  core::TrustedDevice deviceRecord;
  std::shared_ptr<P2PSignalingResponder> responder;
  std::shared_ptr<HostModel> model;
  std::shared_ptr<core::P2PUDPChannel> device;
  std::unique_ptr<test::StreamingDevice> streaming;
};

TEST_F(P2PRendezvousNATInterop, BehindAddressKeepingRoutersTheDeviceLogsInAndReceivesVideo) {
  buildHost(false, true);
  ASSERT_TRUE(runUntil([&] { return !test::inside(*model).displays().empty(); }, 5000ms));
  const auto display = test::inside(*model).displays().front();

  startDevice(10);
  // The device answers the challenge with its proof over the punched channel's binding.
  ASSERT_TRUE(runUntil([&] { return streaming->loggedIn() || streaming->closed(); }, 15000ms))
      << net->tracking();
  ASSERT_FALSE(streaming->closed()) << *streaming->closeReason() << "\n" << net->tracking();
  EXPECT_EQ(model->status(), "Mina의 iPad 연결됨");
  EXPECT_EQ(device->discoveredNATBehavior(), core::NATMappingBehavior::endpointIndependent);
  EXPECT_EQ(model->natBehavior(), NATMappingBehavior::endpointIndependent);
  // Punches that arrived before the other side's own punch were turned away:
  // the routers let nothing in unasked, and the path is the punched one.
  EXPECT_GT(net->unsolicitedDropped(), 0) << net->tracking();

  core::Message start(core::MessageKind::start);
  start.displayID = display.id;
  start.viewport = core::PixelSize{1280, 720};
  streaming->send(start);
  ASSERT_TRUE(runUntil([&] { return !streaming->descriptions().empty(); }, 5000ms))
      << model->error().value_or("");
  const auto stream = streaming->descriptions().front();
  ASSERT_TRUE(runUntil([&] { return streaming->packetsOf(stream.generation) >= 15; }, 10000ms))
      << streaming->packets().size();

  test::AnnexBStream annexB(stream);
  for (const auto& packet : streaming->packets(stream.generation)) {
    ASSERT_TRUE(annexB.appendAccessUnit(packet.data));
  }
  const auto report = test::FFprobe::probeH264(annexB.bytes());
  EXPECT_TRUE(report.clean()) << report.text;
  EXPECT_EQ(report.width, stream.width) << report.text;
  EXPECT_EQ(report.frames, annexB.accessUnits()) << report.text;

  // `stop` ends the session and the capture before the display goes.
  streaming->send(core::Message(core::MessageKind::stop));
  ASSERT_TRUE(
      runUntil([&] { return !model->hasActiveSession() && test::inside(*model).peers().empty(); }, 5000ms));
}

TEST_F(P2PRendezvousNATInterop, BehindARandomPortRouterThePunchFailsRetryablyInTime) {
  buildHost(true, false);
  const auto began = std::chrono::steady_clock::now();
  startDevice(4);
  // STUN and the exchange, then at most the connection time-out of punching.
  ASSERT_TRUE(runUntil([&] { return streaming->closed(); }, 15000ms)) << "the device never gave up";
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(*streaming->closeReason(), "P2P 직접 연결 시간이 초과되었습니다.") << net->tracking();
  EXPECT_TRUE(device->retryableConnectionFailure());
  EXPECT_FALSE(streaming->ready());
  EXPECT_EQ(device->discoveredNATBehavior(), core::NATMappingBehavior::symmetric);
  EXPECT_LT(took, 12s);
  // The host's end gave up too, and no session began.
  ASSERT_TRUE(runUntil([&] { return test::inside(*model).peers().empty(); }, 12000ms));
  EXPECT_FALSE(model->hasActiveSession());
}

}  // namespace
}  // namespace kestrune
