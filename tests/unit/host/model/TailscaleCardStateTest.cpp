/*
 * Checks what the Tailscale card offers for a given situation: which buttons work, which
 * indicators turn and whether the address row shows. A card is a plain value, so a test fills in
 * the connection state and three activity flags and asks it directly, with no clock or fake. The
 * state texts are asked by kind alone, without a card.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "host/model/TailscaleCardState.hpp"

namespace kestrune {
namespace {

using Kind = TailscaleState::Kind;

// Every combination of the four inputs against the card's rules.
TEST(TailscaleCardStateTest, EnablementMatrix) {
  // Eight kinds times eight flag patterns make 64 cards. The list is kept by hand, so a kind added
  // to the enum is not covered until it is entered here.
  const std::vector<Kind> kinds = {
      Kind::ready,    Kind::missingApp, Kind::needsLogin, Kind::stopped, Kind::stoppedAuthenticated,
      Kind::starting, Kind::offline,    Kind::error};
  for (const auto kind : kinds) {
    for (int bits = 0; bits < 8; ++bits) {
      TailscaleCardState card;
      card.state = kind;
      // Each flag takes one bit, and a nonzero result converts to true. With bits = 5 the card is
      // checking and enabling external access but performing no action: apply and refresh are both
      // disabled.
      card.isChecking = bits & 1;
      card.isPerformingAction = bits & 2;
      card.isEnablingExternal = bits & 4;
      // Kind number and bit pattern, to find the failing combination among the 64.
      const auto name = std::to_string(static_cast<int>(kind)) + "/" + std::to_string(bits);
      EXPECT_EQ(card.applyAndWaitEnabled(), !card.isEnablingExternal && !card.isPerformingAction) << name;
      EXPECT_TRUE(card.openAppEnabled()) << name;
      EXPECT_EQ(card.refreshEnabled(), !card.isChecking && !card.isPerformingAction) << name;
      EXPECT_EQ(card.addressActionsEnabled(),
                kind == Kind::ready && !card.isChecking && !card.isPerformingAction)
          << name;
      EXPECT_EQ(card.showsCheckingIndicator(), card.isChecking) << name;
      EXPECT_EQ(card.showsEnablingIndicator(), card.isEnablingExternal) << name;
      EXPECT_EQ(card.showsAddressRow(), kind == Kind::ready) << name;
    }
  }
}

// The same card as ready with bits = 6 in the matrix, but with the expected answers written out,
// so a mistake shared by the matrix's formulas and the card would show here.
TEST(TailscaleCardStateTest, ConnectFlowRunningLeavesOnlyOpenEnabled) {
  TailscaleCardState card;
  card.state = Kind::ready;
  card.isPerformingAction = true;
  card.isEnablingExternal = true;
  EXPECT_FALSE(card.applyAndWaitEnabled());
  EXPECT_FALSE(card.refreshEnabled());
  EXPECT_FALSE(card.addressActionsEnabled());
  EXPECT_TRUE(card.openAppEnabled());
}

TEST(TailscaleCardStateTest, StateTexts) {
  EXPECT_EQ(TailscaleCardState::stateText(Kind::ready),
            "이 컴퓨터의 Tailscale 주소를 확인했습니다. 외부 접속은 별도 점검이 필요합니다.");
  EXPECT_EQ(TailscaleCardState::stateText(Kind::missingApp),
            "Tailscale 앱을 패키지 설치 프로그램으로 설치해 주세요.");
  EXPECT_EQ(TailscaleCardState::stateText(Kind::needsLogin), "Tailscale에서 로그인해 주세요.");
  EXPECT_EQ(TailscaleCardState::stateText(Kind::stopped),
            "Tailscale 연결이 꺼져 있습니다. 앱에서 켜 주세요.");
  // Compared with the text for stopped, not with a literal: the two kinds may be reworded but must
  // stay the same to the user.
  EXPECT_EQ(TailscaleCardState::stateText(Kind::stoppedAuthenticated),
            TailscaleCardState::stateText(Kind::stopped));
  EXPECT_EQ(TailscaleCardState::stateText(Kind::starting),
            "Tailscale 연결을 준비 중입니다. 잠시 후 새로고침하세요.");
  EXPECT_EQ(TailscaleCardState::stateText(Kind::offline),
            "Tailscale이 오프라인입니다. 앱에서 연결 상태를 확인하세요.");
  EXPECT_EQ(TailscaleCardState::stateText(Kind::error),
            "현재 주소를 확인하지 못했습니다. Tailscale을 확인하고 다시 시도하세요.");
}

}  // namespace
}  // namespace kestrune
