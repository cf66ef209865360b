/*
 * Checks the pure functions that turn a Facts value into the texts, symbols and colours the host's
 * windows show. Most tests are tables: a row starts from the facts built by waiting(), changes a
 * few fields and states the expected result. Rows often set several competing conditions at once,
 * so they pin the order in which the functions test them as well as the wording. No model, queue
 * or fake is involved, and the facts are built anew for each row, so rows do not affect each
 * other.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/direct/ConnectionEndpoint.hpp"
#include "host/model/HostModel.hpp"
#include "host/model/HostStatusTexts.hpp"

namespace kestrune {
namespace {

using namespace HostStatusTexts;
using Phase = TrustedListener::Phase;
using Tone = HostPathStatus::Tone;
using Route = core::ConnectionRoute;

// Serving, listener ready, one registered device, a valid address.
Facts waiting() {
  // Fields not set here keep the defaults of Facts, so a row that relies on one, such as the idle
  // mapping, depends on that default. Changing a value here shifts the meaning of many rows below.
  Facts f;
  f.isServing = true;
  f.hasDevices = true;
  f.listenerPhase = Phase::ready;
  f.address = "192.168.1.20";
  f.hasSignalingURL = true;
  return f;
}

// One row of a path table. setUp edits a fresh copy of the waiting facts, and expected holds
// title, detail and tone, which are compared together.
struct PathCase {
  const char* name;
  std::function<void(Facts&)> setUp;
  HostPathStatus expected;
};

// The order pinned here is failed listener, not serving, local session, no device, and then the
// listener's phase, with the address looked at once the phase is ready. Moving a check in
// localPathStatus breaks the rows that set two conditions.
TEST(HostStatusTextsTest, LocalPathStatusFirstMatchingRowWins) {
  const std::vector<PathCase> cases = {
      {"failed listener outranks not serving",
       [](Facts& f) {
         // Both conditions hold, so this row fails if serving is tested before the failed phase.
         f.listenerPhase = Phase::failed;
         f.isServing = false;
       },
       {"수신 실패", "연결 포트를 열지 못했어요. 포트 사용 여부를 확인해 주세요.", Tone::attention}},
      {"not serving",
       [](Facts& f) { f.isServing = false; },
       {"꺼짐", "접속을 허용하면 신뢰한 기기의 연결을 기다립니다.", Tone::idle}},
      {"local session",
       [](Facts& f) {
         f.activeRoute = Route::local;
         // With a ready listener an empty address alone would ask the owner to check the address;
         // clearing it here shows that the local session is tested first.
         f.address.clear();
       },
       {"연결 중", "같은 네트워크에서 기기 인증을 마쳤어요.", Tone::active}},
      {"no device, any phase short of failed",
       [](Facts& f) {
         f.hasDevices = false;
         // On its own this phase gives the network-waiting text, so the row shows that the missing
         // device outranks it.
         f.listenerPhase = Phase::waiting;
       },
       {"등록 전", "먼저 새 기기를 추가해 주세요. 등록한 기기만 접속할 수 있어요.", Tone::pending}},
      {"ready with a valid address",
       [](Facts&) {},
       {"대기 중", "등록한 기기의 연결을 기다리고 있어요.", Tone::pending}},
      {"a session from outside leaves the waiting value",
       [](Facts& f) { f.activeRoute = Route::p2p; },
       {"대기 중", "등록한 기기의 연결을 기다리고 있어요.", Tone::pending}},
      {"ready with an empty address",
       [](Facts& f) { f.address.clear(); },
       {"주소 확인", "연결 진단에서 이 컴퓨터의 로컬 주소를 확인해 주세요.", Tone::attention}},
      {"waiting for the network",
       [](Facts& f) { f.listenerPhase = Phase::waiting; },
       {"네트워크 대기", "컴퓨터의 네트워크 연결을 확인해 주세요.", Tone::attention}},
      {"starting",
       [](Facts& f) { f.listenerPhase = Phase::starting; },
       {"준비 중", "등록한 기기의 접속을 받을 포트를 여는 중이에요.", Tone::pending}},
      {"stopped while serving",
       [](Facts& f) { f.listenerPhase = Phase::stopped; },
       {"준비 중", "등록한 기기의 접속을 받을 포트를 여는 중이에요.", Tone::pending}},
  };
  for (const auto& c : cases) {
    // A new copy for each row, so that edits do not pile up from one row to the next.
    auto f = waiting();
    c.setUp(f);
    EXPECT_EQ(localPathStatus(f), c.expected) << c.name;
  }
}

// Here not serving comes before any session, then a session from outside, no device, a listener
// that is not ready, the automatic mapping switched off, and last the mapping's own status.
// Signaling is consulted only when the mapping is idle.
TEST(HostStatusTextsTest, ExternalPathStatusFirstMatchingRowWins) {
  // Shared by the P2P and TCP rows, whose results differ only in the title.
  const char* connected = "기기 인증을 마쳤어요. 사용 중인 네트워크는 기기에서 확인해 주세요.";
  const std::vector<PathCase> cases = {
      {"not serving, even in session",
       [](Facts& f) {
         // A p2p session alone would read as connected; with serving off it must not.
         f.isServing = false;
         f.activeRoute = Route::p2p;
       },
       {"미확인", "접속을 허용한 뒤 외부 네트워크에서 직접 연결해 보세요.", Tone::idle}},
      {"p2p session", [](Facts& f) { f.activeRoute = Route::p2p; }, {"P2P 연결 중", connected, Tone::active}},
      {"external session",
       [](Facts& f) { f.activeRoute = Route::external; },
       {"TCP 연결 중", connected, Tone::active}},
      {"no device",
       [](Facts& f) { f.hasDevices = false; },
       {"미확인", "기기를 등록한 뒤 다른 네트워크에서 연결해 보세요.", Tone::idle}},
      {"listener not ready",
       [](Facts& f) { f.listenerPhase = Phase::waiting; },
       {"미확인", "컴퓨터에서 연결 대기를 시작한 뒤에 확인할 수 있어요.", Tone::idle}},
      {"local session is judged like no session",
       [](Facts& f) {
         // Three edits test two rules: a local session does not count as an outside connection,
         // and the switched-off mapping outranks the checking status, which would otherwise give a
         // pending tone.
         f.activeRoute = Route::local;
         f.autoExternalEnabled = false;
         f.autoExternalStatus = DirectMappingStatus::checking();
       },
       {"미확인", "자동 포트 매핑이 꺼져 있어요. 외부망에서 직접 연결을 확인하세요.", Tone::idle}},
      {"mapped",
       [](Facts& f) {
         // The mapped address and port do not appear in the expected text, and the tone stays
         // idle: a mapping alone does not prove that the computer can be reached from outside.
         f.autoExternalStatus = DirectMappingStatus::mapped(core::ConnectionEndpoint{"203.0.113.9", 40000});
       },
       {"미확인", "포트를 매핑했어요. 외부망에서 직접 연결을 확인하세요.", Tone::idle}},
      {"checking",
       [](Facts& f) { f.autoExternalStatus = DirectMappingStatus::checking(); },
       {"매핑 확인 중", "공유기가 포트 매핑을 지원하는지 확인하고 있어요.", Tone::pending}},
      {"unavailable",
       [](Facts& f) { f.autoExternalStatus = DirectMappingStatus::unavailable("router said no"); },
       {"미확인", "자동 매핑을 사용할 수 없어요. 연결 진단에서 다른 경로를 확인하세요.", Tone::attention}},
      {"idle mapping, signaling listening",
       [](Facts& f) { f.p2pSignalingState = P2PSignalingState::listening(0); },
       {"미확인", "P2P 요청 대기 중이에요. 외부망에서 직접 연결을 확인하세요.", Tone::idle}},
      {"idle mapping, signaling not listening",
       [](Facts& f) { f.p2pSignalingState = P2PSignalingState::unavailable("x"); },
       {"미확인", "외부 네트워크에서 실제 연결을 확인해 주세요.", Tone::idle}},
  };
  for (const auto& c : cases) {
    auto f = waiting();
    c.setUp(f);
    EXPECT_EQ(externalPathStatus(f), c.expected) << c.name;
  }
}

// A probe that is checking or needs a relaunch decides first, even with every permission granted,
// and the relaunch text is passed through as given. For the other probe states the flags decide:
// notGranted with the screen flag set still counts as screen allowed. Input control is required
// only while allowControl is on, so screen true with both control flags false is ready.
TEST(HostStatusTextsTest, PermissionTextAndReadinessFollowTheirTables) {
  using Probe = ScreenCaptureProbeState;
  struct Case {
    Probe probe;
    bool screen, allowControl, control;
    const char* text;
    bool ready;
  };
  const std::vector<Case> cases = {
      {Probe::relaunchRequired("다시 열어 주세요"), true, true, true, "다시 열어 주세요", false},
      {Probe::checking(), true, true, true, "화면을 기록할 수 있는지 확인하고 있어요.", false},
      {Probe::unknown(), false, true, false, "이 컴퓨터에서 화면 캡처와 입력 제어를 쓸 수 있어야 해요.",
       false},
      {Probe::notGranted(), false, false, false, "컴퓨터 화면을 공유하려면 화면 캡처를 쓸 수 있어야 해요.",
       false},
      {Probe::ready(), false, true, true, "컴퓨터 화면을 공유하려면 화면 캡처를 쓸 수 있어야 해요.", false},
      {Probe::ready(), true, false, false, "화면 캡처를 쓸 수 있어요. 원격 조작은 꺼져 있어요.", true},
      {Probe::unknown(), true, true, true, "화면 캡처와 입력 제어를 쓸 수 있어요.", true},
      {Probe::notGranted(), true, true, false, "원격으로 조작하려면 입력 제어를 쓸 수 있어야 해요.", false},
  };
  for (const auto& c : cases) {
    auto f = waiting();
    f.screenProbeState = c.probe;
    f.screenAllowed = c.screen;
    f.allowControl = c.allowControl;
    f.controlAllowed = c.control;
    EXPECT_EQ(permissionStatusText(f), c.text) << c.text;
    EXPECT_EQ(permissionsReady(f), c.ready) << c.text;
  }
}

// The long label says why an idle mapping has not started, while the short one folds those reasons
// into one word. A mapped, unavailable or checking status is shown without regard to the flags, as
// the first row proves with all three false. For an idle status the order is switched off, not
// serving, no device, and then the port being prepared. This differs from externalPathStatus,
// where the switch outranks the mapping status.
TEST(HostStatusTextsTest, MappingLabelsLongAndShort) {
  struct Case {
    DirectMappingStatus status;
    bool enabled, serving, devices;
    const char* longLabel;
    const char* shortLabel;
  };
  const auto mapped = DirectMappingStatus::mapped(core::ConnectionEndpoint{"203.0.113.9", 1});
  const std::vector<Case> cases = {
      {mapped, false, false, false, "매핑됨 · 외부망 확인 필요", "매핑됨"},
      {DirectMappingStatus::unavailable("x"), true, true, true, "미지원 또는 이중 공유기 환경", "미지원"},
      {DirectMappingStatus::checking(), true, true, true, "NAT-PMP · UPnP 확인 중…", "확인 중"},
      {DirectMappingStatus::idle(), false, true, true, "꺼짐", "꺼짐"},
      {DirectMappingStatus::idle(), true, false, true, "접속 허용 시 시작", "대기"},
      {DirectMappingStatus::idle(), true, true, true, "포트 준비 중", "대기"},
      {DirectMappingStatus::idle(), true, true, false, "기기 등록 후 시작", "대기"},
  };
  for (const auto& c : cases) {
    auto f = waiting();
    f.autoExternalStatus = c.status;
    f.autoExternalEnabled = c.enabled;
    f.isServing = c.serving;
    f.hasDevices = c.devices;
    EXPECT_EQ(externalMappingLabel(f), c.longLabel);
    EXPECT_EQ(autoMappingShortLabel(f), c.shortLabel);
  }
  // The separators are U+00B7 between spaces and a single U+2026.
  auto f = waiting();
  f.autoExternalStatus = DirectMappingStatus::checking();
  // Spells the checking label by code point, so a look-alike separator or three plain dots cannot
  // slip into both the table and the code unnoticed.
  EXPECT_EQ(externalMappingLabel(f), "NAT-PMP \u00B7 UPnP \uD655\uC778 \uC911\u2026");
}

// A listening state shows its device count, zero included, even with no URL and serving off, and
// an unavailable state shows its own message. Only the disabled state looks at the facts, first
// for a missing URL and then for serving.
TEST(HostStatusTextsTest, SignalingAndNATLabels) {
  struct Case {
    P2PSignalingState state;
    bool url, serving;
    const char* text;
  };
  const std::vector<Case> cases = {
      {P2PSignalingState::listening(2), false, false, "등록된 기기 2대 대기 중"},
      {P2PSignalingState::listening(0), true, true, "등록된 기기 0대 대기 중"},
      {P2PSignalingState::unavailable("시그널링 서버에 연결하지 못했습니다."), true, true,
       "시그널링 서버에 연결하지 못했습니다."},
      {P2PSignalingState::disabled(), false, true, "시그널링 미설정"},
      {P2PSignalingState::disabled(), true, true, "기기 등록 후 대기"},
      {P2PSignalingState::disabled(), true, false, "접속 허용 꺼짐"},
  };
  for (const auto& c : cases) {
    auto f = waiting();
    f.p2pSignalingState = c.state;
    f.hasSignalingURL = c.url;
    f.isServing = c.serving;
    EXPECT_EQ(signalingStatusLabel(f), c.text);
  }

  // The waiting facts do not have signaling listening, so a known NAT behaviour still yields no
  // label until the state is set below.
  auto f = waiting();
  f.natBehavior = NATMappingBehavior::symmetric;
  EXPECT_EQ(natBehaviorLabel(f), std::nullopt) << "absent unless listening";
  f.p2pSignalingState = P2PSignalingState::listening(1);
  EXPECT_EQ(natBehaviorLabel(f), (NATBehaviorLabel{"대칭 NAT", true, false}));
  f.natBehavior = NATMappingBehavior::endpointIndependent;
  EXPECT_EQ(natBehaviorLabel(f), (NATBehaviorLabel{"P2P 적합 NAT", false, true}));
  f.natBehavior = NATMappingBehavior::unknown;
  // An unknown behaviour sets neither flag, so it is presented as neither the symmetric nor the
  // suitable case.
  EXPECT_EQ(natBehaviorLabel(f), (NATBehaviorLabel{"STUN 확인 중", false, false}));
}

// One Facts value is edited step by step, so each expectation also depends on the fields set
// before it. The parts come in the order codec, size, route, audio.
TEST(HostStatusTextsTest, SessionSummaryLeavesEmptyPartsOut) {
  auto f = waiting();
  // Size, route and audio are still unset, so the codec must stand alone without a trailing
  // separator.
  f.activeVideoCodec = core::VideoCodec::hevc;
  EXPECT_EQ(sessionSummary(f), "HEVC");
  f.activeVideoCodec = core::VideoCodec::h264;
  f.streamSize = "1920 × 1080";
  f.activeRoute = Route::local;
  f.allowSystemAudio = true;
  f.activeAudioCodec = core::AudioCodec::aacELD;
  EXPECT_EQ(sessionSummary(f), "H.264 · 1920 × 1080 · 로컬 LAN · AAC-ELD");
  f.activeVideoCodec = core::VideoCodec::hevc444;
  f.activeRoute = Route::p2p;
  f.activeAudioCodec = core::AudioCodec::pcm16;
  EXPECT_EQ(sessionSummary(f), "HEVC High-Chroma · 1920 × 1080 · P2P UDP · PCM16");
  // The audio codec is still pcm16 here; switching the setting off is what removes the last part.
  f.allowSystemAudio = false;
  f.activeRoute = Route::external;
  EXPECT_EQ(sessionSummary(f), "HEVC High-Chroma · 1920 × 1080 · TCP") << "audio follows the setting";
}

// The primary name is judged before the secondary, which counts only if the primary names neither
// device: MacBook Pro with iPhone 15 gives iphone, while 아이폰 with iPad stays iphone. Within one
// name iPad is tested before iPhone, so a name holding both gives the iPad symbol. Matching
// ignores case and knows the Korean names, but 폰 alone is not enough and falls back to the
// combined symbol.
TEST(HostStatusTextsTest, DeviceSymbolNames) {
  struct Case {
    const char* primary;
    std::optional<const char*> secondary;
    const char* symbol;
  };
  const std::vector<Case> cases = {
      {"iPad Pro 13-inch (M4)", std::nullopt, "ipad.landscape"},
      {"MacBook Pro", "iPhone 15", "iphone"},
      {"내 폰", std::nullopt, "ipad.and.iphone"},
      {"iPhone and iPad", std::nullopt, "ipad.landscape"},
      {"IPHONE15,2", std::nullopt, "iphone"},
      {"엄마 아이패드", std::nullopt, "ipad.landscape"},
      {"아이폰", "iPad", "iphone"},
      {"Galaxy", "Pixel", "ipad.and.iphone"},
  };
  for (const auto& c : cases) {
    // Converted by hand so that an absent secondary stays absent and no string view is built from
    // a missing pointer.
    const std::optional<std::string_view> secondary =
        c.secondary ? std::optional<std::string_view>(*c.secondary) : std::nullopt;
    EXPECT_EQ(deviceSymbolName(c.primary, secondary), c.symbol) << c.primary;
  }
}

TEST(HostStatusTextsTest, TimestampVersionAndDownloadPage) {
  // The expected time is in UTC, so the zone is fixed for the process, and tzset makes the C
  // library read it before the formatting.
  setenv("TZ", "UTC", 1);
  tzset();
  // 2026-03-07 15:05:09 UTC.
  const auto date = std::chrono::system_clock::time_point(std::chrono::seconds(1772895909));
  // The month and day keep their leading zeros, and the hour is on the 24-hour clock.
  EXPECT_EQ(formattedTimestamp(date), "2026.03.07 15:05:09");
  EXPECT_FALSE(currentAppVersion().empty());
  const auto url = std::string(downloadPageURL());
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(url.rfind("https://", 0), 0u);
  // Nine is the length of the fragment with its hash sign, so this compares the end of the
  // address.
  EXPECT_EQ(url.substr(url.size() - 9), "#download");
}

// Four tones in two colour schemes, with components given as fractions of one. The numbers are
// repeated here on purpose, so a change to a theme colour has to be made in both places.
TEST(HostStatusTextsTest, ToneColoursAreTheThemeValues) {
  using C = SRGBColor;
  EXPECT_EQ(HostPathStatus::color(Tone::idle, ColorScheme::dark), (C{0.73, 0.8, 0.89}));
  EXPECT_EQ(HostPathStatus::color(Tone::idle, ColorScheme::light), (C{0.24, 0.33, 0.45}));
  EXPECT_EQ(HostPathStatus::color(Tone::pending, ColorScheme::dark), (C{0.22, 0.741, 0.973}));
  EXPECT_EQ(HostPathStatus::color(Tone::pending, ColorScheme::light), (C{0.031, 0.341, 0.808}));
  EXPECT_EQ(HostPathStatus::color(Tone::attention, ColorScheme::dark), (C{0.984, 0.749, 0.141}));
  EXPECT_EQ(HostPathStatus::color(Tone::attention, ColorScheme::light), (C{0.706, 0.325, 0.035}));
  EXPECT_EQ(HostPathStatus::color(Tone::active, ColorScheme::dark), (C{0.204, 0.827, 0.54}));
  EXPECT_EQ(HostPathStatus::color(Tone::active, ColorScheme::light), (C{0.024, 0.451, 0.306}));
}

}  // namespace
}  // namespace kestrune
