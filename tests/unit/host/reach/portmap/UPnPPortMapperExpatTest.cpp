/*
 * Drives the port mapper through whole runs with a fake discoverer, a scripted HTTP transport and
 * the real Expat reader. start() leads from discovery to the description, the external address and
 * AddPortMapping; the transport's responder answers each request from the SimulatedRouter of its
 * host. Work moves on when a test runs the manual queue or advances its clock, so a test can stop,
 * restart or discard the mapper at an exact point between two steps. Results are read from two
 * records: reports, which holds what the owner was told, and http->calls, which holds what was
 * sent.
 */
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "host/reach/portmap/UPnPPortMapper.hpp"
#include "platform/expat/ExpatXMLReader.hpp"
#include "tests/support/fakes/FakeUPnPDiscoverer.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/fakes/ScriptedUPnPTransport.hpp"

namespace kestrune {
namespace {

using test::ScriptedUPnPTransport;

// Texts shown to the owner. The tests compare them exactly, so a change of wording in the mapper
// must be repeated here.
const std::string refusedText = "공유기에서 UPnP 포트 매핑 요청이 거부되었습니다.";
const std::string noGatewayText = "자동 포트 매핑(NAT-PMP·UPnP)을 지원하는 공유기를 찾지 못했습니다.";
const std::string invalidExternalIPText =
    "공유기가 유효한 공인 IPv4 주소를 제공하지 않았습니다 (이중 NAT 또는 CGNAT 가능).";

// A text that fails validation marks the test as failed and yields an empty URL instead of
// stopping the test.
UPnPURL url(std::string_view text) {
  auto parsed = validatedUPnPURL(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(UPnPURL{});
}

// The service sits in a device nested inside the gateway device, so the mapper finds it only by
// descending into deviceList.
std::string description(std::string_view controlURL) {
  return R"(<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>)"
         R"(<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device>)"
         R"(<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>)"
         "<controlURL>" +
         std::string(controlURL) +
         "</controlURL></service></serviceList></device></deviceList></device></root>";
}

std::string externalIPAnswer(std::string_view address) {
  return R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>)"
         R"(<u:GetExternalIPAddressResponse xmlns:u="urn:schemas-upnp-org:service:WANIPConnection:1">)"
         "<NewExternalIPAddress>" +
         std::string(address) +
         "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>";
}

const std::string addAnswer =
    R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>)"
    R"(<u:AddPortMappingResponse xmlns:u="urn:schemas-upnp-org:service:WANIPConnection:1"/></s:Body></s:Envelope>)";

// One simulated router per LAN address: what it answers to each request, and
// which actions it leaves pending for the test to answer.
struct SimulatedRouter {
  int descriptionStatus = 200;
  // A public address by default; the mapper goes on to AddPortMapping only if it accepts this
  // value.
  std::string wanAddress = "11.22.33.44";
  int addStatus = 200;
  // Names as actionOf() gives them: the SOAP action, or "GET" for the description. A held request
  // gets no answer from the responder and stays open until the test answers it or it is cancelled.
  std::set<std::string> held;
};

class UPnPPortMapperTest : public ::testing::Test {
 public:  // the rows of a table arrange the fixture from outside
  // Also called by hand for each row of a table, so it puts back what rows change: routers,
  // recorded calls, locations, the responder and the mapper. It leaves reports and lanAddress
  // alone; table tests clear reports themselves.
  void SetUp() override {
    routers.clear();
    http->calls.clear();
    routers["192.168.1.1"] = {};
    discoverer->locations = {url("http://192.168.1.1:5000/rootDesc.xml")};
    http->responder = [this](const UPnPHTTPRequest& request) -> std::optional<UPnPHTTPResult> {
      // A host that is not in the map yet gets a default router, which answers everything with
      // success.
      auto& router = routers[request.url.host];
      const std::string action = ScriptedUPnPTransport::actionOf(request);
      // Checked before the statuses, so a held action stays open whatever else the router is set
      // to answer.
      if (router.held.count(action)) return std::nullopt;
      if (action == "GET") {
        if (router.descriptionStatus != 200) return ScriptedUPnPTransport::status(router.descriptionStatus);
        // The control URL is relative, so the mapper has to resolve it against the address of the
        // description.
        return ScriptedUPnPTransport::ok(description("/ctl/IPConn"));
      }
      if (action == "GetExternalIPAddress")
        return ScriptedUPnPTransport::ok(externalIPAnswer(router.wanAddress));
      if (action == "AddPortMapping") {
        return router.addStatus == 200 ? ScriptedUPnPTransport::ok(addAnswer)
                                       : ScriptedUPnPTransport::status(router.addStatus);
      }
      // DeletePortMapping ends up here and succeeds with an empty body.
      return ScriptedUPnPTransport::ok("");
    };
    mapper = makeMapper();
  }

