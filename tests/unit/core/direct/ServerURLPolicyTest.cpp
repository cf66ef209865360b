/*
 * Checks which server URLs are accepted and the text helpers for trimming and for finding spaces
 * or control characters. Each URL is judged twice, without and with an allowance that admits
 * unencrypted schemes for loopback hosts only. The helpers have tests of their own, including
 * input that is not valid UTF-8.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/base/TextTrimming.hpp"
#include "core/direct/ServerURLPolicy.hpp"

using namespace kestrune::core;

namespace {
// A secure URL of exactly `bytes` bytes.
std::string secureURLOfLength(std::size_t bytes) {
  // The prefix is 26 bytes long, so 512 bytes means 486 letters of padding. Anything below 26
  // would make the unsigned subtraction wrap around.
  std::string url = "https://relay.example.com/";
  url.append(bytes - url.size(), 'p');
  return url;
}
}  // namespace

TEST(ServerURLPolicy, Table) {
  struct Case {
    std::string text;
    bool withoutAllowance;
    bool withAllowance;
  };
  const Case cases[] = {
      {"https://relay.example.com", true, true},
      {"wss://relay.example.com/v2/signal", true, true},
      {"  https://relay.example.com/\n", true, true},
      {"\u00A0https://relay.example.com\u3000", true, true},
      {"", false, false},
      {" \t\n", false, false},
      {secureURLOfLength(512), true, true},
      {secureURLOfLength(513), false, false},
      {"  " + secureURLOfLength(512) + "\r\n", true, true},
      {"https://relay.example.com/a b", false, false},
      {"https://relay.example.com/a\tb", false, false},
      {"https://relay.example.com/\x7f", false, false},
      {"HTTPS://relay.example.com", true, true},
      {"WsS://relay.example.com", true, true},
      {"https://relay.example.com:0", false, false},
      {"https://relay.example.com:65536", false, false},
      {"https://relay.example.com:", false, false},
      {"https://relay.example.com:1", true, true},
      {"https://relay.example.com:443/", true, true},
      {"https://relay.example.com:65535", true, true},
      {"https://relay.example.com/?", false, false},
      {"https://relay.example.com/?a=1", false, false},
      {"https://relay.example.com/#", false, false},
      {"https://relay.example.com/#top", false, false},
      {"https://user@relay.example.com", false, false},
      {"https://user:pw@relay.example.com", false, false},
      {"https://@relay.example.com", false, false},
      {"https://relay.example.com/a/../b", false, false},
      {"https://relay.example.com/a..b", false, false},
      {"https://relay.example.com/%2E%2E/b", false, false},
      {"https://relay.example.com/", true, true},
      {"https://rel%61y.example.com", false, false},
      {"https://relay_1.example.com", false, false},
      {"https://rélay.example.com", false, false},
      {"https://", false, false},
      {"https:relay.example.com", false, false},
      {"relay.example.com", false, false},
      {"ftp://relay.example.com", false, false},
      {"ftp://localhost", false, false},
      {"http://localhost:8080/v2", false, true},
      {"HTTP://LocalHost", false, true},
      {"ws://127.0.0.1:9000", false, true},
      {"http://[::1]:9000/", false, true},
      {"http://127.0.0.2", false, false},
      {"http://relay.example.com", false, false},
      {"https://localhost", true, true},
      {"https://127.0.0.1:8443", true, true},
      {"wss://[::1]/", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServerURLPolicy::isAcceptableServerURL(c.text, false), c.withoutAllowance) << c.text;
    EXPECT_EQ(ServerURLPolicy::isAcceptableServerURL(c.text, true), c.withAllowance) << c.text;
  }
}

TEST(TextChecks, SpaceOrControlCharacter) {
  EXPECT_FALSE(containsSpaceOrControlCharacter(""));
  // Bytes above 0x7F, here the two of the é, are not control characters.
  EXPECT_FALSE(containsSpaceOrControlCharacter("a.b-c:d%é"));
  for (const char* text : {" ", "a\tb", "\x01", "x\x7f", "a\nb"})
    EXPECT_TRUE(containsSpaceOrControlCharacter(text));
}

// Whitespace inside the text stays, and text made of whitespace alone becomes empty.
TEST(TextTrimming, UnicodeWhitespaceAtBothEndsOnly) {
  EXPECT_EQ(trimWhitespaceAndNewlines(" \t\r\n a b \u2028\u00A0"), "a b");
  EXPECT_EQ(trimWhitespaceAndNewlines("\u3000"), "");
  EXPECT_EQ(trimWhitespaceAndNewlines("é"), "é");
  // Broken UTF-8 is kept byte for byte. The next row ends in the first two of the three bytes of
  // U+3000, which must not be taken for that space.
  EXPECT_EQ(trimWhitespaceAndNewlines(" \xff "), "\xff");
  EXPECT_EQ(trimWhitespaceAndNewlines("x\xe3\x80"), "x\xe3\x80");
}
