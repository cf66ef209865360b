/*
 * Checks the pieces below a mapping run: the exact SOAP text and headers, the input checks of the
 * static actions, the limits of the transport and the text for each failure. The pure builders are
 * compared directly with expected strings. The actions run against a scripted transport whose
 * queue is never pumped, so their refusals have to reach the callback before the call returns. The
 * constants at the top are shared by the tests, which copy them where they need a faulty variant.
 */
#include <gtest/gtest.h>

#include "host/reach/portmap/UPnPPortMapper.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"
#include "tests/support/fakes/ScriptedUPnPTransport.hpp"

namespace kestrune {
namespace {

// The URL is dereferenced while the constants are initialised, before a test runs, so the literal
// has to pass validation.
const UPnPWANService ipService{"urn:schemas-upnp-org:service:WANIPConnection:1",
                               *validatedUPnPURL("http://192.168.1.1:5000/ctl/IPConn")};
const UPnPWANService pppService{"urn:schemas-upnp-org:service:WANPPPConnection:1",
                                *validatedUPnPURL("http://192.168.1.1:5000/ctl/PPPConn")};
// Copies ipService and therefore has to stand after it: constants in one file are initialised from
// top to bottom.
const UPnPPortMapper::ActiveLease lease{ipService, 52781, 52781, "192.168.1.20"};

// The comparison is exact, so the order of the arguments, the empty NewRemoteHost element and the
// quoting are all fixed. Without arguments the action element is still written as an opening and a
// closing tag.
TEST(UPnPSOAPMessagesTest, GoldenEnvelopes) {
  const std::string head =
      R"(<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
      R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>)";
  EXPECT_EQ(UPnPPortMapper::soapEnvelope(ipService.serviceType, "GetExternalIPAddress", ""),
            head + R"(<u:GetExternalIPAddress xmlns:u="urn:schemas-upnp-org:service:WANIPConnection:1">)"
                   R"(</u:GetExternalIPAddress></s:Body></s:Envelope>)");
  EXPECT_EQ(
      UPnPPortMapper::soapEnvelope(ipService.serviceType, "AddPortMapping",
                                   UPnPPortMapper::addPortMappingArguments(lease)),
      head +
          R"(<u:AddPortMapping xmlns:u="urn:schemas-upnp-org:service:WANIPConnection:1">)"
          R"(<NewRemoteHost></NewRemoteHost><NewExternalPort>52781</NewExternalPort><NewProtocol>TCP</NewProtocol>)"
          R"(<NewInternalPort>52781</NewInternalPort><NewInternalClient>192.168.1.20</NewInternalClient>)"
          R"(<NewEnabled>1</NewEnabled><NewPortMappingDescription>Kestrune</NewPortMappingDescription>)"
          R"(<NewLeaseDuration>3600</NewLeaseDuration></u:AddPortMapping></s:Body></s:Envelope>)");
  // The lease belongs to ipService, but the envelope names the PPP service: the type comes from
  // the parameter and not from the lease. A delete carries just remote host, external port and
  // protocol, with no client or duration.
  EXPECT_EQ(UPnPPortMapper::soapEnvelope(pppService.serviceType, "DeletePortMapping",
                                         UPnPPortMapper::deletePortMappingArguments(lease)),
            head + R"(<u:DeletePortMapping xmlns:u="urn:schemas-upnp-org:service:WANPPPConnection:1">)"
                   R"(<NewRemoteHost></NewRemoteHost><NewExternalPort>52781</NewExternalPort>)"
                   R"(<NewProtocol>TCP</NewProtocol></u:DeletePortMapping></s:Body></s:Envelope>)");
}

TEST(UPnPSOAPMessagesTest, RequestHeadersAndSOAPActionValues) {
  struct Row {
    const UPnPWANService* service;
    const char* action;
    // The quotes are part of the header value: service type, a hash sign and the action, all
    // inside one pair.
    std::string soapAction;
  };
  const std::vector<Row> rows = {
      {&ipService, "GetExternalIPAddress",
       R"("urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress")"},
      {&ipService, "AddPortMapping", R"("urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping")"},
      {&pppService, "DeletePortMapping",
       R"("urn:schemas-upnp-org:service:WANPPPConnection:1#DeletePortMapping")"},
  };
  for (const auto& row : rows) {
    const auto request = UPnPPortMapper::soapRequest(*row.service, row.action, "");
    // Stops here if no request was built, because the lines below dereference it.
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->url, row.service->controlURL);
    // The list is compared as a whole, so an additional header or another order fails too.
    EXPECT_EQ(request->headers, (std::vector<std::pair<std::string, std::string>>{
                                    {"Content-Type", R"(text/xml; charset="utf-8")"},
                                    {"SOAPACTION", row.soapAction},
                                    {"Connection", "close"},
                                }));
  }
}

class UPnPSOAPActionsTest : public ::testing::Test {
 protected:
  test::ManualMainQueue queue;
  std::shared_ptr<test::ScriptedUPnPTransport> http = std::make_shared<test::ScriptedUPnPTransport>(queue);
};

TEST_F(UPnPSOAPActionsTest, RefusedInputsSendNothing) {
  UPnPWANService badService = ipService;
  // Only the text becomes https; the other URL fields keep their valid values, so the refusal
  // depends on the text being checked again.
  badService.controlURL.text = "https://192.168.1.1/ctl";

  std::vector<std::optional<UPnPFailure>> failures;
  auto record = [&](std::optional<UPnPFailure> failure) { failures.push_back(failure); };
  // A link-local client and a zero in either port all give invalidLocalAddress; there is no
  // separate error for ports. The last call has good ports and a good client, so the URL is what
  // fails.
  UPnPPortMapper::addPortMapping({ipService, 52781, 52781, "169.254.3.4"}, http, nullptr, nullptr, record);
  UPnPPortMapper::addPortMapping({ipService, 0, 52781, "192.168.1.20"}, http, nullptr, nullptr, record);
  UPnPPortMapper::addPortMapping({ipService, 52781, 0, "192.168.1.20"}, http, nullptr, nullptr, record);
  UPnPPortMapper::addPortMapping({badService, 52781, 52781, "192.168.1.20"}, http, nullptr, nullptr, record);
  EXPECT_EQ(failures, (std::vector<std::optional<UPnPFailure>>{
                          UPnPError::invalidLocalAddress(), UPnPError::invalidLocalAddress(),
                          UPnPError::invalidLocalAddress(), UPnPError::invalidURL()}));

  std::optional<UPnPPortMapper::ExternalIPResult> address;
  UPnPPortMapper::getExternalIPAddress(badService, http, nullptr, nullptr,
                                       [&](UPnPPortMapper::ExternalIPResult result) { address = result; });
  // The outer optional shows that the callback ran, the inner result that it brought a failure.
  ASSERT_TRUE(address && !*address);
  EXPECT_EQ(address->error(), UPnPFailure{UPnPError::invalidURL()});

  // Takes no callback here, so the empty call list is the one sign that it was refused.
  UPnPPortMapper::deletePortMapping({badService, 52781, 52781, "192.168.1.20"}, http);
  EXPECT_TRUE(http->calls.empty());
}

TEST_F(UPnPSOAPActionsTest, FetchAppliesTheRulesAndClampsTheTimeout) {
  std::vector<UPnPHTTPResult> results;
  auto record = [&](UPnPHTTPResult result) { results.push_back(result); };
  // The https URL is refused inside fetch(): the result is there at once and nothing reaches the
  // transport's list.
  http->fetch("https://192.168.1.1/d", 1, 100, nullptr, record);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].error(), UPnPFailure{UPnPError::invalidURL()});
  EXPECT_TRUE(http->calls.empty());

  // Timeouts are held between 0.25 and 3 seconds: 10 becomes 3.0 and 0.1 becomes 0.25.
  http->fetch("http://192.168.1.1/d", 10, 100, nullptr, record);
  http->fetch("http://192.168.1.1/d", 0.1, 100, nullptr, record);
  ASSERT_EQ(http->calls.size(), 2u);
  EXPECT_DOUBLE_EQ(http->calls[0]->timeout, 3.0);
  EXPECT_DOUBLE_EQ(http->calls[1]->timeout, 0.25);
  EXPECT_EQ(http->calls[0]->request.method, "GET");
  EXPECT_TRUE(http->calls[0]->request.headers.empty());

  // Body limits are held between 1 and 65536, so zero and negative values still allow one byte.
  EXPECT_EQ(UPnPHTTPTransport::clampedBodyLimit(0), 1);
  EXPECT_EQ(UPnPHTTPTransport::clampedBodyLimit(-5), 1);
  EXPECT_EQ(UPnPHTTPTransport::clampedBodyLimit(100000), 65536);
}

