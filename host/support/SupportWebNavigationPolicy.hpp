#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// What the support web view lets the page do: which addresses it may open
// (in the main frame and in sub-frames alike) and which page loads count as
// shown, failed or merely cancelled.
class SupportWebNavigationPolicy {
 public:
  // How a page load ended, as the web engine reports it.
  struct LoadResult {
    enum class Ending { finished, stopped, failed };
    enum class Domain { none, internal, connection, certificate, http, ftp, dns, other };
    Ending ending = Ending::finished;
    Domain domain = Domain::none;
    // The engine's error code; the status code for Domain::http.
    int code = 0;
  };
  enum class LoadOutcome { shown, ignored, failure };

  // The engine's code for a load that was cancelled (a newer navigation or a
  // refused one took its place): not a failure of the page.
  static constexpr int abortedCode = -3;
  // Main-frame answers from this status on are server failures.
  static constexpr int firstServerErrorStatus = 500;

  // `allowedHost`: the lower-cased host of the contact page the sheet shows;
  // `supportHost` and `challengeHost` come from the build configuration.
  SupportWebNavigationPolicy(std::optional<std::string> allowedHost, std::string supportHost,
                             std::string challengeHost);

  // Whether a navigation to `url` may go ahead: about:blank and about:srcdoc,
  // or https to the allowed host, the support host, or the challenge host and
  // its subdomains. Port, user, path and query do not matter.
  bool isAllowed(std::string_view url) const;

  // Whether a response ends the page: a main-frame HTTP answer of 500 or more.
  static bool isFailingResponse(bool mainFrame, int httpStatus);

  // A finished or failed main-frame load: shown (a page below 500 is shown as
  // the server sent it), ignored (cancelled) or a failure.
  static LoadOutcome classify(const LoadResult& result);

 private:
  std::optional<std::string> allowedHost_;
  std::string supportHost_;
  std::string challengeHost_;
};

}  // namespace kestrune
