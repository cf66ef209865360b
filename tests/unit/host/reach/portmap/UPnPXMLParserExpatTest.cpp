/*
 * Runs the parser for gateway answers together with the real Expat reader on device descriptions
 * and SOAP replies built from small string helpers. A document first has to pass limits on size,
 * encoding, declarations and depth; after that the parser picks a WAN service, an external address
 * or a plain success from the elements it is given. The reader is also tested alone, because it
 * must refuse declarations even when no check ran before it. The reader and the base URL are
 * constants shared by the tests.
 */
#include <gtest/gtest.h>

#include "host/reach/portmap/UPnPXMLParser.hpp"
#include "platform/expat/ExpatXMLReader.hpp"

namespace kestrune {
namespace {

const ExpatXMLReader reader;
// Relative control URLs are resolved against this address, and absolute ones must name the same
// host.
const UPnPURL base = *validatedUPnPURL("http://192.168.1.1:5000/rootDesc.xml");

// Both values go in unescaped, so a test can pass character references, CDATA or stray blanks as
// part of the control URL.
std::string service(std::string_view type, std::string_view controlURL) {
  return "<service><serviceType>" + std::string(type) + "</serviceType><controlURL>" +
         std::string(controlURL) + "</controlURL></service>";
}

// Adds three levels around the services: root, device and serviceList. The depth test counts on
// that number.
std::string descriptionWith(const std::string& services) {
  return R"(<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device><serviceList>)" +
         services + "</serviceList></device></root>";
}

// Wraps the inner markup in the given number of elements; a depth of zero returns it unchanged.
std::string nested(int depth, const std::string& inner) {
  std::string open;
  std::string close;
  for (int i = 0; i < depth; ++i) {
    open += "<e>";
    close = "</e>" + close;
  }
  return open + inner + close;
}

// Adds two levels, Envelope and Body, which the depth test also counts.
std::string soapAnswer(const std::string& body) {
  return R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>)" +
         body + "</s:Body></s:Envelope>";
}

// Writes the byte order mark and then each character followed by a zero byte. This is right for
// ASCII input only.
std::string utf16le(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (const char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

const std::string ip1 = std::string(UPnPXMLParser::wanIPConnection1);
const std::string ip2 = std::string(UPnPXMLParser::wanIPConnection2);
const std::string ppp1 = std::string(UPnPXMLParser::wanPPPConnection1);

// The check looks at raw bytes and does not parse, so a doctype inside a comment is refused too.
// UTF-16 is refused for its encoding alone: the zero bytes between the letters would hide a
// declaration from a search for plain text.
TEST(UPnPXMLParserTest, SafetyCheckRefusesDeclarationsInAnyCaseSizeAndOtherEncodings) {
  const std::string plain = descriptionWith(service(ip1, "/ctl"));
  struct Row {
    std::string name;
    std::string bytes;
    bool unsafe;
  };
  // The padding brings the last two documents to exactly 65,536 and 65,537 bytes. They are used
  // again below as rows 9 and 10, so a row inserted before them shifts those indexes.
  const std::vector<Row> rows = {
      {"plain", plain, false},
      {"doctype", "<!DOCTYPE root>" + plain, true},
      {"doctype mixed case", "<!DocType root>" + plain, true},
      {"doctype in a comment", "<!-- <!doctype x> -->" + plain, true},
      {"entity", "<!ENTITY a 'b'>" + plain, true},
      {"entity mixed case", "<!eNtItY a 'b'>" + plain, true},
      {"UTF-16 with a doctype", utf16le("<!DOCTYPE root><root/>"), true},
      {"UTF-16 without one", utf16le("<root/>"), true},
      {"invalid UTF-8", plain + "\xC3", true},
      {"exactly the bound", plain + std::string(65536 - plain.size(), ' '), false},
      {"one past the bound", plain + std::string(65537 - plain.size(), ' '), true},
  };
  for (const auto& row : rows) EXPECT_EQ(UPnPXMLParser::isUnsafeXML(row.bytes), row.unsafe) << row.name;

  // The size bound holds for the readers too: 65,536 bytes are read, one more is not.
  EXPECT_TRUE(UPnPXMLParser::parseDeviceDescription(reader, rows[9].bytes, base));
  EXPECT_FALSE(UPnPXMLParser::parseDeviceDescription(reader, rows[10].bytes, base));
}

// The reader refuses declarations on its own, whatever check ran before it.
TEST(UPnPXMLParserTest, ExpatReaderRefusesDocumentTypesEntitiesAndOtherEncodings) {
  // Counts the start tags and returns true throughout, so a read that stops early was stopped by
  // the reader and not by this handler.
  struct Counting final : XMLEventHandling {
    int elements = 0;
    bool startElement(std::string_view) override { return ++elements, true; }
    bool endElement(std::string_view) override { return true; }
    bool characters(std::string_view) override { return true; }
  };
  // The text would grow to just 5 x 5 = 25 copies of three letters. It is the declaration that has
  // to be refused, not the size of the result.
  const std::string laughs =
      R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol1 "&lol;&lol;&lol;&lol;&lol;">)"
      R"(<!ENTITY lol2 "&lol1;&lol1;&lol1;&lol1;&lol1;">]><lolz>&lol2;</lolz>)";
  // Declarations and other encodings end the read before the first element.
  const std::vector<std::string> refusedAtOnce = {
      laughs,
      R"(<!DOCTYPE r SYSTEM "file:///etc/passwd"><r/>)",
      R"(<?xml version="1.0" encoding="UTF-16"?>)" + utf16le("<r/>"),
      utf16le("<r/>"),
      "",
  };
  // The element count matters as much as the result: a handler must not have acted on content from
  // a document that is then refused.
  for (const auto& bytes : refusedAtOnce) {
    Counting counting;
    EXPECT_FALSE(reader.read(bytes, counting)) << bytes;
    EXPECT_EQ(counting.elements, 0) << bytes;
  }
  Counting unclosed;
  // The missing end tag shows only at the end of the input, when the handler may already have seen
  // the element, so no count is checked here.
  EXPECT_FALSE(reader.read("<r>unclosed", unclosed));
  Counting counting;
  EXPECT_TRUE(reader.read("<a><b/></a>", counting));
  EXPECT_EQ(counting.elements, 2);
}

// Elements at level 32 are still read and one at level 33 voids the whole document. For the
// description, 32 means 3 levels outside, 27 nested elements and 2 levels for the service and its
// fields; for the SOAP answer it means 2 + 29 + 1.
TEST(UPnPXMLParserTest, DepthIsReadToThirtyTwoAndRefusedBeyond) {
  // root, device, serviceList, service, serviceType: five levels around the nesting.
  const auto at = [](int depth) { return descriptionWith(nested(depth - 5, service(ip1, "/ctl"))); };
  EXPECT_TRUE(UPnPXMLParser::parseDeviceDescription(reader, at(32), base));
  EXPECT_FALSE(UPnPXMLParser::parseDeviceDescription(reader, at(33), base));

  const auto soapAt = [](int depth) {
    // Envelope, Body and the address element take three levels.
    return soapAnswer(nested(depth - 3, "<NewExternalIPAddress>8.8.8.8</NewExternalIPAddress>"));
  };
  EXPECT_EQ(UPnPXMLParser::parseExternalIPAddress(reader, soapAt(32)), "8.8.8.8");
  EXPECT_FALSE(UPnPXMLParser::parseExternalIPAddress(reader, soapAt(33)));
}

TEST(UPnPXMLParserTest, ServiceChoice) {
  struct Row {
    std::string name;
    std::string services;
    std::optional<UPnPWANService> expected;
  };
  const auto wan = [](const std::string& type, std::string_view url) {
    return UPnPWANService{type, *validatedUPnPURL(url)};
  };
  // The type decides before the document order does, but only among services whose control URL
  // resolves: an IP:2 service on a foreign host leaves the place to IP:1. Service types must match
  // in letter case, while element names match in any case and with any prefix. Of two usable
  // services of one type the later one wins.
  const std::vector<Row> rows = {
      {"IP:2 preferred over IP:1", service(ip1, "/ctl/1") + service(ip2, "/ctl/2"),
       wan(ip2, "http://192.168.1.1:5000/ctl/2")},
      {"IP:2 on another host falls back to IP:1",
       service(ip2, "http://192.168.1.9/ctl/2") + service(ip1, "/ctl/1"),
       wan(ip1, "http://192.168.1.1:5000/ctl/1")},
      {"PPP only", service(ppp1, "/ctl/ppp"), wan(ppp1, "http://192.168.1.1:5000/ctl/ppp")},
      {"type in other letter case", service("urn:schemas-upnp-org:service:wanipconnection:1", "/ctl"),
       std::nullopt},
      {"same host, other port", service(ip1, "http://192.168.1.1:6000/ctl"),
       wan(ip1, "http://192.168.1.1:6000/ctl")},
      {"no control URL", service(ip1, ""), std::nullopt},
      {"prefixed and upper-case element names",
       "<service><s:ServiceType>" + ip1 + "</s:ServiceType><CONTROLURL> /ctl \n</CONTROLURL></service>",
       wan(ip1, "http://192.168.1.1:5000/ctl")},
      {"services at any depth",
       "<deviceList><device><serviceList>" + service(ip1, "/deep") + "</serviceList></device></deviceList>",
       wan(ip1, "http://192.168.1.1:5000/deep")},
      {"later service of a stored type replaces it", service(ip1, "/first") + service(ip1, "/second"),
       wan(ip1, "http://192.168.1.1:5000/second")},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(UPnPXMLParser::parseDeviceDescription(reader, descriptionWith(row.services), base),
              row.expected)
        << row.name;
  }
}

TEST(UPnPXMLParserTest, OverlongFieldIsVoidWholeHoweverTheTextArrives) {
  // Both forms spell the same path of 1,101 characters: in the second, the slash, 600 letters, one
  // letter as a reference and 499 in CDATA. A field that grows too long must be dropped entirely,
  // because a shortened path would be a different URL.
  const std::string longPath = "/" + std::string(1100, 'a');
  // One run of text, and the same text cut into pieces by character
  // references and CDATA, which the reader delivers separately.
  const std::string pieces = "/" + std::string(600, 'a') + "&#97;<![CDATA[" + std::string(499, 'a') + "]]>";
  for (const auto& controlURL : {longPath, pieces}) {
    EXPECT_FALSE(
        UPnPXMLParser::parseDeviceDescription(reader, descriptionWith(service(ip1, controlURL)), base));
  }
  // Within the bound, pieces are joined.
  const std::string joined = "/ctl&#47;<![CDATA[x]]>";
  // The reference stands for a slash, so the three pieces /ctl, / and x become /ctl/x.
  EXPECT_EQ(UPnPXMLParser::parseDeviceDescription(reader, descriptionWith(service(ip1, joined)), base)
                ->controlURL.text,
            "http://192.168.1.1:5000/ctl/x");
}

TEST(UPnPXMLParserTest, ExternalAddressAnswers) {
  const auto address = [](const std::string& inner) {
    return soapAnswer("<u:GetExternalIPAddressResponse xmlns:u=\"x\"><NewExternalIPAddress>" + inner +
                      "</NewExternalIPAddress></u:GetExternalIPAddressResponse>");
  };
  struct Row {
    std::string name;
    std::string body;
    std::optional<std::string> expected;
  };
  // The limit of 64 bytes applies before trimming and across pieces: 11 + 40 + 1 + 20 = 72 bytes
  // are too many, although no single piece is and the trimmed address has just 11. In the fault
  // row the address comes first, so the answer can be given only after the whole document has been
  // read.
  const std::vector<Row> rows = {
      {"public", address("11.22.33.44"), "11.22.33.44"},
      {"trimmed", address(" \n 11.22.33.44\t\r\n"), "11.22.33.44"},
      {"private", address("10.0.0.2"), std::nullopt},
      {"shared", address("100.64.1.1"), std::nullopt},
      {"over 64 bytes in pieces",
       address("11.22.33.44" + std::string(40, ' ') + "&#32;" + std::string(20, ' ')), std::nullopt},
      {"with a fault", soapAnswer("<NewExternalIPAddress>11.22.33.44</NewExternalIPAddress><s:Fault/>"),
       std::nullopt},
      {"empty", "", std::nullopt},
      {"malformed", "<a>11.22.33.44", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(UPnPXMLParser::parseExternalIPAddress(reader, row.body), row.expected) << row.name;
  }
}

TEST(UPnPXMLParserTest, SuccessAnswers) {
  struct Row {
    std::string name;
    std::string body;
    bool success;
  };
  // Success means a well-formed document without a sign of an error; the response element needs no
  // content. A fault, a UPnPError or an errorCode in any letter case is enough to fail, and so is
  // an empty body, which has no root element.
  const std::vector<Row> rows = {
      {"empty response element", soapAnswer("<u:AddPortMappingResponse xmlns:u=\"x\"/>"), true},
      {"empty body", "", false},
      {"fault", soapAnswer("<s:Fault><faultcode>s:Client</faultcode></s:Fault>"), false},
      {"UPnPError", soapAnswer("<detail><UPnPError><errorCode>718</errorCode></UPnPError></detail>"), false},
      {"errorCode alone", soapAnswer("<ErrorCode>1</ErrorCode>"), false},
      {"malformed", "<s:Envelope>", false},
      {"doctype", "<!DOCTYPE x>" + soapAnswer(""), false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(UPnPXMLParser::isSuccessResponse(reader, row.body), row.success) << row.name;
}

}  // namespace
}  // namespace kestrune