TEST(UPnPErrorTest, OwnerFacingTexts) {
  const std::string refused = "공유기에서 UPnP 포트 매핑 요청이 거부되었습니다.";
  const std::string security = "공유기 응답이 보안 검사 기준에 맞지 않아 매핑을 중단했습니다.";
  // Several failures share a text: an HTTP error status reads like a SOAP fault, while a bad URL,
  // a redirect, an oversized answer and bad XML share another. A network error gets the generic
  // text, whatever its code says about the cause here.
  const std::vector<std::pair<UPnPFailure, std::string>> rows = {
      {UPnPError::httpStatus(500), refused},
      {UPnPError::httpStatus(404), refused},
      {UPnPError::invalidURL(), security},
      {UPnPError::redirectRejected(), security},
      {UPnPError::responseTooLarge(), security},
      {UPnPError::invalidXML(), security},
      {UPnPError::soapFault(), refused},
      {UPnPError::invalidExternalIP(),
       "공유기가 유효한 공인 IPv4 주소를 제공하지 않았습니다 (이중 NAT 또는 CGNAT 가능)."},
      {UPnPError::noGatewayFound(), "자동 포트 매핑(NAT-PMP·UPnP)을 지원하는 공유기를 찾지 못했습니다."},
      {UPnPError::invalidLocalAddress(), "로컬 공유기 네트워크 주소를 확인하지 못했습니다."},
      {UPnPError::cancelled(), "자동 포트 매핑이 취소되었습니다."},
      {UPnPNetworkError{std::make_error_code(std::errc::timed_out)},
       "공유기 자동 포트 매핑(UPnP)을 사용할 수 없습니다."},
  };
  for (const auto& [failure, text] : rows) EXPECT_EQ(UPnPPortMapper::message(failure), text);
  // Both statuses have the same text, yet the errors differ: the status code takes part in the
  // comparison.
  EXPECT_NE(UPnPError::httpStatus(500), UPnPError::httpStatus(404));
}

}  // namespace
}  // namespace kestrune
