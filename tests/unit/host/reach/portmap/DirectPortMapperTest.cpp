#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/reach/portmap/DirectPortMapper.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

namespace kestrune {
namespace {

// The system requests as the test sees them: which exist, and a way to answer
// through one of them.
struct RequestLog {
  // An entry outlives its request, so a test can still see that the request ended, or answer
  // through its handler afterwards.
  struct Entry {
    std::uint16_t port = 0;
    NATPortMappingRequest::ReplyHandler handler;
    // Not owned: the mapper holds the request, and once alive is false this pointer serves only as
    // an identity.
    const NATPortMappingRequest* request = nullptr;
    bool alive = true;
  };
  std::vector<Entry> entries;
  // Any value but 0 makes the factory refuse with that code before it adds an entry.
  int failWith = 0;

  void reply(std::size_t index, const NATMappingReply& reply) {
    auto& entry = entries.at(index);
    entry.handler(entry.request, reply);
  }
};

// Its lifetime is what the tests observe: the destructor marks the entry dead, and the shared log
// stays valid for as long as a request exists.
class LoggedRequest final : public NATPortMappingRequest {
 public:
  LoggedRequest(std::shared_ptr<RequestLog> log, std::size_t index) : log_(std::move(log)), index_(index) {}
  ~LoggedRequest() override { log_->entries[index_].alive = false; }

 private:
  std::shared_ptr<RequestLog> log_;
  // An index rather than a pointer to the entry, because a later push_back may move the entries.
  std::size_t index_;
};

// The defaults form a reply the mapper accepts, so a test that changes one field shows that this
// field alone causes the refusal.
NATMappingReply granted(std::uint16_t port, std::array<std::uint8_t, 4> address = {11, 22, 33, 44},
                        std::uint16_t external = 45000) {
  NATMappingReply reply;
  reply.externalAddress = address;
  reply.internalPort = port;
  reply.externalPort = external;
  reply.lifetimeSeconds = 7200;
  return reply;
}

class DirectPortMapperTest : public ::testing::Test {
 protected:
  test::ManualMainQueue queue;
  std::shared_ptr<RequestLog> log = std::make_shared<RequestLog>();
  std::shared_ptr<test::FakePortMapper> fallback = std::make_shared<test::FakePortMapper>();
  // Built by make(), which uses queue, log and fallback, so those must be declared above it. The
  // reports vector is constructed after the mapper and destroyed before it, so the mapper must not
  // report during its own construction or destruction.
  std::shared_ptr<DirectPortMapper> mapper = make(4.0);
  std::vector<DirectMappingStatus> reports;

