#pragma once

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrune::core {

// The product's texts were first written for another desktop system. Where a
// text names that system, its places, its menu bar or its settings, it names
// this computer's instead, and every such word comes from this one table: a
// text writes {key} where the word goes, and the table fills it in where the
// text is defined (thisComputerText below for C++ texts, withThisComputerWords
// for the window texts, which the app hands to its views). Names on the
// device's side (iPhone, iPad, the companion app) are not in the table.
struct ThisComputerWord {
  std::string_view key;
  std::string_view text;
};

inline constexpr std::array thisComputerWords{
    ThisComputerWord{"thisComputer", "이 컴퓨터"},          // the computer the text is shown on
    ThisComputerWord{"computer", "컴퓨터"},                 // the computer, without "this"
    ThisComputerWord{"tray", "트레이"},                     // where the app's status icon lives
    ThisComputerWord{"desktopSettings", "데스크톱 설정"},   // the desktop's own settings
    ThisComputerWord{"os", "Linux"},                        // the operating system by name
    ThisComputerWord{"installer", "패키지 설치 프로그램"},  // how applications are installed here
    ThisComputerWord{"keyring", "키링"},                    // where the desktop keeps secrets
    ThisComputerWord{"laptop", "노트북"},                   // this computer when it is a laptop
    ThisComputerWord{"computerName", "My Computer"},        // the computer's name when it has none
    // The two grants the other system asks the owner for. Here nothing is
    // granted per application: the picture comes from the X display or
    // GNOME's screen cast, input goes in through the X server's XTEST or
    // GNOME's remote desktop, and what the desktop offers is what there is.
    ThisComputerWord{"screenCapture", "화면 캡처"},  // seeing the screen
    ThisComputerWord{"screenCaptureMeans", "X 디스플레이 또는 GNOME 화면 캐스트"},
    ThisComputerWord{"inputControl", "입력 제어"},  // posting mouse and keyboard input
    ThisComputerWord{"inputControlMeans", "X 서버의 XTEST 또는 GNOME 원격 데스크톱"},
};

// The word for `key`, or nothing when the table has no such entry.
constexpr std::string_view thisComputerWord(std::string_view key) {
  for (const auto& word : thisComputerWords) {
    if (word.key == key) return word.text;
  }
  return {};
}

namespace detail {

// Walks `text`, handing each run of plain text and each filled-in word to
// `put`. An unknown key, or a brace left open, fails: at compile time that is
// a build error; at run time the caller keeps the text as written.
template <class Put>
constexpr bool fillThisComputerWords(std::string_view text, Put&& put) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto open = text.find('{', at);
    if (open == std::string_view::npos) {
      put(text.substr(at));
      break;
    }
    const auto close = text.find('}', open);
    if (close == std::string_view::npos) return false;
    const auto word = thisComputerWord(text.substr(open + 1, close - open - 1));
    if (word.empty()) return false;
    put(text.substr(at, open - at));
    put(word);
    at = close + 1;
  }
  return true;
}

template <std::size_t N>
struct TextLiteral {
  char chars[N]{};
  constexpr TextLiteral(const char (&text)[N]) {  // NOLINT: a literal template argument
    for (std::size_t i = 0; i < N; ++i) chars[i] = text[i];
  }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

template <TextLiteral Source>
struct FilledText {
  static constexpr std::size_t size() {
    std::size_t total = 0;
    if (!fillThisComputerWords(Source.view(), [&](std::string_view run) { total += run.size(); })) {
      throw std::logic_error("a text names a word the table does not have");
    }
    return total;
  }
  static constexpr std::array<char, size() + 1> build() {
    std::array<char, size() + 1> out{};
    std::size_t at = 0;
    fillThisComputerWords(Source.view(), [&](std::string_view run) {
      for (char c : run) out[at++] = c;
    });
    out[at] = '\0';
    return out;
  }
  static constexpr std::array<char, size() + 1> chars = build();
};

}  // namespace detail

// A text with its {key} words filled in at compile time, as a C string that
// lives for the whole run; a key the table lacks does not build.
template <detail::TextLiteral Source>
inline constexpr const char* thisComputerText = detail::FilledText<Source>::chars.data();

// The same at run time, for texts written in the window files; a text with an
// unknown key or an open brace comes back as written.
inline std::string withThisComputerWords(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  if (!detail::fillThisComputerWords(text, [&](std::string_view run) { out.append(run); })) {
    return std::string(text);
  }
  return out;
}

}  // namespace kestrune::core
