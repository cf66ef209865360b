#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/CombinedSleepInhibitor.hpp"
#include "platform/FallbackSleepInhibitor.hpp"

namespace kestrune {
namespace {

// One way of inhibiting, granting or refusing, with a shared log of what was
// taken and given back.
class Part final : public SleepInhibiting {
 public:
  Part(std::string name, bool grants, std::vector<std::string>& log)
      : name_(std::move(name)), grants_(grants), log_(log) {}
  // The request is logged before the grant is checked, so refused attempts show up in the log too.
  std::unique_ptr<Token> begin(const std::string& reason) override {
    log_.push_back("ask " + name_ + ": " + reason);
    if (!grants_) return nullptr;
    return std::make_unique<Held>(name_, log_);
  }

 private:
  // The token keeps a reference to the log and writes to it on destruction, so the log must
  // outlive it.
  struct Held final : Token {
    Held(std::string name, std::vector<std::string>& log) : name(std::move(name)), log(log) {}
    ~Held() override { log.push_back("release " + name); }
    std::string name;
    std::vector<std::string>& log;
  };
  std::string name_;
  bool grants_;
  std::vector<std::string>& log_;
};

TEST(SleepInhibitorComposition, KeepAwakeHoldsIdleAndTheFirstScreenSaverWayThatGrantsReleasingEachOnce) {
  struct Case {
    const char* name;
    bool logind;
    bool service;
    bool x11;
    std::vector<std::string> expected;
  };
  // When the service grants, x11 is never asked. Releases come in the reverse order of the grants.
  const Case cases[] = {
      {"desktop with a screen-saver service",
       true,
       true,
       true,
       {"ask logind: r", "ask service: r", "release service", "release logind"}},
      {"no service: the X server's own",
       true,
       false,
       true,
       {"ask logind: r", "ask service: r", "ask x11: r", "release x11", "release logind"}},
      {"no logind", false, true, true, {"ask logind: r", "ask service: r", "release service"}},
      {"nothing grants", false, false, false, {"ask logind: r", "ask service: r", "ask x11: r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    auto screen = std::make_shared<FallbackSleepInhibitor>(std::vector<std::shared_ptr<SleepInhibiting>>{
        std::make_shared<Part>("service", c.service, log), std::make_shared<Part>("x11", c.x11, log)});
    CombinedSleepInhibitor keepAwake({std::make_shared<Part>("logind", c.logind, log), screen});
    auto token = keepAwake.begin("r");
    // One granting part is enough for a token.
    EXPECT_EQ(token != nullptr, c.logind || c.service || c.x11);
    // Releasing comes before the comparison because the expected logs include the release lines.
    token.reset();
    EXPECT_EQ(log, c.expected);
  }
}

}  // namespace
}  // namespace kestrune
