/*
 * Builds the list of addresses in order of preference. Each one goes through addCandidate, which
 * drops invalid and repeated endpoints, so of two equal endpoints the earlier keeps its place and
 * its route.
 */
#include "core/direct/DirectConnectionPlan.hpp"

#include <algorithm>

#include "core/direct/PublicIPv4.hpp"

namespace kestrune::core {

namespace {

bool equalIgnoringASCIICase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

void addCandidate(std::vector<DirectConnectionCandidate>& list, ConnectionRoute route,
                  const ConnectionEndpoint& endpoint) {
  if (list.size() >= DirectConnectionPlan::maximumCandidates) return;
  if (!ConnectionEndpoint::isValidHost(endpoint.host) || endpoint.port == 0) return;
  // The route is not compared: a configured endpoint equal to the mapped one adds nothing, even if
  // the host differs in letter case.
  const bool repeated = std::any_of(list.begin(), list.end(), [&](const DirectConnectionCandidate& existing) {
    return existing.endpoint.port == endpoint.port &&
           equalIgnoringASCIICase(existing.endpoint.host, endpoint.host);
  });
  if (!repeated) list.push_back(DirectConnectionCandidate{route, endpoint});
}

}  // namespace

std::vector<DirectConnectionCandidate> DirectConnectionPlan::candidates(const TrustedHost& host) {
  std::vector<DirectConnectionCandidate> list;
  addCandidate(list, ConnectionRoute::local, ConnectionEndpoint{host.host, host.port});
  // Only the mapped endpoint must be a public IPv4 address; the configured one below may be a name
  // or a private address.
  if (host.automaticExternalEndpoint && PublicIPv4::isPublic(host.automaticExternalEndpoint->host)) {
    addCandidate(list, ConnectionRoute::external, *host.automaticExternalEndpoint);
  }
  if (host.externalEndpoint) addCandidate(list, ConnectionRoute::external, *host.externalEndpoint);
  return list;
}

}  // namespace kestrune::core
