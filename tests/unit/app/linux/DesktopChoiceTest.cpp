/*
 * Feeds chooseDesktop a table of login sessions and checks the backend it picks, whether it
 * reports a problem, and whether it asked about Mutter at all. Each session lists its type,
 * Wayland display, X display and a named X display, in that order. The Mutter question is passed
 * in as a callable, so the test supplies the answer itself.
 */
#include "app/linux/DesktopChoice.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(DesktopChoice, SessionDecidesTheBackendAndWhyNothingIsServed) {
  struct Case {
    const char* name;
    DesktopSession session;
    bool mutterOffered;
    DesktopBackend backend;
    bool problem;
    bool mutterAsked;
  };
  const Case cases[] = {
      {"x11 session", {"x11", "", ":0", ""}, true, DesktopBackend::x11, false, false},
      {"x11 session without DISPLAY", {"x11", "", "", ""}, true, DesktopBackend::x11, true, false},
      {"no session type, only DISPLAY", {"", "", ":0", ""}, true, DesktopBackend::x11, false, false},
      {"gnome wayland with xwayland",
       {"wayland", "wayland-0", ":0", ""},
       true,
       DesktopBackend::mutter,
       false,
       true},
      {"wayland display without session type",
       {"", "wayland-0", "", ""},
       true,
       DesktopBackend::mutter,
       false,
       true},
      {"other wayland compositor",
       {"wayland", "wayland-0", ":0", ""},
       false,
       DesktopBackend::none,
       true,
       true},
      {"x11 session type wins over a stray WAYLAND_DISPLAY",
       {"x11", "wayland-0", ":0", ""},
       true,
       DesktopBackend::x11,
       false,
       false},
      {"a named X display wins over the session",
       {"wayland", "wayland-0", "", ":99"},
       true,
       DesktopBackend::x11,
       false,
       false},
  };
  for (const auto& c : cases) {
    bool asked = false;
    // The callable records that it ran, which the returned choice cannot show. The X11 rows offer
    // Mutter and still require asked to stay false, so deciding on X11 must not query it.
    const auto choice = chooseDesktop(c.session, [&] {
      asked = true;
      return c.mutterOffered;
    });
    EXPECT_EQ(choice.backend, c.backend) << c.name;
    EXPECT_EQ(choice.problem.has_value(), c.problem) << c.name;
    EXPECT_EQ(asked, c.mutterAsked) << c.name;
  }
}

}  // namespace
}  // namespace kestrune
