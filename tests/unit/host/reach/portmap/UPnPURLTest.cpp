/*
 * Checks which URLs a gateway may hand out and how a control URL is resolved against the address
 * of its description. Validation splits an accepted URL into host, port and target; resolution
 * starts from such a URL and holds its result to the same rules, with the added demand that the
 * host stays the same.
 */
#include <gtest/gtest.h>

#include "host/reach/portmap/UPnPURL.hpp"

namespace kestrune {
namespace {

TEST(UPnPURLTest, Rules) {
  struct Row {
    std::string text;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"http://192.168.1.1:5000/rootDesc.xml", true},
      {"HTTP://192.168.1.1/desc", true},
      {"http://10.0.0.1", true},
      {"http://172.31.255.254:65535/x?a=b", true},
      {"  http://192.168.1.1/desc\r\n", true},
      {"https://192.168.1.1/desc", false},
      {"http://router.local/desc", false},
      {"http://192.168.1.1:0/desc", false},
      {"http://192.168.1.1:65536/desc", false},
      {"http://192.168.1.1:/desc", false},
      {"http://admin@192.168.1.1/desc", false},
      {"http://:pw@192.168.1.1/desc", false},
      {"http://@192.168.1.1/desc", false},
      {"http://192.168.1.1/desc#", false},
      {"http://192.168.1.1/a/../desc", false},
      {"http://192.168.1.1/a/%2e%2e/desc", false},
      {"http://172.32.0.1/desc", false},
      {"http://100.64.0.1/desc", false},
      {"http://169.254.1.1/desc", false},
      {"http://8.8.8.8/desc", false},
      {"http://192.168.01.1/desc", false},
      {"http://192.168.1.1/de\tsc", false},
      {"http://192.168.1.1/de sc", false},
      {"http://[::1]/desc", false},
      {"192.168.1.1/desc", false},
      {"", false},
      {"http://192.168.1.1/" + std::string(512 - 19, 'a'), true},
      {"http://192.168.1.1/" + std::string(513 - 19, 'a'), false},
  };
  for (const auto& row : rows) EXPECT_EQ(validatedUPnPURL(row.text).has_value(), row.accepted) << row.text;

  const auto url = validatedUPnPURL("http://192.168.1.1:5000/ctl?x=1");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "192.168.1.1");
  EXPECT_EQ(url->port, 5000);
  EXPECT_EQ(url->target, "/ctl?x=1");
  // A missing path becomes a slash, so the target can always go into a request line, and a missing
  // port becomes 80.
  EXPECT_EQ(validatedUPnPURL("http://192.168.1.1")->target, "/");
  EXPECT_EQ(validatedUPnPURL("http://192.168.1.1")->port, 80);
}

TEST(UPnPURLTest, ControlURLResolution) {
  const UPnPURL base = *validatedUPnPURL("http://192.168.1.1:5000/dir/rootDesc.xml");
  struct Row {
    std::string text;
    std::optional<std::string> expected;
  };
  // A relative path replaces the last segment of the base, so ctl lands in /dir/, and dot dot is
  // worked out before the result is judged. An absolute URL may change the port but not the host.
  const std::vector<Row> rows = {
      {"/ctl/IPConn", "http://192.168.1.1:5000/ctl/IPConn"},
      {"ctl", "http://192.168.1.1:5000/dir/ctl"},
      {" \n/ctl\t", "http://192.168.1.1:5000/ctl"},
      {"http://192.168.1.1:6000/ctl", "http://192.168.1.1:6000/ctl"},
      {"http://192.168.1.2:5000/ctl", std::nullopt},
      {"https://192.168.1.1/ctl", std::nullopt},
      {"../ctl", "http://192.168.1.1:5000/ctl"},
      {"", std::nullopt},
      {"/" + std::string(512, 'a'), std::nullopt},
  };
  for (const auto& row : rows) {
    const auto resolved = resolveControlURL(row.text, base);
    EXPECT_EQ(resolved ? std::optional(resolved->text) : std::nullopt, row.expected) << row.text;
  }
  // Validation would never produce this base, so it is altered by hand. It shows that the resolved
  // address must itself be private, not merely equal to the host of the base.
  UPnPURL publicBase = base;
  publicBase.host = "8.8.8.8";
  publicBase.text = "http://8.8.8.8:5000/rootDesc.xml";
  EXPECT_FALSE(resolveControlURL("/ctl", publicBase));
}

TEST(UPnPURLTest, SpaceAndControlCharacters) {
  EXPECT_TRUE(containsSpaceOrControlCharacter("a\x7F"));
  // These two bytes are a no-break space in UTF-8 and must pass. Where char is signed they are
  // negative, so a plain comparison with the space character would wrongly catch them.
  EXPECT_FALSE(containsSpaceOrControlCharacter("a\xC2\xA0"));
}

}  // namespace
}  // namespace kestrune
