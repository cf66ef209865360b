/*
 * Pins down the SSDP gateway search piece by piece: the datagram sent out, the limits on the
 * waiting time, the rules by which an answer's LOCATION line becomes a URL, and the handling of
 * repeated answers and failing reads. Most tests feed strings straight to static helpers or to
 * small state holders and need no network. SearchWithoutAnswersLastsTheWholeTimeout is the
 * exception: it runs a real discoverer on an I/O runtime, pumps the result queue itself and
 * therefore takes real time.
 */
#include <cmath>

#include <thread>

#include <gtest/gtest.h>

#include "core/runtime/IoRuntime.hpp"
#include "host/reach/portmap/UPnPSSDPDiscoverer.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

namespace kestrune {
namespace {

TEST(UPnPSSDPDiscovererTest, SearchDatagramsByteForByte) {
  // The request is HTTP header text, so every line ends in CR LF and the empty line at the end
  // closes the header.
  EXPECT_EQ(UPnPSSDPDiscoverer::ssdpSearchMessage(UPnPSSDPDiscoverer::searchTargetIGD2),
            "M-SEARCH * HTTP/1.1\r\n"
            "HOST: 239.255.255.250:1900\r\n"
            "MAN: \"ssdp:discover\"\r\n"
            "MX: 2\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:2\r\n"
            "\r\n");
  for (const auto target : {UPnPSSDPDiscoverer::searchTargetIGD2, UPnPSSDPDiscoverer::searchTargetIGD1}) {
    EXPECT_EQ(UPnPSSDPDiscoverer::ssdpSearchMessage(target).size(), 137u);
  }
  EXPECT_EQ(UPnPSSDPDiscoverer::ssdpSearchMessage(UPnPSSDPDiscoverer::searchTargetIGD1).substr(78),
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
}

TEST(UPnPSSDPDiscovererTest, TimeoutIsClamped) {
  EXPECT_DOUBLE_EQ(UPnPSSDPDiscoverer::clampedTimeout(10), 3.0);
  EXPECT_DOUBLE_EQ(UPnPSSDPDiscoverer::clampedTimeout(0), 0.25);
  EXPECT_DOUBLE_EQ(UPnPSSDPDiscoverer::clampedTimeout(2.5), 2.5);
  // NaN compares false with both limits, so an ordinary clamp would pass it through; here it has
  // to come out as the lower limit.
  EXPECT_DOUBLE_EQ(UPnPSSDPDiscoverer::clampedTimeout(std::nan("")), 0.25);
}

TEST(UPnPSSDPDiscovererTest, LocationLine) {
  struct Row {
    std::string name;
    std::string reply;
    // The expected URL text, or nullopt when the reply must yield no URL at all.
    std::optional<std::string> location;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: x\r\n";
  // The header name matches in any letter case, with CR, LF or both as line ends and with blanks
  // before the name, but the colon must follow the name directly. The first LOCATION line settles
  // the result: when its URL is refused, a later good one is not tried. The overlong row has 19 +
  // 500 = 519 characters, above the 512 that a URL may have.
  const std::vector<Row> rows = {
      {"CR LF", head + "LOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n",
       "http://192.168.1.1:5000/rootDesc.xml"},
      {"LF only", "HTTP/1.1 200 OK\nLocation:http://192.168.1.1/d\n\n", "http://192.168.1.1/d"},
      {"CR only", "HTTP/1.1 200 OK\rlocation:   http://192.168.1.1/d  \r", "http://192.168.1.1/d"},
      {"indented line", head + " \tLoCaTiOn: http://192.168.1.1/d\r\n", "http://192.168.1.1/d"},
      {"space before the colon", head + "LOCATION : http://192.168.1.1/d\r\n", std::nullopt},
      {"first location decides",
       head + "LOCATION: https://192.168.1.1/d\r\nLOCATION: http://192.168.1.1/d\r\n", std::nullopt},
      {"host name", head + "LOCATION: http://router/d\r\n", std::nullopt},
      {"user", head + "LOCATION: http://u@192.168.1.1/d\r\n", std::nullopt},
      {"fragment", head + "LOCATION: http://192.168.1.1/d#f\r\n", std::nullopt},
      {"dot dot", head + "LOCATION: http://192.168.1.1/a/../d\r\n", std::nullopt},
      {"space inside", head + "LOCATION: http://192.168.1.1/a d\r\n", std::nullopt},
      {"too long", head + "LOCATION: http://192.168.1.1/" + std::string(500, 'a') + "\r\n", std::nullopt},
      {"none", head + "\r\n", std::nullopt},
      {"bare name", "location:", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto url = UPnPSSDPDiscoverer::ssdpLocationURL(row.reply);
    EXPECT_EQ(url ? std::optional(url->text) : std::nullopt, row.location) << row.name;
  }
}

// An answer counts only when the host in its URL equals the address it was sent from and that
// address is private. The last three rows name their own sender and still fail, because shared,
// link-local and public addresses are not accepted.
TEST(UPnPSSDPDiscovererTest, ReplyMustComeFromThePrivateAddressItNames) {
  const auto reply = [](std::string_view location) {
    return "HTTP/1.1 200 OK\r\nLOCATION: " + std::string(location) + "\r\n\r\n";
  };
  struct Row {
    std::string sender;
    std::string location;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"192.168.1.1", "http://192.168.1.1:5000/d", true},    {"10.1.2.3", "http://10.1.2.3/d", true},
      {"192.168.1.1", "http://192.168.1.254:5000/d", false}, {"100.64.0.1", "http://100.64.0.1/d", false},
      {"169.254.1.1", "http://169.254.1.1/d", false},        {"8.8.8.8", "http://8.8.8.8/d", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(UPnPSSDPDiscoverer::locationFromReply(row.sender, reply(row.location)).has_value(),
              row.accepted)
        << row.sender << " " << row.location;
  }
  // Only the first 4096 bytes of an answer are read; invalid UTF-8 is replaced.
  const std::string early = reply("http://192.168.1.1/d");
  // The answer itself is 51 bytes long, so its LOCATION line lies well inside the part that is
  // read and the padding behind it does no harm.
  EXPECT_TRUE(UPnPSSDPDiscoverer::locationFromReply("192.168.1.1", early + std::string(5000, 'x')));
  // The answer starts at byte 4092, so only its first four bytes fall within the limit and the
  // LOCATION line is cut off.
  const std::string late = std::string(4090, 'x') + "\r\n" + reply("http://192.168.1.1/d");
  EXPECT_FALSE(UPnPSSDPDiscoverer::locationFromReply("192.168.1.1", late));
  EXPECT_TRUE(UPnPSSDPDiscoverer::locationFromReply("192.168.1.1", "\xFF\xFE\r\n" + early));
}

// The result of add says whether the collection is full, not whether this answer was stored:
// duplicates and refused answers return false as well, and once eight locations are held it stays
// true.
TEST(UPnPSSDPDiscovererTest, RepliesAreDistinctInArrivalOrderAndEndAtTheEighth) {
  const auto reply = [](int host) {
    return "HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1." + std::to_string(host) + ":5000/d\r\n\r\n";
  };
  UPnPSSDPDiscoverer::Replies replies;
  // The same gateway answering both searches and the repeat counts once.
  EXPECT_FALSE(replies.add("192.168.1.1", reply(1)));
  EXPECT_FALSE(replies.add("192.168.1.1", reply(1)));
  EXPECT_FALSE(replies.add("192.168.1.9", reply(1)));  // names another host
  // Hosts 2 to 7 bring the count to seven, one short of the limit.
  for (int host = 2; host <= 7; ++host)
    EXPECT_FALSE(replies.add("192.168.1." + std::to_string(host), reply(host)));
  EXPECT_TRUE(replies.add("192.168.1.8", reply(8)));
  EXPECT_TRUE(replies.add("192.168.1.10", reply(10)));  // a ninth gateway is not taken

  const auto locations = replies.take();
  ASSERT_EQ(locations.size(), 8u);
  for (int host = 1; host <= 8; ++host) {
    // Host n was the nth distinct gateway to arrive, so it must stand at index n - 1.
    EXPECT_EQ(locations[host - 1].text, "http://192.168.1." + std::to_string(host) + ":5000/d");
  }
}

// Nobody answers on loopback: the search ends empty at its clamped deadline.
TEST(UPnPSSDPDiscovererTest, SearchWithoutAnswersLastsTheWholeTimeout) {
  core::IoRuntime runtime(1);
  test::ManualMainQueue queue;
  UPnPSSDPDiscoverer discoverer(runtime.context(), queue);
  std::optional<std::vector<UPnPURL>> found;
  const auto start = std::chrono::steady_clock::now();
  // The timeout of 0 is raised to 0.25 seconds, which is where the lower bound of 250 ms below
  // comes from. The callback writes to a local variable by reference, so the test has to stay in
  // this scope until the search is over.
  discoverer.discoverLocations("127.0.0.1", 0.0, [&](std::vector<UPnPURL> locations) { found = locations; });
  // The queue has to be pumped here for the result to arrive. The limit of three seconds turns a
  // search that never reports into a failed assertion instead of a hanging test.
  while (!found && std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
    queue.runPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  EXPECT_GE(elapsed, std::chrono::milliseconds(250));
  // The upper bound leaves room for a slow machine but still shows that the search did not run for
  // the maximum of three seconds.
  EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
  runtime.shutdown();
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

TEST(UPnPSSDPDiscovererTest, FailedReadsPauseLongerEachTimeAndEndTheSearchWhenTheyPersist) {
  using std::chrono::milliseconds;
  UPnPSSDPDiscoverer::ReceiveErrors errors;
  // Four pauses that double, then the fifth failure in a row ends the search:
  // at most 150 ms of a failing socket, not a spin until the deadline.
  EXPECT_EQ(errors.pauseAfterFailure(), milliseconds(10));
  EXPECT_EQ(errors.pauseAfterFailure(), milliseconds(20));
  EXPECT_EQ(errors.pauseAfterFailure(), milliseconds(40));
  EXPECT_EQ(errors.pauseAfterFailure(), milliseconds(80));
  EXPECT_EQ(errors.pauseAfterFailure(), std::nullopt);
  // A datagram read in between starts the count over.
  UPnPSSDPDiscoverer::ReceiveErrors interrupted;
  // Forty failures in total, far more than the five that end a search, but never more than two in
  // a row. Each clear must bring back both the first pause and the full number of attempts.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(interrupted.pauseAfterFailure(), milliseconds(10)) << i;
    ASSERT_EQ(interrupted.pauseAfterFailure(), milliseconds(20)) << i;
    interrupted.clear();
  }
}

}  // namespace
}  // namespace kestrune
