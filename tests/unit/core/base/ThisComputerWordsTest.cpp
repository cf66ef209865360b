#include "core/base/ThisComputerWords.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace kestrune::core {
namespace {

// Filled at compile time: the text the model hands out has no {key} left.
static_assert(std::string_view(thisComputerText<"{thisComputer}의 식별 정보">) == "이 컴퓨터의 식별 정보");
static_assert(std::string_view(thisComputerText<"no words">) == "no words");
static_assert(std::string_view(thisComputerText<"">).empty());

TEST(ThisComputerWords, FillsEveryKeyAndLeavesTheRest) {
  const struct {
    const char* written;
    const char* shown;
  } cases[] = {
      {"{thisComputer}에 연결하기", "이 컴퓨터에 연결하기"},
      {"{computer} 소리도 같이 듣기", "컴퓨터 소리도 같이 듣기"},
      {"{tray}에서 실행 중 · {desktopSettings}", "트레이에서 실행 중 · 데스크톱 설정"},
      {"앞 {os} 뒤", "앞 Linux 뒤"},
      {"{installer}으로 설치", "패키지 설치 프로그램으로 설치"},
      {"", ""},
      // A text the table cannot fill stays as written, so nothing is lost.
      {"{unknown} 단어", "{unknown} 단어"},
      {"열린 {괄호", "열린 {괄호"},
  };
  for (const auto& c : cases) EXPECT_EQ(withThisComputerWords(c.written), c.shown) << c.written;
}

TEST(ThisComputerWords, TheCompileTimeAndRunTimeFillingsAgree) {
  EXPECT_EQ(std::string_view(thisComputerText<"{computer}에서 {thisComputer}의 {tray}">),
            withThisComputerWords("{computer}에서 {thisComputer}의 {tray}"));
}

}  // namespace
}  // namespace kestrune::core
