// The window texts and the model's texts speak of this computer, never of the
// desktop system the product was first written for; the words come from the
// one table, so every {key} a window writes must be in it.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QString>

#include <filesystem>
#include <string>
#include <vector>

#include "app/gui/adapter/ThisComputerWordsObject.hpp"
#include "core/base/ThisComputerWords.hpp"
#include "tests/support/fakes/ReadFile.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> sources(const std::vector<const char*>& folders) {
  std::vector<fs::path> found;
  for (const auto* folder : folders) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(KESTRUNE_SOURCE_DIR) / folder)) {
      const auto ext = entry.path().extension();
      if (ext == ".qml" || ext == ".cpp" || ext == ".hpp") found.push_back(entry.path());
    }
  }
  return found;
}

// The quoted texts of a source, comments and includes left out.
QStringList quotedTexts(const std::string& source) {
  static const QRegularExpression comment(QStringLiteral(R"re((?<![:"])//[^\n]*)re"));
  static const QRegularExpression quoted(QStringLiteral(R"re("((?:[^"\\\n]|\\.)*)")re"));
  // Header names are file names, not texts.
  static const QRegularExpression include(QStringLiteral(R"re(#include[^\n]*)re"));
  auto text = QString::fromStdString(source);
  text.remove(comment);
  text.remove(include);
  QStringList texts;
  for (auto found = quoted.globalMatch(text); found.hasNext();) texts << found.next().captured(1);
  return texts;
}

TEST(ThisComputerTexts, NoTextNamesTheOtherSystemOrItsPlaces) {
  // "Mac" as a word; the protocol's field names (macInfo, CachedMacInfo) and
  // the companion app's own button label are not texts about this computer.
  // 손쉬운 사용 and 화면 기록 are the other system's permission settings,
  // which do not exist here.
  static const QRegularExpression otherSystem(QStringLiteral(
      R"(Mac(?![a-z])|macOS|Keychain|메뉴 막대|/Applications|시스템 설정|디스크 이미지|응용 프로그램 폴더|)"
      R"(손쉬운 사용|화면 기록)"));
  for (const auto& path : sources({"app", "host"})) {
    for (const auto& text : quotedTexts(test::readFile(path))) {
      if (text.contains(QStringLiteral("‘Mac 연결’")))
        continue;  // the companion app's button, as it reads there
      EXPECT_FALSE(otherSystem.match(text).hasMatch()) << path.string() << ": " << text.toStdString();
    }
  }
}

TEST(ThisComputerTexts, EveryWordAWindowNamesIsInTheTable) {
  static const QRegularExpression key(QStringLiteral(R"(\{([A-Za-z]+)\})"));
  static const QRegularExpression wordsCall(QStringLiteral(R"re(Words\.text\(\s*"([^"]*)")re"));
  int calls = 0;
  for (const auto& path : sources({"app/gui/qml"})) {
    const auto text = QString::fromStdString(test::readFile(path));
    for (auto call = wordsCall.globalMatch(text); call.hasNext();) {
      ++calls;
      const auto written = call.next().captured(1);
      for (auto found = key.globalMatch(written); found.hasNext();) {
        const auto name = found.next().captured(1).toStdString();
        EXPECT_FALSE(core::thisComputerWord(name).empty()) << path.string() << ": {" << name << "}";
      }
    }
  }
  EXPECT_GT(calls, 0);
}

TEST(ThisComputerTexts, TheWindowsGetTheTablesWords) {
  ThisComputerWordsObject words;
  EXPECT_EQ(words.text(QStringLiteral("{thisComputer}에 연결하기")), QStringLiteral("이 컴퓨터에 연결하기"));
  EXPECT_EQ(words.text(QStringLiteral("{computer} 소리")), QStringLiteral("컴퓨터 소리"));
  EXPECT_EQ(words.text(QStringLiteral("{tray}에서만 실행 중")), QStringLiteral("트레이에서만 실행 중"));
  EXPECT_EQ(words.text(QStringLiteral("plain")), QStringLiteral("plain"));
}

}  // namespace
}  // namespace kestrune
