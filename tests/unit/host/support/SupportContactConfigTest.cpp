/*
 * Pins the address that SupportContactConfig builds for the support page, and the values derived
 * from the same fields. Cases start from one shared config, change a field or two and compare the
 * whole string, so an item that moves, vanishes or loses its escaping shows up. The system name is
 * passed in as fixed text, which keeps results independent of the machine running the tests. The
 * remaining tests cover the locale, the allowed host and the shortening of a kernel release.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/support/SupportContactConfig.hpp"

namespace kestrune {
namespace {

// Leaves osName and deviceModel unset, which is why the expected addresses fall back to the passed
// system text and to PC.
SupportContactConfig config() {
  SupportContactConfig c;
  c.appId = "kestrune";
  c.appVersion = "1.4.2";
  c.lang = "ko-KR";
  c.baseURL = "https://support.example.com/contact";
  return c;
}

constexpr const char* system = "Linux 6.1.0";

TEST(SupportContactConfigTest, PageURLCarriesItsItemsInFixedOrder) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(SupportContactConfig&);
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"everything", [](SupportContactConfig&) {},
       "https://support.example.com/contact?app=kestrune&ver=1.4.2&os=Linux%206.1.0&device=PC&lang=ko-KR"},
      {"given os and device, escaped",
       [](SupportContactConfig& c) {
         c.osName = "Debian 12 & more";
         c.deviceModel = "Think=Pad";
       },
       "https://support.example.com/"
       "contact?app=kestrune&ver=1.4.2&os=Debian%2012%20%26%20more&device=Think%3DPad&"
       "lang=ko-KR"},
      {"empty version and empty app id",
       [](SupportContactConfig& c) {
         // Both are empty, yet they end differently: ver drops out, while app stays as a bare
         // "app=".
         c.appVersion = "";
         c.appId = "";
       },
       "https://support.example.com/contact?app=&os=Linux%206.1.0&device=PC&lang=ko-KR"},
      {"no version", [](SupportContactConfig& c) { c.appVersion.reset(); },
       "https://support.example.com/contact?app=kestrune&os=Linux%206.1.0&device=PC&lang=ko-KR"},
      {"empty os and device leave their items out",
       [](SupportContactConfig& c) {
         // Empty is not the same as unset: unset falls back to the system text and PC, an empty
         // string removes the item.
         c.osName = "";
         c.deviceModel = "";
       },
       "https://support.example.com/contact?app=kestrune&ver=1.4.2&lang=ko-KR"},
      {"lang trimmed, kept as written", [](SupportContactConfig& c) { c.lang = " KO_kr\n"; },
       "https://support.example.com/contact?app=kestrune&ver=1.4.2&os=Linux%206.1.0&device=PC&lang=KO_kr"},
      {"lang outside the twelve goes to the page as it is",
       [](SupportContactConfig& c) { c.lang = "zh-Hans"; },
       "https://support.example.com/contact?app=kestrune&ver=1.4.2&os=Linux%206.1.0&device=PC&lang=zh-Hans"},
      {"blank lang reads en", [](SupportContactConfig& c) { c.lang = "  "; },
       "https://support.example.com/contact?app=kestrune&ver=1.4.2&os=Linux%206.1.0&device=PC&lang=en"},
      {"absent lang reads en", [](SupportContactConfig& c) { c.lang.reset(); },
       "https://support.example.com/contact?app=kestrune&ver=1.4.2&os=Linux%206.1.0&device=PC&lang=en"},
      {"a query of the base is replaced, the fragment stays",
       [](SupportContactConfig& c) {
         // The port stays, x=1 and the base's own lang=fr both go, and the new query lands before
         // #form.
         c.baseURL = "https://support.example.com:8443/contact?x=1&lang=fr#form";
       },
       "https://support.example.com:8443/"
       "contact?app=kestrune&ver=1.4.2&os=Linux%206.1.0&device=PC&lang=ko-KR#form"},
      {"unreadable base: the items alone",
       [](SupportContactConfig& c) { c.baseURL = "https://exa mple.com/"; },
       "?app=kestrune&ver=1.4.2&os=Linux%206.1.0&device=PC&lang=ko-KR"},
      {"non-ASCII values are escaped as UTF-8", [](SupportContactConfig& c) { c.deviceModel = "맥"; },
       "https://support.example.com/"
       "contact?app=kestrune&ver=1.4.2&os=Linux%206.1.0&device=%EB%A7%A5&lang=ko-KR"},
  };
  for (const auto& c : cases) {
    auto value = config();
    c.change(value);
    EXPECT_EQ(value.pageURL(system), c.expected) << c.name;
  }
}

TEST(SupportContactConfigTest, LocaleFollowsLangAndAllowedHostIsTheLowerCasedBaseHost) {
  auto value = config();
  EXPECT_EQ(value.locale(), SupportContactLocale::ko);
  // The region plays no part: pt_PT still gives ptBR.
  value.lang = "pt_PT";
  EXPECT_EQ(value.locale(), SupportContactLocale::ptBR);

  // The port is dropped along with the upper case.
  value.baseURL = "https://Support.Example.COM:8443/contact";
  EXPECT_EQ(value.allowedHost(), std::optional<std::string>("support.example.com"));
  value.baseURL = "https://127.0.0.1:4431/contact";
  EXPECT_EQ(value.allowedHost(), std::optional<std::string>("127.0.0.1"));
  value.baseURL = "mailto:help@example.com";
  EXPECT_EQ(value.allowedHost(), std::nullopt);
  value.baseURL = "not a url";
  EXPECT_EQ(value.allowedHost(), std::nullopt);
}

TEST(SupportContactConfigTest, RunningSystemNameAlwaysHasThreeNumbers) {
  EXPECT_EQ(SupportContactConfig::runningSystemName("6.1.0-18-amd64"), "Linux 6.1.0");
  EXPECT_EQ(SupportContactConfig::runningSystemName("6.5"), "Linux 6.5.0");
  EXPECT_EQ(SupportContactConfig::runningSystemName("5.15.167.4-microsoft-standard-WSL2"), "Linux 5.15.167");
  EXPECT_EQ(SupportContactConfig::runningSystemName(""), "Linux 0.0.0");
}

}  // namespace
}  // namespace kestrune
