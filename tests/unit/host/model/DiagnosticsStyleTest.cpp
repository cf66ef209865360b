/*
 * Checks how host states turn into what the diagnostics page draws: a colour role, a pill with its
 * label and pulse, or a result row. Roles are the middle step, since a status or tone first picks
 * a role and StudioColour::of then turns that role into numbers for the dark or light appearance.
 * Most checks walk a table of inputs and expected results, and the functions under test are called
 * directly, with no fixture or state kept between cases.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/model/DiagnosticsStyle.hpp"
#include "host/model/StudioColour.hpp"

namespace kestrune {
namespace {

using Role = StudioColourRole;
using Phase = TrustedListener::Phase;
namespace Style = DiagnosticsStyle;

// Each role has different dark and light values, so a swapped appearance flag fails on every row.
// Only the dark hairline and subtleFill give a fourth component, 0.1 and 0.05; the other entries
// leave it at its default.
TEST(DiagnosticsStyleTest, ColourRolesInBothAppearances) {
  struct Case {
    Role role;
    StudioColour dark;
    StudioColour light;
  };
  const std::vector<Case> cases = {
      {Role::accent, {0.22, 0.741, 0.973}, {0.031, 0.341, 0.808}},
      {Role::success, {0.204, 0.827, 0.54}, {0.024, 0.451, 0.306}},
      {Role::warning, {0.984, 0.749, 0.141}, {0.706, 0.325, 0.035}},
      {Role::secondary, {0.73, 0.8, 0.89}, {0.24, 0.33, 0.45}},
      {Role::hairline, {1, 1, 1, 0.1}, {0.902, 0.91, 0.925}},
      {Role::subtleFill, {1, 1, 1, 0.05}, {0.969, 0.973, 0.98}},
      {Role::inkOnAccent, {0.024, 0.075, 0.133}, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StudioColour::of(c.role, true), c.dark) << static_cast<int>(c.role);
    EXPECT_EQ(StudioColour::of(c.role, false), c.light) << static_cast<int>(c.role);
  }
  // The four tones lead to four different roles, so no two of them look alike.
  EXPECT_EQ(StudioColour::roleOf(HostPathStatus::Tone::idle), Role::secondary);
  EXPECT_EQ(StudioColour::roleOf(HostPathStatus::Tone::pending), Role::accent);
  EXPECT_EQ(StudioColour::roleOf(HostPathStatus::Tone::attention), Role::warning);
  EXPECT_EQ(StudioColour::roleOf(HostPathStatus::Tone::active), Role::success);
}

TEST(DiagnosticsStyleTest, MappingStatusToColourPillAndRow) {
  struct Case {
    DirectMappingStatus status;
    Role colour;
    bool pulsing;
    Style::MappingResultRow row;
  };
  // Only checking pulses. Idle and checking both give no result row, so a row appears only once
  // there is an outcome, good or bad.
  const std::vector<Case> cases = {
      {DirectMappingStatus::idle(), Role::secondary, false, Style::MappingResultRow::none},
      {DirectMappingStatus::checking(), Role::accent, true, Style::MappingResultRow::none},
      {DirectMappingStatus::mapped({"203.0.113.7", 40000}), Role::success, false,
       Style::MappingResultRow::mapped},
      {DirectMappingStatus::unavailable("이중 NAT"), Role::warning, false,
       Style::MappingResultRow::unavailable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Style::mappingColour(c.status), c.colour);
    // The label is handed in by the caller and must reach the pill unchanged, whatever the status.
    EXPECT_EQ(Style::mappingPill(c.status, "라벨"), (Style::Pill{"라벨", c.colour, c.pulsing}));
    EXPECT_EQ(Style::mappingResultRow(c.status), c.row);
  }
}

// Pending uses the same accent role as a mapping check in progress, but without the pulse. The
// last two checks compare the colour alone.
TEST(DiagnosticsStyleTest, LocalPillFollowsTheToneAndNeverPulses) {
  EXPECT_EQ(Style::localPill({"대기 중", "d", HostPathStatus::Tone::pending}),
            (Style::Pill{"대기 중", Role::accent, false}));
  EXPECT_EQ(Style::localPill({"연결 중", "d", HostPathStatus::Tone::active}),
            (Style::Pill{"연결 중", Role::success, false}));
  EXPECT_EQ(Style::localPill({"수신 실패", "d", HostPathStatus::Tone::attention}).colour, Role::warning);
  EXPECT_EQ(Style::localPill({"꺼짐", "d", HostPathStatus::Tone::idle}).colour, Role::secondary);
}

TEST(DiagnosticsStyleTest, P2PColourAndNATPill) {
  const auto listening = P2PSignalingState::listening(2);
  struct Case {
    Phase phase;
    P2PSignalingState signaling;
    NATMappingBehavior nat;
    Role expected;
  };
  // Phase and signaling are decided before the NAT type: a waiting listener behind a symmetric NAT
  // is secondary, not warning. Once the phase is ready and signaling listens, symmetric gives
  // warning, while an unknown NAT still counts as success.
  const std::vector<Case> cases = {
      {Phase::ready, listening, NATMappingBehavior::unknown, Role::success},
      {Phase::ready, listening, NATMappingBehavior::endpointIndependent, Role::success},
      {Phase::ready, listening, NATMappingBehavior::symmetric, Role::warning},
      {Phase::waiting, listening, NATMappingBehavior::symmetric, Role::secondary},
      {Phase::ready, P2PSignalingState::disabled(), NATMappingBehavior::symmetric, Role::secondary},
      {Phase::ready, P2PSignalingState::unavailable("x"), NATMappingBehavior::endpointIndependent,
       Role::secondary},
  };
  for (const auto& c : cases) EXPECT_EQ(Style::p2pColour(c.phase, c.signaling, c.nat), c.expected);

  // No label means no pill. Otherwise the first flag gives warning, the second success, and
  // neither gives accent, which is how a STUN check still under way looks.
  EXPECT_EQ(Style::natPill(std::nullopt), std::nullopt);
  EXPECT_EQ(Style::natPill(HostStatusTexts::NATBehaviorLabel{"대칭 NAT", true, false}),
            (Style::Pill{"대칭 NAT", Role::warning, false}));
  EXPECT_EQ(Style::natPill(HostStatusTexts::NATBehaviorLabel{"P2P 적합 NAT", false, true}),
            (Style::Pill{"P2P 적합 NAT", Role::success, false}));
  EXPECT_EQ(Style::natPill(HostStatusTexts::NATBehaviorLabel{"STUN 확인 중", false, false}),
            (Style::Pill{"STUN 확인 중", Role::accent, false}));
  // A warning wins over a good flag.
  EXPECT_EQ(Style::natPill(HostStatusTexts::NATBehaviorLabel{"x", true, true})->colour, Role::warning);
}

}  // namespace
}  // namespace kestrune
