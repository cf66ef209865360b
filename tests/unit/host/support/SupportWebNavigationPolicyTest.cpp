/*
 * Checks the two decisions taken for the support page: which addresses it may go to, and how the
 * end of a load is read. Addresses are judged against the page's own host, the support host and
 * the challenge host given to the constructor, while responses and load endings go through static
 * methods that need no policy object.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/support/SupportWebNavigationPolicy.hpp"

namespace kestrune {
namespace {

using Policy = SupportWebNavigationPolicy;
using Result = Policy::LoadResult;

TEST(SupportWebNavigationPolicyTest, AllowedHostTable) {
  // The mixed-case support host must still match the lower-case address in the table, so
  // configured hosts are compared without regard to case.
  const Policy policy(std::string("page.example.org"), "Support.Example.com", "challenges.example.net");
  struct Case {
    const char* url;
    bool allowed;
  };
  // The support host must match whole, so help.support.example.com is refused, while the challenge
  // host also admits names below it. The dot decides there: a.b.challenges.example.net passes,
  // evilchallenges.example.net does not. Port, path and user part play no role.
  const std::vector<Case> cases = {
      {"https://page.example.org/contact?app=x", true},
      {"https://page.example.org:8443/elsewhere", true},
      {"https://PAGE.example.org/", true},
      {"HTTPS://page.example.org/", true},
      {"https://user:pw@page.example.org/", true},
      {"https://support.example.com/contact", true},
      {"https://challenges.example.net/turnstile", true},
      {"https://a.b.challenges.example.net/x", true},
      {"https://evilchallenges.example.net/", false},
      {"https://challenges.example.net.evil.com/", false},
      {"https://help.support.example.com/", false},
      {"http://support.example.com/contact", false},
      {"http://page.example.org/", false},
      {"about:blank", true},
      {"ABOUT:SRCDOC", true},
      {"about:blank#top", false},
      {"about:config", false},
      {"data:text/html,<p>hi</p>", false},
      {"blob:https://page.example.org/1234", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"wss://page.example.org/", false},
      {"https:///contact", false},
      {"https://other.example.com/", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(policy.isAllowed(c.url), c.allowed) << c.url;

  // Without a host of its own the page still reaches the configured hosts only.
  const Policy bare(std::nullopt, "support.example.com", "challenges.example.net");
  EXPECT_FALSE(bare.isAllowed("https://page.example.org/"));
  EXPECT_TRUE(bare.isAllowed("https://support.example.com/"));
}

TEST(SupportWebNavigationPolicyTest, ResponsesAndLoadEndings) {
  // The status counts only when the first argument is true: 500 is failing with it and not without
  // it.
  EXPECT_TRUE(Policy::isFailingResponse(true, 500));
  EXPECT_TRUE(Policy::isFailingResponse(true, 503));
  EXPECT_FALSE(Policy::isFailingResponse(true, 404));
  EXPECT_FALSE(Policy::isFailingResponse(true, 200));
  EXPECT_FALSE(Policy::isFailingResponse(false, 500));

  struct Case {
    const char* name;
    Result result;
    Policy::LoadOutcome expected;
  };
  using E = Result::Ending;
  using D = Result::Domain;
  // A 404 arrives as a failed load yet counts as shown, in line with isFailingResponse. The
  // aborted code is ignored under the internal domain but is a failure under dns, so domain and
  // code must be compared together.
  const std::vector<Case> cases = {
      {"finished", {E::finished, D::none, 0}, Policy::LoadOutcome::shown},
      {"stopped", {E::stopped, D::none, 0}, Policy::LoadOutcome::ignored},
      {"404 page is shown", {E::failed, D::http, 404}, Policy::LoadOutcome::shown},
      {"503 ends the page", {E::failed, D::http, 503}, Policy::LoadOutcome::failure},
      {"500 ends the page", {E::failed, D::http, 500}, Policy::LoadOutcome::failure},
      {"aborted load", {E::failed, D::internal, Policy::abortedCode}, Policy::LoadOutcome::ignored},
      {"aborted code of another domain",
       {E::failed, D::dns, Policy::abortedCode},
       Policy::LoadOutcome::failure},
      {"refused connection", {E::failed, D::connection, -102}, Policy::LoadOutcome::failure},
      {"bad certificate", {E::failed, D::certificate, -202}, Policy::LoadOutcome::failure},
      {"unknown host", {E::failed, D::dns, -105}, Policy::LoadOutcome::failure},
  };
  for (const auto& c : cases) EXPECT_EQ(Policy::classify(c.result), c.expected) << c.name;
}

}  // namespace
}  // namespace kestrune