  std::shared_ptr<DirectPortMapper> make(double timeout) {
    auto made = DirectPortMapper::make(
        queue,
        [log = log](std::uint16_t port, NATPortMappingRequest::ReplyHandler handler)
            -> core::Expected<std::unique_ptr<NATPortMappingRequest>, int> {
          if (log->failWith != 0) return core::Unexpected{log->failWith};
          // The size is read before the push below, so it is the index the new entry will get.
          auto request = std::make_unique<LoggedRequest>(log, log->entries.size());
          log->entries.push_back({port, std::move(handler), request.get(), true});
          return std::unique_ptr<NATPortMappingRequest>(std::move(request));
        },
        fallback, timeout);
    made->onChange = [this](const DirectMappingStatus& status) { reports.push_back(status); };
    return made;
  }
};

TEST_F(DirectPortMapperTest, AcceptedReplyIsMappedAndKeptWithoutTimeout) {
  mapper->start(40123);
  ASSERT_EQ(log->entries.size(), 1u);
  EXPECT_EQ(log->entries[0].port, 40123);
  log->reply(0, granted(40123));
  EXPECT_EQ(reports, (std::vector{DirectMappingStatus::checking(),
                                  DirectMappingStatus::mapped({"11.22.33.44", 45000})}));
  // Well past the 4 second timeout, which the accepted reply must have ended.
  queue.advanceSeconds(30);
  EXPECT_EQ(reports.size(), 2u);
  EXPECT_TRUE(log->entries[0].alive) << "the request keeps the mapping";
  EXPECT_TRUE(fallback->starts.empty());
  // A later error for the same request hands over to the fallback.
  log->reply(0, NATMappingReply::failure(NATMappingReply::noRouterError));
  EXPECT_FALSE(log->entries[0].alive);
  EXPECT_EQ(fallback->starts, std::vector<std::uint16_t>{40123});
  mapper->stop();
  EXPECT_EQ(reports.back(), DirectMappingStatus::idle());
  EXPECT_EQ(fallback->stops, 1);
}

TEST_F(DirectPortMapperTest, UnusableRepliesHandOverWithTheSystemText) {
  struct Case {
    const char* name;
    NATMappingReply reply;
  };
  auto udp = granted(40123);
  udp.protocol = 0x10;
  auto otherPort = granted(40124);
  auto noLifetime = granted(40123);
  noLifetime.lifetimeSeconds = 0;
  const std::vector<Case> cases{
      {"udp", udp},
      {"other internal port", otherPort},
      {"lifetime 0", noLifetime},
      {"external port 0", granted(40123, {11, 22, 33, 44}, 0)},
      {"private", granted(40123, {10, 1, 2, 3})},
      {"shared space", granted(40123, {100, 64, 0, 1})},
      {"unspecified", granted(40123, {0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    reports.clear();
    fallback->starts.clear();
    mapper->start(40123);
    // The same mapper is started again for each case, so the newest request is the last entry.
    const auto index = log->entries.size() - 1;
    log->reply(index, c.reply);
    EXPECT_FALSE(log->entries[index].alive) << c.name;
    ASSERT_EQ(fallback->starts, std::vector<std::uint16_t>{40123}) << c.name;
    fallback->report(DirectMappingStatus::unavailable(""));
    EXPECT_EQ(reports.back(),
              DirectMappingStatus::unavailable(std::string(DirectPortMapper::unusableMappingText)))
        << c.name;
  }
}

TEST_F(DirectPortMapperTest, FailuresAndTimeoutHandOverWithTheirTexts) {
  // The factory refuses inside start(), so the fallback is running before start() returns, without
  // a turn of the queue.
  log->failWith = NATMappingReply::noRouterError;
  mapper->start(40123);
  EXPECT_EQ(fallback->starts.size(), 1u);
  fallback->report(DirectMappingStatus::unavailable(""));
  EXPECT_EQ(reports.back(), DirectMappingStatus::unavailable("사용 가능한 공유기를 찾지 못했습니다."));

  log->failWith = 0;
  mapper->start(40123);
  // The clock counts from the second start(): at 3.99 the fallback still has only its first start,
  // and the next 0.01 reaches the limit of 4.0.
  queue.advanceSeconds(3.99);
  EXPECT_EQ(fallback->starts.size(), 1u);
  queue.advanceSeconds(0.01);
  EXPECT_EQ(fallback->starts.size(), 2u);
  EXPECT_FALSE(log->entries.back().alive);
  fallback->report(DirectMappingStatus::unavailable(""));
  EXPECT_EQ(reports.back(),
            DirectMappingStatus::unavailable(std::string(DirectPortMapper::natPMPTimeoutText)));
  // The fallback's own reports pass; idle does not; a text of its own wins.
  fallback->report(DirectMappingStatus::checking());
  EXPECT_EQ(reports.back(), DirectMappingStatus::checking());
  fallback->report(DirectMappingStatus::idle());
  EXPECT_EQ(reports.back(), DirectMappingStatus::checking());
  fallback->report(DirectMappingStatus::unavailable("UPnP"));
  EXPECT_EQ(reports.back(), DirectMappingStatus::unavailable("UPnP"));
  fallback->report(DirectMappingStatus::mapped({"11.22.33.45", 40123}));
  EXPECT_EQ(reports.back(), DirectMappingStatus::mapped({"11.22.33.45", 40123}));

  EXPECT_EQ(DirectPortMapper::natMappingErrorMessage(-65537), "자동 포트 매핑에 실패했습니다 (-65537).");
  EXPECT_EQ(DirectPortMapper::natMappingErrorMessage(NATMappingReply::mappingDisabledError),
            "공유기에서 자동 포트 매핑이 꺼져 있습니다.");
  // Values are held between 0.5 and 12 seconds. NaN needs its own check, since comparisons with it
  // are false and std::clamp would return it unchanged.
  EXPECT_EQ(DirectPortMapper::clampedTimeout(0.1), 0.5);
  EXPECT_EQ(DirectPortMapper::clampedTimeout(30), 12);
  EXPECT_EQ(DirectPortMapper::clampedTimeout(std::nan("")), 0.5);
}

TEST_F(DirectPortMapperTest, StaleRepliesAndReportsAreDropped) {
  mapper->start(40123);
  // A copy, since the next start() adds an entry and may move the vector's storage, and the
  // handler is called after its request has ended.
  auto first = log->entries[0];
  mapper->start(40124);
  EXPECT_FALSE(log->entries[0].alive);
  EXPECT_EQ(reports, (std::vector{DirectMappingStatus::checking(), DirectMappingStatus::checking()}));
  first.handler(first.request, granted(40123));
  EXPECT_EQ(reports.size(), 2u);
  // Port 0 ends the running request silently and reports only the port text.
  mapper->start(0);
  EXPECT_FALSE(log->entries[1].alive);
  EXPECT_EQ(reports.back(), DirectMappingStatus::unavailable(std::string(DirectPortMapper::invalidPortText)));
  // Still two entries: port 0 is turned down before a request is made.
  EXPECT_EQ(log->entries.size(), 2u);
  EXPECT_TRUE(fallback->starts.empty());
  // A fallback report after a stop is dropped.
  log->failWith = NATMappingReply::timeoutError;
  mapper->start(40123);
  // Copied before stop(), so the late report reaches the mapper's handler whatever stop() does to
  // the fallback's own.
  auto fallbackHandler = fallback->onChange;
  mapper->stop();
  const auto count = reports.size();
  fallbackHandler(DirectMappingStatus::mapped({"11.22.33.45", 40123}));
  EXPECT_EQ(reports.size(), count);
  // Stop reports idle even when nothing runs.
  mapper->stop();
  EXPECT_EQ(reports.back(), DirectMappingStatus::idle());
}

TEST_F(DirectPortMapperTest, DestructionEndsTheRequestSilently) {
  mapper->start(40123);
  log->reply(0, granted(40123));
  // Counted after the mapped report: unlike stop(), destruction must not add an idle one.
  const auto count = reports.size();
  mapper.reset();
  EXPECT_FALSE(log->entries[0].alive);
  EXPECT_EQ(reports.size(), count);
}

}  // namespace
}  // namespace kestrune
