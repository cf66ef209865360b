/*
 * Turns settings and measurements into limits, an address and a verdict, without opening a
 * connection itself. The time-out and address functions prepare the two requests; makeReport()
 * then combines what the NAT probe and the health request learnt into a verdict with its Korean
 * texts. Nothing is kept between calls.
 */
#include "core/reachability/ExternalReachabilityProbe.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/base/ThisComputerWords.hpp"
#include "core/direct/ServerURLPolicy.hpp"

namespace kestrune::core::ExternalReachabilityProbe {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower() is undefined for negative char values, hence the unsigned parameter.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  // Text of blanks alone has returned above, so last is valid: "  ab " gives first 2, last 3 and
  // length 2.
  return text.substr(first, last - first + 1);
}

}  // namespace

double effectiveTimeout(double timeout) {
  // std::clamp would pass NaN through, so it is caught first; infinity gets 3 s too, not 10.
  if (!std::isfinite(timeout)) return 3.0;
  return std::clamp(timeout, 0.25, 10.0);
}

double timeoutPerServer(double timeout, std::size_t serverCount) {
  // At most two servers count, so a 3 s limit gives 1.5 s each for two servers or for five. With
  // 0.25 s the floor lifts 0.125 to 0.15, and the two shares together then exceed the limit.
  const auto used = std::min<std::size_t>(serverCount, 2);
  if (used == 0) return timeout;
  return std::max(timeout / static_cast<double>(used), 0.15);
}

std::optional<std::string> healthURL(std::string_view signalingURL, bool allowLoopbackInsecure) {
  if (!ServerURLPolicy::isAcceptableServerURL(signalingURL, allowLoopbackInsecure)) return std::nullopt;
  const auto parsed = boost::urls::parse_uri(trimmed(signalingURL));
  if (!parsed) return std::nullopt;
  // parse_uri() returns a view into the text; the edits below need a url that owns its characters.
  boost::urls::url url(*parsed);
  const auto scheme = lower(url.scheme());
  if (scheme == "https" || scheme == "wss") {
    url.set_scheme("https");
  } else if ((scheme == "http" || scheme == "ws") && allowLoopbackInsecure) {
    url.set_scheme("http");
  } else {
    return std::nullopt;
  }
  std::string path(url.encoded_path());
  const auto first = path.find_first_not_of('/');
  // Slashes at both ends go, inner ones stay: /a/b/ has first 1 and last 3, which leaves a/b and
  // makes /a/b/health. An empty path or a lone slash makes /health.
  path =
      first == std::string::npos ? std::string() : path.substr(first, path.find_last_not_of('/') - first + 1);
  url.set_encoded_path((path.empty() ? std::string() : "/" + path) + "/health");
  url.remove_query();
  url.remove_fragment();
  return std::string(url.buffer());
}

long long roundTripMillis(double seconds) {
  // 0.0124 s gives 12.4 and then 12; 0.0004 s gives 0.4 and then 0. A negative time also becomes
  // 0.
  const double millis = std::round(seconds * 1000.0);
  return millis < 1 ? 0 : static_cast<long long>(millis);
}

ExternalReadinessReport makeReport(NATMappingBehavior natBehavior,
                                   std::optional<ConnectionEndpoint> publicEndpoint,
                                   std::optional<long long> signalingRTTMillis, bool signalingConfigured) {
  // An invalid endpoint counts as none, both for the verdict and in the report.
  if (publicEndpoint && !publicEndpoint->isValid()) publicEndpoint.reset();
  const bool healthy = signalingConfigured && signalingRTTMillis && *signalingRTTMillis >= 0;
  ExternalReadinessReport report;
  report.natBehavior = natBehavior;
  report.publicEndpoint = publicEndpoint;
  if (healthy) {
    const std::string rtt = std::to_string(*signalingRTTMillis);
    report.signalingRTTMillis = signalingRTTMillis;
    // The verdict for three of the four cases below; only endpoint-independent mapping with a
    // valid endpoint replaces it. The symmetric case is tested first, so it wins whether or not an
    // endpoint was found.
    report.verdict = ExternalReadinessVerdict::symmetricNATWarning;
    if (natBehavior == NATMappingBehavior::symmetric) {
      report.headline = "대칭형 NAT 감지 — 외부 직접 연결이 제한될 수 있습니다";
      report.detail = thisComputerText<
          "현재 네트워크가 대칭형(Symmetric) NAT를 사용하고 있어 자동 UDP P2P 홀펀칭이 실패할 수 있습니다. "
          "외부 접속이 꼭 필요하다면 {computer} 공유기의 UPnP/수동 포트 포워딩 또는 개인 VPN을 함께 준비해 "
          "주세요.">;
    } else if (publicEndpoint && natBehavior == NATMappingBehavior::endpointIndependent) {
      report.verdict = ExternalReadinessVerdict::p2pReady;
      report.headline = "직접 연결을 시도할 수 있어요";
      report.detail = "점검 서버 응답은 " + rtt +
                      thisComputerText<
                          "ms입니다. 현재 네트워크의 UDP 경로를 확인했습니다. {computer} 쪽 네트워크와 실제 "
                          "연결 속도는 연결할 때 확인할 수 있습니다.">;
    } else if (publicEndpoint) {
      report.headline = "NAT 유형을 완전히 확인하지 못했습니다";
      report.detail =
          "점검 서버 응답은 " + rtt +
          "ms입니다. 두 번째 STUN 서버 응답이 없어 대칭형 NAT 여부를 확정하지 못했습니다. 잠시 후 다시 "
          "진단하거나 공유기 UPnP/포트 포워딩을 확인해 주세요.";
    } else {
      report.headline = "UDP 통신 제한 감지 — 외부 직접 연결이 어려울 수 있습니다";
      report.detail =
          "점검 서버 응답은 " + rtt +
          "ms입니다. STUN UDP 응답을 받지 못했습니다. 사내·공공 방화벽에서 UDP가 차단된 환경일 수 "
          "있으며, 이 경우 수동 포트 포워딩이나 개인 VPN이 필요합니다.";
    }
    return report;
  }
  // Reached only without a usable health answer, so the NAT behaviour no longer changes the
  // verdict; a public endpoint still shows that the network answers.
  if (publicEndpoint) {
    report.verdict = ExternalReadinessVerdict::signalingUnavailable;
    report.headline = "시그널링 서버에 연결할 수 없습니다";
    report.detail =
        signalingConfigured
            ? "공인 네트워크 경로는 확인했지만 점검 서버에서 응답을 받지 못했습니다. 잠시 후 다시 점검해 "
              "주세요."
            : "공인 네트워크 경로는 확인되었지만 시그널링 서버 주소가 설정되어 있지 않습니다. 외부 P2P "
              "연결을 사용하려면 유효한 시그널링 서버 설정이 필요합니다.";
    return report;
  }
  report.verdict = ExternalReadinessVerdict::offline;
  report.headline = "외부 네트워크 응답을 확인할 수 없습니다";
  report.detail =
      "인터넷 연결이 꺼져 있거나 방화벽에서 외부 통신이 차단되어 있습니다. Wi-Fi 또는 셀룰러 연결 상태를 "
      "확인한 뒤 "
      "다시 점검해 주세요. 같은 Wi-Fi 안의 로컬 직접 연결은 무료로 계속 사용할 수 있습니다.";
  return report;
}

}  // namespace kestrune::core::ExternalReachabilityProbe
