/*
 * Holds the support sheet's texts and picks the language they are shown in. One table has a row
 * for each locale, found by using the enum value as the index; rawValue, texts and fromRawValue
 * all read it. resolve works from its own list of primary subtags instead, so it takes loosely
 * written tags, where fromRawValue wants the exact one.
 */
#include "host/support/SupportContactLocale.hpp"

#include <string>

#include "core/base/TextTrimming.hpp"

namespace kestrune::SupportContactLocales {

namespace {

// The views point at string literals, so a text handed out stays valid for the whole run of the
// program.
struct Entry {
  std::string_view raw;
  SupportContactTexts texts;
};

// Stored in composed (NFC) form; the loading texts end in three full stops.
constexpr std::array<Entry, 12> entries = {{
    {"en",
     {"Contact Support", "Close", "Please enable your network and try again.", "Try again", "Loading..."}},
    {"ko", {"문의하기", "닫기", "네트워크 활성화 후 다시 시도해 주세요.", "다시 시도", "불러오는 중..."}},
    {"ja",
     {"お問い合わせ", "閉じる", "ネットワークを有効にしてからもう一度お試しください。", "再試行",
      "読み込み中..."}},
    {"pt-BR",
     {"Fale conosco", "Fechar", "Ative a conexão de rede e tente novamente.", "Tentar novamente",
      "Carregando..."}},
    {"es-419",
     {"Contáctanos", "Cerrar", "Activa tu conexión de red e inténtalo de nuevo.", "Reintentar",
      "Cargando..."}},
    {"hi", {"संपर्क करें", "बंद करें", "कृपया नेटवर्क चालू करें और फिर से प्रयास करें।", "फिर से प्रयास करें", "लोड हो रहा है..."}},
    {"id", {"Hubungi Kami", "Tutup", "Aktifkan jaringan Anda lalu coba lagi.", "Coba lagi", "Memuat..."}},
    {"vi", {"Liên hệ", "Đóng", "Vui lòng bật kết nối mạng rồi thử lại.", "Thử lại", "Đang tải..."}},
    {"th", {"ติดต่อเรา", "ปิด", "กรุณาเปิดการเชื่อมต่อเครือข่ายแล้วลองอีกครั้ง", "ลองอีกครั้ง", "กำลังโหลด..."}},
    {"de",
     {"Kontakt", "Schließen", "Bitte aktiviere deine Netzwerkverbindung und versuche es erneut.",
      "Erneut versuchen", "Wird geladen..."}},
    {"fr",
     {"Nous contacter", "Fermer", "Veuillez activer votre connexion réseau puis réessayer.", "Réessayer",
      "Chargement..."}},
    {"tr",
     {"Bize Ulaşın", "Kapat", "Lütfen ağ bağlantınızı etkinleştirip tekrar deneyin.", "Tekrar dene",
      "Yükleniyor..."}},
}};

// Relies on the rows standing in the order of the enum: ptBR has the value 3 and must find "pt-BR"
// in the fourth row. A locale added in the middle of one and not the other would shift the texts
// of those after it. The index is not range-checked, so the argument must be one of the
// enumerators.
const Entry& entry(SupportContactLocale locale) {
  return entries[static_cast<std::size_t>(locale)];
}

}  // namespace

std::string_view rawValue(SupportContactLocale locale) {
  return entry(locale).raw;
}

// Compares byte for byte, so "pt-br" and "pt" both give none. Only locales listed in `all` are
// tried, so a new one has to be added there as well.
std::optional<SupportContactLocale> fromRawValue(std::string_view raw) {
  for (const auto locale : all)
    if (entry(locale).raw == raw) return locale;
  return std::nullopt;
}

const SupportContactTexts& texts(SupportContactLocale locale) {
  return entry(locale).texts;
}

SupportContactLocale resolve(std::optional<std::string_view> preferredLanguage) {
  if (!preferredLanguage) return SupportContactLocale::en;
  const auto trimmed = core::trimWhitespaceAndNewlines(*preferredLanguage);
  // A normalized copy: hyphens for underscores and lower case for A to Z, so "pt_BR" becomes
  // "pt-br". Bytes outside ASCII pass through unchanged.
  std::string tag;
  tag.reserve(trimmed.size());
  for (const char c : trimmed) {
    if (c == '_')
      tag.push_back('-');
    else if (c >= 'A' && c <= 'Z')
      tag.push_back(static_cast<char>(c - 'A' + 'a'));
    else
      tag.push_back(c);
  }
  // The first non-empty piece between hyphens ("-ko" is Korean).
  std::string_view primary;
  // Both rest and primary view into tag, which must not change from here on.
  std::string_view rest = tag;
  while (!rest.empty()) {
    const auto hyphen = rest.find('-');
    // Without a hyphen, find gives npos and substr takes all that is left. For "-ko" the first
    // piece is empty, the hyphen is dropped and the next round finds "ko". Text made of hyphens
    // alone leaves primary empty, which matches no subtag below.
    const auto piece = rest.substr(0, hyphen);
    if (!piece.empty()) {
      primary = piece;
      break;
    }
    if (hyphen == std::string_view::npos) break;
    rest.remove_prefix(hyphen + 1);
  }
  struct Subtag {
    std::string_view subtag;
    SupportContactLocale locale;
  };
  // One more row than there are locales, because "in", the older code for Indonesian, leads to the
  // same locale as "id". Region and script play no part: "pt-PT" gives ptBR and "es-ES" gives
  // es419.
  static constexpr std::array<Subtag, 13> subtags = {{{"en", SupportContactLocale::en},
                                                      {"ko", SupportContactLocale::ko},
                                                      {"ja", SupportContactLocale::ja},
                                                      {"pt", SupportContactLocale::ptBR},
                                                      {"es", SupportContactLocale::es419},
                                                      {"hi", SupportContactLocale::hi},
                                                      {"id", SupportContactLocale::id},
                                                      {"in", SupportContactLocale::id},
                                                      {"vi", SupportContactLocale::vi},
                                                      {"th", SupportContactLocale::th},
                                                      {"de", SupportContactLocale::de},
                                                      {"fr", SupportContactLocale::fr},
                                                      {"tr", SupportContactLocale::tr}}};
  // The whole piece must match, so a three-letter code such as "kor" is not taken for "ko" and
  // ends in English.
  for (const auto& entry : subtags)
    if (entry.subtag == primary) return entry.locale;
  return SupportContactLocale::en;
}

}  // namespace kestrune::SupportContactLocales
