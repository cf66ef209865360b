/*
 * Decides which addresses the support page may navigate to and how the end of a load is judged.
 * isAllowed works on the parsed address and compares lower-cased hosts, while classify reduces the
 * engine's report to shown, ignored or failure with the help of isFailingResponse.
 */
#include "host/support/SupportWebNavigationPolicy.hpp"

#include <boost/url/parse.hpp>

namespace kestrune {

namespace {

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

SupportWebNavigationPolicy::SupportWebNavigationPolicy(std::optional<std::string> allowedHost,
                                                       std::string supportHost, std::string challengeHost)
    : allowedHost_(std::move(allowedHost)),
      supportHost_(lowerASCII(supportHost)),
      challengeHost_(lowerASCII(challengeHost)) {}

bool SupportWebNavigationPolicy::isAllowed(std::string_view url) const {
  const auto lowered = lowerASCII(url);
  // Only the exact text matches: "about:blank#top" falls through and is refused for its scheme.
  if (lowered == "about:blank" || lowered == "about:srcdoc") return true;
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  if (lowerASCII(parsed->scheme()) != "https") return false;
  if (!parsed->has_authority()) return false;
  const auto encoded = parsed->encoded_host();
  if (encoded.empty()) return false;
  const auto host = lowerASCII(std::string_view(encoded.data(), encoded.size()));
  // allowedHost_ is compared as it was given, so the caller must pass it in lower case; the
  // constructor lowers only the other two hosts.
  if (allowedHost_ && *allowedHost_ == host) return true;
  if (!supportHost_.empty() && host == supportHost_) return true;
  if (!challengeHost_.empty()) {
    if (host == challengeHost_) return true;
    // The leading dot keeps the match on a label boundary: for "example.com", "a.example.com"
    // passes but "badexample.com" does not.
    const auto suffix = "." + challengeHost_;
    if (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  }
  return false;
}

bool SupportWebNavigationPolicy::isFailingResponse(bool mainFrame, int httpStatus) {
  return mainFrame && httpStatus >= firstServerErrorStatus;
}

// A failed load with HTTP code 404 counts as shown and 503 as a failure. Code -3 means cancelled
// only in the connection and internal domains; in the dns domain it is a failure.
SupportWebNavigationPolicy::LoadOutcome SupportWebNavigationPolicy::classify(const LoadResult& result) {
  switch (result.ending) {
    case LoadResult::Ending::finished:
      return LoadOutcome::shown;
    case LoadResult::Ending::stopped:
      return LoadOutcome::ignored;
    case LoadResult::Ending::failed:
      break;
  }
  // The engine reports an HTTP error status as a failed load although the
  // server's page is on screen; only server errors end the page.
  if (result.domain == LoadResult::Domain::http)
    return isFailingResponse(true, result.code) ? LoadOutcome::failure : LoadOutcome::shown;
  if ((result.domain == LoadResult::Domain::connection || result.domain == LoadResult::Domain::internal) &&
      result.code == abortedCode)
    return LoadOutcome::ignored;
  return LoadOutcome::failure;
}

}  // namespace kestrune