  std::shared_ptr<UPnPPortMapper> makeMapper() {
    // The LAN address is passed as a function that reads the member, so a test can change
    // lanAddress after the mapper was made.
    auto made = UPnPPortMapper::make(queue, discoverer, http, std::make_shared<ExpatXMLReader>(),
                                     [this] { return lanAddress; });
    made->onChange = [this](const DirectMappingStatus& status) { reports.push_back(status); };
    return made;
  }

  // Returns the oldest unanswered call for the action. If there is none it records a failure and
  // returns null.
  std::shared_ptr<ScriptedUPnPTransport::Call> pending(std::string_view action) {
    for (const auto& call : http->calls) {
      if (!call->answered && call->action() == action) return call;
    }
    ADD_FAILURE() << "no pending " << action;
    return nullptr;
  }

  std::vector<DirectMappingStatus> mappedOnce() {
    return {DirectMappingStatus::checking(), DirectMappingStatus::mapped({"11.22.33.44", 52781})};
  }

  // Declared first because the discoverer and the transport are built from it; it is also
  // destroyed after them.
  test::ManualMainQueue queue;
  std::shared_ptr<test::FakeUPnPDiscoverer> discoverer = std::make_shared<test::FakeUPnPDiscoverer>(queue);
  std::shared_ptr<ScriptedUPnPTransport> http = std::make_shared<ScriptedUPnPTransport>(queue);
  std::map<std::string, SimulatedRouter> routers;
  std::string lanAddress = "192.168.1.20";
  std::shared_ptr<UPnPPortMapper> mapper;
  std::vector<DirectMappingStatus> reports;
};

TEST_F(UPnPPortMapperTest, MapsThroughDiscoveryDescriptionAddressAndAddPortMapping) {
  mapper->start(52781);
  // The checking status is reported inside start() itself, before the queue has run anything.
  EXPECT_EQ(reports, std::vector{DirectMappingStatus::checking()});
  queue.runPending();

  EXPECT_EQ(reports, mappedOnce());
  ASSERT_EQ(discoverer->searches.size(), 1u);
  EXPECT_EQ(discoverer->searches[0].localAddress, "192.168.1.20");
  EXPECT_DOUBLE_EQ(discoverer->searches[0].timeout, 2.5);
  EXPECT_EQ(http->actions(), (std::vector<std::string>{"GET", "GetExternalIPAddress", "AddPortMapping"}));
  EXPECT_EQ(http->calls[0]->request.url.text, "http://192.168.1.1:5000/rootDesc.xml");
  // "/ctl/IPConn" from the description has taken on the host and port of the description URL.
  EXPECT_EQ(http->calls[1]->request.url.text, "http://192.168.1.1:5000/ctl/IPConn");
  for (const auto& call : http->calls) {
    EXPECT_DOUBLE_EQ(call->timeout, 3.0);
    EXPECT_EQ(call->maxBytes, 65536);
  }
  EXPECT_NE(http->calls[2]->request.body.find("<NewExternalPort>52781</NewExternalPort>"), std::string::npos);
  EXPECT_NE(http->calls[2]->request.body.find("<NewInternalClient>192.168.1.20</NewInternalClient>"),
            std::string::npos);
}

TEST_F(UPnPPortMapperTest, StartRefusesPortZeroAndUnusableLANAddressesWithoutSearching) {
  // A refused start reports unavailable straight away, with no checking status before it.
  mapper->start(0);
  EXPECT_EQ(reports, std::vector{DirectMappingStatus::unavailable("연결 포트가 유효하지 않습니다.")});

  // Nothing at all, a link-local address, one from the shared carrier range, a public one, and a
  // private one written with a leading zero. None of them can stand for this machine on a home
  // network.
  for (const auto* address : {"", "169.254.1.2", "100.64.0.5", "8.8.8.8", "192.168.01.2"}) {
    reports.clear();
    lanAddress = address;
    mapper->start(52781);
    EXPECT_EQ(reports,
              std::vector{DirectMappingStatus::unavailable("로컬 공유기 네트워크 주소를 찾지 못했습니다.")})
        << address;
  }
  // Running the queue shows that no search was merely put off until later.
  queue.runPending();
  EXPECT_TRUE(discoverer->searches.empty());
  EXPECT_TRUE(http->calls.empty());
}

// Each row: how the routers answer, and the one outcome the owner sees.
TEST_F(UPnPPortMapperTest, OutcomeOfOneRunByRouterBehaviour) {
  struct Row {
    const char* name;
    // Changes the freshly set up fixture before start() is called.
    std::function<void(UPnPPortMapperTest&)> arrange;
    DirectMappingStatus expected;
    std::vector<std::string> actions;
  };
  // Later locations are tried after a router fails, hence two GETs when the second one maps. A WAN
  // address that is not public ends the run before AddPortMapping, so nothing is left on the
  // router.
  const std::vector<Row> rows = {
      {"nothing found",
       [](auto& t) { t.discoverer->locations.clear(); },
       DirectMappingStatus::unavailable(noGatewayText),
       {}},
      {"first router 500, second maps",
       [](auto& t) {
         // Status 500 on the description makes the mapper move on to the location added below.
         t.routers["192.168.1.1"].descriptionStatus = 500;
         t.routers["192.168.1.2"] = {};
         t.discoverer->locations.push_back(url("http://192.168.1.2:5000/desc.xml"));
       },
       DirectMappingStatus::mapped({"11.22.33.44", 52781}),
       {"GET", "GET", "GetExternalIPAddress", "AddPortMapping"}},
      {"first router 500, second location refused by the URL rules",
       [](auto& t) {
         t.routers["192.168.1.1"].descriptionStatus = 500;
         UPnPURL refused = url("http://192.168.1.2:5000/desc.xml");
         // Only the text is changed, host and port stay valid, so the refusal comes from checking
         // the text again. No request goes to this location, and the owner sees the text for the
         // first router's 500, not the one for a refused URL.
         refused.text = "https://192.168.1.2:5000/desc.xml";
         t.discoverer->locations.push_back(refused);
       },
       DirectMappingStatus::unavailable(refusedText),
       {"GET"}},
      {"WAN address in the shared range",
       [](auto& t) { t.routers["192.168.1.1"].wanAddress = "100.64.12.34"; },
       DirectMappingStatus::unavailable(invalidExternalIPText),
       {"GET", "GetExternalIPAddress"}},
      {"WAN address private",
       [](auto& t) { t.routers["192.168.1.1"].wanAddress = "10.99.0.2"; },
       DirectMappingStatus::unavailable(invalidExternalIPText),
       {"GET", "GetExternalIPAddress"}},
      {"mapping refused",
       [](auto& t) { t.routers["192.168.1.1"].addStatus = 500; },
       DirectMappingStatus::unavailable(refusedText),
       {"GET", "GetExternalIPAddress", "AddPortMapping"}},
      {"network failure of the only router",
       [](auto& t) {
         // Replaces the whole responder, so every request times out. The next SetUp() puts the
         // normal one back.
         t.http->responder = [](const UPnPHTTPRequest&) -> std::optional<UPnPHTTPResult> {
           return core::Unexpected{UPnPFailure{UPnPNetworkError{std::make_error_code(std::errc::timed_out)}}};
         };
       },
       DirectMappingStatus::unavailable(noGatewayText),
       {"GET"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The framework has already called SetUp() once; repeating it gives each row, the first
    // included, the same fresh mapper and routers.
    TearDown();
    SetUp();
    reports.clear();
    row.arrange(*this);
    mapper->start(52781);
    queue.runPending();
    EXPECT_EQ(reports, (std::vector{DirectMappingStatus::checking(), row.expected}));
    EXPECT_EQ(http->actions(), row.actions);
    mapper.reset();  // a mapped row deletes its lease here
    // Drops the recorded calls of this row, including any delete that the reset has just sent.
    http->calls.clear();
  }
}

TEST_F(UPnPPortMapperTest, StopDuringARequestCancelsItAndReportsNothingMore) {
  routers["192.168.1.1"].held = {"GetExternalIPAddress"};
  mapper->start(52781);
  queue.runPending();
  // Taken before stop(), while the call is still open, so that its cancelled flag can be checked
  // afterwards.
  auto call = pending("GetExternalIPAddress");
  mapper->stop();
  queue.runPending();

  EXPECT_TRUE(call->cancelled);
  EXPECT_EQ(reports, (std::vector{DirectMappingStatus::checking(), DirectMappingStatus::idle()}));
  // No DeletePortMapping follows, because AddPortMapping was never sent and the router has nothing
  // to remove.
  EXPECT_EQ(http->actions(), (std::vector<std::string>{"GET", "GetExternalIPAddress"}));
}

TEST_F(UPnPPortMapperTest, SuccessThatArrivesAfterStopIsDeletedNotReported) {
  routers["192.168.1.1"].held = {"AddPortMapping"};
  mapper->start(52781);
  queue.runPending();
  // The router accepted the mapping; its answer is on its way to the main thread.
  http->answer(pending("AddPortMapping"), ScriptedUPnPTransport::ok(addAnswer));
  // Stop comes before the queue delivers the answer, so the mapper learns of the new mapping when
  // it is no longer wanted.
  mapper->stop();
  queue.runPending();

  EXPECT_EQ(reports, (std::vector{DirectMappingStatus::checking(), DirectMappingStatus::idle()}));
  EXPECT_EQ(http->actions(),
            (std::vector<std::string>{"GET", "GetExternalIPAddress", "AddPortMapping", "DeletePortMapping"}));
}

TEST_F(UPnPPortMapperTest, CancelledAddPortMappingIsFollowedByADelete) {
  routers["192.168.1.1"].held = {"AddPortMapping"};
  mapper->start(52781);
  queue.runPending();
  // The request is cancelled without an answer. The router may have acted on it all the same, so a
  // delete has to follow.
  mapper->stop();
  queue.runPending();

  EXPECT_EQ(reports, (std::vector{DirectMappingStatus::checking(), DirectMappingStatus::idle()}));
  EXPECT_EQ(http->actions().back(), "DeletePortMapping");
}

TEST_F(UPnPPortMapperTest, SecondStartDropsTheFirstRun) {
  routers["192.168.1.1"].held = {"GetExternalIPAddress"};
  mapper->start(52781);
  queue.runPending();
  auto first = pending("GetExternalIPAddress");
  // Lets the second run pass the step at which the first one is stuck.
  routers["192.168.1.1"].held.clear();
  mapper->start(52781);
  queue.runPending();

  EXPECT_TRUE(first->cancelled);
  // Two checking reports and no idle between them: a restart does not report a stop, and the first
  // run adds nothing more.
  EXPECT_EQ(reports, (std::vector{DirectMappingStatus::checking(), DirectMappingStatus::checking(),
                                  DirectMappingStatus::mapped({"11.22.33.44", 52781})}));
}

TEST_F(UPnPPortMapperTest, RenewsEveryIntervalAndStopsRenewingAfterARefusal) {
  mapper->start(52781);
  queue.runPending();
  http->calls.clear();

  // One second short of the interval. Renewal falls due at 2400 s, two thirds of the 3600 s lease,
  // which leaves 1200 s before the router would drop the mapping.
  queue.advanceSeconds(2399);
  EXPECT_TRUE(http->calls.empty());
  queue.advanceSeconds(1);
  // A renewal uses the service already found: no new search and no second GET, but the external
  // address is asked for again.
  EXPECT_EQ(http->actions(), (std::vector<std::string>{"GetExternalIPAddress", "AddPortMapping"}));
  EXPECT_NE(http->calls[1]->request.body.find("<NewLeaseDuration>3600</NewLeaseDuration>"),
            std::string::npos);
  EXPECT_EQ(reports.back(), DirectMappingStatus::mapped({"11.22.33.44", 52781}));
  // Checking, mapped, mapped: a renewal that changes nothing is still reported.
  EXPECT_EQ(reports.size(), 3u);

  // A new public address reaches the owner at the next renewal.
  routers["192.168.1.1"].wanAddress = "11.22.33.45";
  queue.advanceSeconds(2400);
  EXPECT_EQ(reports.back(), DirectMappingStatus::mapped({"11.22.33.45", 52781}));

  routers["192.168.1.1"].addStatus = 500;
  http->calls.clear();
  queue.advanceSeconds(2400);
  EXPECT_EQ(reports.back(), DirectMappingStatus::unavailable(refusedText));
  const auto count = http->calls.size();
  // Three more intervals without a request show that the refusal ended the renewals.
  queue.advanceSeconds(3 * 2400);
  EXPECT_EQ(http->calls.size(), count);
  // No lease is held any more: stop deletes nothing.
  mapper->stop();
  queue.runPending();
  EXPECT_EQ(http->calls.size(), count);
}

TEST_F(UPnPPortMapperTest, StopDeletesTheLeaseOnceAndASecondStopSendsNothing) {
  mapper->start(52781);
  queue.runPending();
  http->calls.clear();

  mapper->stop();
  queue.runPending();
  ASSERT_EQ(http->actions(), std::vector<std::string>{"DeletePortMapping"});
  // The delete has a shorter timeout than the 3 s of the mapping requests.
  EXPECT_DOUBLE_EQ(http->calls[0]->timeout, 2.0);
  EXPECT_NE(http->calls[0]->request.body.find("<NewExternalPort>52781</NewExternalPort>"), std::string::npos);

  mapper->stop();
  queue.runPending();
  EXPECT_EQ(http->calls.size(), 1u);
  // The second stop() sends nothing but still reports idle.
  EXPECT_EQ(reports,
            (std::vector{DirectMappingStatus::checking(), DirectMappingStatus::mapped({"11.22.33.44", 52781}),
                         DirectMappingStatus::idle(), DirectMappingStatus::idle()}));
  // A renewal would have been due by now, so the timer ended with the stop.
  queue.advanceSeconds(2400);
  EXPECT_EQ(http->calls.size(), 1u);
}

// The end of the application waits while the delete is at the router: the
// mapper says it is releasing until the router answered or the request ended.
TEST_F(UPnPPortMapperTest, IsReleasingUntilTheRouterAnsweredTheDelete) {
  routers["192.168.1.1"].held = {"DeletePortMapping"};
  mapper->start(52781);
  queue.runPending();
  // Holding a lease does not count as releasing; that begins with the delete.
  EXPECT_FALSE(mapper->isReleasing());
  mapper->stop();
  queue.runPending();
  EXPECT_TRUE(mapper->isReleasing());
  http->answer(pending("DeletePortMapping"), ScriptedUPnPTransport::ok(""));
  queue.runPending();
  EXPECT_FALSE(mapper->isReleasing());
}

// A renewal racing a stop must not re-create the mapping after stop deleted it.
TEST_F(UPnPPortMapperTest, RenewalInFlightAtStopNeverLeavesAMappingBehind) {
  struct Row {
    const char* heldAction;
    // Whether the held call gets its answer just before stop() or is left open for stop() to
    // cancel.
    bool routerAnswersAnyway;
    std::vector<std::string> expected;
  };
  // Two deletes in the AddPortMapping rows: one for the lease that was held at stop(), one for the
  // renewal that may have created the mapping again after the first delete.
  const std::vector<Row> rows = {
      // Stopped between the two calls: the AddPortMapping is never sent.
      {"GetExternalIPAddress", false, {"GetExternalIPAddress", "DeletePortMapping"}},
      {"GetExternalIPAddress", true, {"GetExternalIPAddress", "DeletePortMapping"}},
      // Stopped while the AddPortMapping was at the router: deleted again after it.
      {"AddPortMapping",
       false,
       {"GetExternalIPAddress", "AddPortMapping", "DeletePortMapping", "DeletePortMapping"}},
      {"AddPortMapping",
       true,
       {"GetExternalIPAddress", "AddPortMapping", "DeletePortMapping", "DeletePortMapping"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.heldAction) + (row.routerAnswersAnyway ? ", answered" : ", cancelled"));
    TearDown();
    SetUp();
    reports.clear();
    mapper->start(52781);
    queue.runPending();
    http->calls.clear();
    // Set after the first mapping has succeeded, so that only the renewal gets stuck.
    routers["192.168.1.1"].held = {row.heldAction};
    queue.advanceSeconds(2400);
    auto call = pending(row.heldAction);
    if (row.routerAnswersAnyway) {
      // heldAction is a C string; the std::string makes this a comparison of text, not of
      // pointers.
      http->answer(call, row.heldAction == std::string("AddPortMapping")
                             ? ScriptedUPnPTransport::ok(addAnswer)
                             : ScriptedUPnPTransport::ok(externalIPAnswer("11.22.33.44")));
    }
    mapper->stop();
    queue.runPending();

    EXPECT_EQ(http->actions(), row.expected);
    EXPECT_EQ(reports.back(), DirectMappingStatus::idle());
    // Checking, mapped, idle: the interrupted renewal reports nothing, whether it was answered or
    // not.
    EXPECT_EQ(reports.size(), 3u);
    mapper.reset();
  }
}

TEST_F(UPnPPortMapperTest, DiscardingAMapperWithALeaseDeletesItSilently) {
  mapper->start(52781);
  queue.runPending();
  http->calls.clear();
  const auto before = reports.size();

  // The queue runs after the fixture has let go of the mapper, and the delete must still reach the
  // transport. The owner gets no report, unlike with stop().
  mapper.reset();
  queue.runPending();
  EXPECT_EQ(http->actions(), std::vector<std::string>{"DeletePortMapping"});
  EXPECT_EQ(reports.size(), before);
}

TEST_F(UPnPPortMapperTest, RenewalFailureOfTheNetworkGivesTheGenericText) {
  mapper->start(52781);
  queue.runPending();
  // Swapped in after the first mapping, so the timeout hits a renewal. The same timeout in a first
  // run gives the text for no gateway found instead.
  http->responder = [](const UPnPHTTPRequest&) -> std::optional<UPnPHTTPResult> {
    return core::Unexpected{UPnPFailure{UPnPNetworkError{std::make_error_code(std::errc::timed_out)}}};
  };
  queue.advanceSeconds(2400);
  EXPECT_EQ(reports.back(),
            DirectMappingStatus::unavailable("공유기 자동 포트 매핑(UPnP)을 사용할 수 없습니다."));
}

}  // namespace
}  // namespace kestrune
