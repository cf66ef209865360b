/*
 * Checks the table of support locales and the two ways into it: resolve, which takes loose
 * language tags and falls back to en, and fromRawValue, which takes the exact spelling or returns
 * nullopt. The table is walked by position against a parallel list of raw values.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/support/SupportContactLocale.hpp"

namespace kestrune {
namespace {

using Locale = SupportContactLocale;
namespace Locales = SupportContactLocales;

TEST(SupportContactLocaleTest, ResolvesThePrimarySubtagOfAnyTag) {
  struct Case {
    std::optional<std::string> tag;
    Locale expected;
  };
  // Case, region and outer separators do not matter, but the language part must match whole: "kor"
  // and "k" fall to en, not ko. The code "in" is read as id. The last row opens with U+2028, a
  // line separator, which is trimmed like a blank.
  const std::vector<Case> cases = {
      {std::nullopt, Locale::en}, {"", Locale::en},          {" \t\n", Locale::en},
      {"en-US", Locale::en},      {"ko", Locale::ko},        {" KO-kr ", Locale::ko},
      {"ko_KR", Locale::ko},      {"-ko", Locale::ko},       {"--ko--", Locale::ko},
      {"ja-JP", Locale::ja},      {"pt_PT", Locale::ptBR},   {"pt-BR", Locale::ptBR},
      {"es-ES", Locale::es419},   {"es-419", Locale::es419}, {"hi-IN", Locale::hi},
      {"id", Locale::id},         {"in-ID", Locale::id},     {"vi-VN", Locale::vi},
      {"th", Locale::th},         {"de-AT", Locale::de},     {"fr_CA", Locale::fr},
      {"tr-TR", Locale::tr},      {"zh-Hans", Locale::en},   {"-", Locale::en},
      {"kor", Locale::en},        {"k", Locale::en},         {"\xE2\x80\xA8ko", Locale::ko},
  };
  for (const auto& c : cases) {
    const auto tag = c.tag ? std::optional<std::string_view>(*c.tag) : std::nullopt;
    EXPECT_EQ(Locales::resolve(tag), c.expected) << (c.tag ? "\"" + *c.tag + "\"" : "absent");
  }
}

TEST(SupportContactLocaleTest, TwelveLocalesInOrderWithTheirOwnTexts) {
  const std::vector<std::string> raw = {"en", "ko", "ja", "pt-BR", "es-419", "hi",
                                        "id", "vi", "th", "de",    "fr",     "tr"};
  // Must stop the test on a mismatch, since the loop indexes Locales::all by the size of raw.
  ASSERT_EQ(Locales::all.size(), raw.size());
  // Sets drop duplicates, so twelve entries at the end prove that no two locales share a title or
  // an offline message.
  std::set<std::string> titles, offline;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto locale = Locales::all[i];
    EXPECT_EQ(Locales::rawValue(locale), raw[i]);
    EXPECT_EQ(Locales::fromRawValue(raw[i]), locale);
    const auto& texts = Locales::texts(locale);
    titles.insert(std::string(texts.title));
    offline.insert(std::string(texts.offlineMessage));
    // Three full stops, never the ellipsis character.
    EXPECT_TRUE(texts.loadingLabel.ends_with("...")) << raw[i];
    EXPECT_EQ(std::string(texts.loadingLabel).find("\xE2\x80\xA6"), std::string::npos) << raw[i];
  }
  EXPECT_EQ(titles.size(), 12u);
  EXPECT_EQ(offline.size(), 12u);
  // Unlike resolve, this lookup accepts neither a bare language nor another case.
  EXPECT_EQ(Locales::fromRawValue("pt"), std::nullopt);
  EXPECT_EQ(Locales::fromRawValue("EN"), std::nullopt);

  // Exact wording needs its own checks: the loop above would pass even if two locales had swapped
  // their texts.
  const auto& korean = Locales::texts(Locale::ko);
  EXPECT_EQ(korean.title, "문의하기");
  EXPECT_EQ(korean.closeLabel, "닫기");
  EXPECT_EQ(korean.offlineMessage, "네트워크 활성화 후 다시 시도해 주세요.");
  EXPECT_EQ(korean.retryLabel, "다시 시도");
  EXPECT_EQ(korean.loadingLabel, "불러오는 중...");
  const auto& english = Locales::texts(Locale::en);
  EXPECT_EQ(english.title, "Contact Support");
  EXPECT_EQ(english.offlineMessage, "Please enable your network and try again.");
  // Composed forms: "ß" and "ş" as single code points.
  EXPECT_EQ(Locales::texts(Locale::de).closeLabel,
            "Schlie\xC3\x9F"
            "en");
  // The n can follow \xB1 directly because it is no hex digit; the e after \x9F above would be
  // read into the escape, hence the split literal there.
  EXPECT_EQ(Locales::texts(Locale::tr).title, "Bize Ula\xC5\x9F\xC4\xB1n");
}

}  // namespace
}  // namespace kestrune
