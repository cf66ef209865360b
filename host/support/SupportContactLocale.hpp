#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace kestrune {

// The languages the support sheet speaks, in their fixed order; every other
// language falls back to English.
enum class SupportContactLocale { en, ko, ja, ptBR, es419, hi, id, vi, th, de, fr, tr };

// The sheet's own texts in one language.
struct SupportContactTexts {
  std::string_view title;
  std::string_view closeLabel;
  std::string_view offlineMessage;
  std::string_view retryLabel;
  std::string_view loadingLabel;
};

namespace SupportContactLocales {

inline constexpr std::array<SupportContactLocale, 12> all = {
    SupportContactLocale::en,   SupportContactLocale::ko,    SupportContactLocale::ja,
    SupportContactLocale::ptBR, SupportContactLocale::es419, SupportContactLocale::hi,
    SupportContactLocale::id,   SupportContactLocale::vi,    SupportContactLocale::th,
    SupportContactLocale::de,   SupportContactLocale::fr,    SupportContactLocale::tr};

// The language tag of a locale ("pt-BR", "es-419", ...).
std::string_view rawValue(SupportContactLocale locale);
// The locale with exactly this tag; none for any other text.
std::optional<SupportContactLocale> fromRawValue(std::string_view raw);
const SupportContactTexts& texts(SupportContactLocale locale);
// The locale for the owner's preferred language tag as the desktop gave it
// (ko-KR, pt_BR, " KO-kr "): only the primary subtag counts.
SupportContactLocale resolve(std::optional<std::string_view> preferredLanguage);

}  // namespace SupportContactLocales

}  // namespace kestrune
