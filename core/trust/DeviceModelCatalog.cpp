/*
 * Turns hardware identifiers such as "iPhone15,4" into names people recognise, and decides how a
 * device is labelled. The model table is checked at compile time and becomes a hash map on first
 * use, which marketingName() searches. modelLabel() and prefersDeviceName() clean their input
 * through sanitizedIdentifier() and sanitizedName(), and the second compares a device's name with
 * the label the first would make from it. The running device's own identifier comes from uname(),
 * or from the environment in a simulator.
 */
#include "core/trust/DeviceModelCatalog.hpp"

#include <sys/utsname.h>

#include <array>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "core/base/TextTrimming.hpp"
#include "core/base/Utf8Text.hpp"

namespace kestrune::core {

namespace {

// Holds pointers to string literals, so views made from a row stay valid for the life of the
// program.
struct ModelRow {
  const char* marketingName;
  // Unused places stay null; no model has more than four identifiers.
  std::array<const char*, 4> identifiers;
};

// One row per marketing name, as the companion family names its models.
constexpr std::array<ModelRow, 78> modelRows{{
    {"iPad Pro 9.7", {"iPad6,3", "iPad6,4"}},
    {"iPad Pro 12.9 (1st gen)", {"iPad6,7", "iPad6,8"}},
    {"iPad Pro 12.9 (2nd gen)", {"iPad7,1", "iPad7,2"}},
    {"iPad Pro 10.5", {"iPad7,3", "iPad7,4"}},
    {"iPad Pro 11 (1st gen)", {"iPad8,1", "iPad8,2", "iPad8,3", "iPad8,4"}},
    {"iPad Pro 12.9 (3rd gen)", {"iPad8,5", "iPad8,6", "iPad8,7", "iPad8,8"}},
    {"iPad Pro 11 (2nd gen)", {"iPad8,9", "iPad8,10"}},
    {"iPad Pro 12.9 (4th gen)", {"iPad8,11", "iPad8,12"}},
    {"iPad Pro 11 (M1)", {"iPad13,4", "iPad13,5", "iPad13,6", "iPad13,7"}},
    {"iPad Pro 12.9 (M1)", {"iPad13,8", "iPad13,9", "iPad13,10", "iPad13,11"}},
    {"iPad Pro 11 (M2)", {"iPad14,3", "iPad14,4"}},
    {"iPad Pro 12.9 (M2)", {"iPad14,5", "iPad14,6"}},
    {"iPad Pro 11 (M4)", {"iPad16,3", "iPad16,4"}},
    {"iPad Pro 13 (M4)", {"iPad16,5", "iPad16,6"}},
    {"iPad Pro 11 (M5)", {"iPad17,1", "iPad17,2"}},
    {"iPad Pro 13 (M5)", {"iPad17,3", "iPad17,4"}},
    {"iPad Air 2", {"iPad5,3", "iPad5,4"}},
    {"iPad Air (3rd gen)", {"iPad11,3", "iPad11,4"}},
    {"iPad Air (4th gen)", {"iPad13,1", "iPad13,2"}},
    {"iPad Air (M1)", {"iPad13,16", "iPad13,17"}},
    {"iPad Air 11 (M2)", {"iPad14,8", "iPad14,9"}},
    {"iPad Air 13 (M2)", {"iPad14,10", "iPad14,11"}},
    {"iPad Air 11 (M3)", {"iPad15,3", "iPad15,4"}},
    {"iPad Air 13 (M3)", {"iPad15,5", "iPad15,6"}},
    {"iPad Air 11 (M4)", {"iPad16,8", "iPad16,9"}},
    {"iPad Air 13 (M4)", {"iPad16,10", "iPad16,11"}},
    {"iPad mini 4", {"iPad5,1", "iPad5,2"}},
    {"iPad mini (5th gen)", {"iPad11,1", "iPad11,2"}},
    {"iPad mini (6th gen)", {"iPad14,1", "iPad14,2"}},
    {"iPad mini (A17 Pro)", {"iPad16,1", "iPad16,2"}},
    {"iPad mini (A20 Pro)", {"iPad19,1", "iPad19,2"}},
    {"iPad (5th gen)", {"iPad6,11", "iPad6,12"}},
    {"iPad (6th gen)", {"iPad7,5", "iPad7,6"}},
    {"iPad (7th gen)", {"iPad7,11", "iPad7,12"}},
    {"iPad (8th gen)", {"iPad11,6", "iPad11,7"}},
    {"iPad (9th gen)", {"iPad12,1", "iPad12,2"}},
    {"iPad (10th gen)", {"iPad13,18", "iPad13,19"}},
    {"iPad (A16)", {"iPad15,7", "iPad15,8"}},
    {"iPhone 8", {"iPhone10,1", "iPhone10,4"}},
    {"iPhone 8 Plus", {"iPhone10,2", "iPhone10,5"}},
    {"iPhone X", {"iPhone10,3", "iPhone10,6"}},
    {"iPhone XS", {"iPhone11,2"}},
    {"iPhone XS Max", {"iPhone11,4", "iPhone11,6"}},
    {"iPhone XR", {"iPhone11,8"}},
    {"iPhone 11", {"iPhone12,1"}},
    {"iPhone 11 Pro", {"iPhone12,3"}},
    {"iPhone 11 Pro Max", {"iPhone12,5"}},
    {"iPhone SE (2nd gen)", {"iPhone12,8"}},
    {"iPhone 12 mini", {"iPhone13,1"}},
    {"iPhone 12", {"iPhone13,2"}},
    {"iPhone 12 Pro", {"iPhone13,3"}},
    {"iPhone 12 Pro Max", {"iPhone13,4"}},
    {"iPhone 13 Pro", {"iPhone14,2"}},
    {"iPhone 13 Pro Max", {"iPhone14,3"}},
    {"iPhone 13 mini", {"iPhone14,4"}},
    {"iPhone 13", {"iPhone14,5"}},
    {"iPhone SE (3rd gen)", {"iPhone14,6"}},
    {"iPhone 14", {"iPhone14,7"}},
    {"iPhone 14 Plus", {"iPhone14,8"}},
    {"iPhone 14 Pro", {"iPhone15,2"}},
    {"iPhone 14 Pro Max", {"iPhone15,3"}},
    {"iPhone 15", {"iPhone15,4"}},
    {"iPhone 15 Plus", {"iPhone15,5"}},
    {"iPhone 15 Pro", {"iPhone16,1"}},
    {"iPhone 15 Pro Max", {"iPhone16,2"}},
    {"iPhone 16 Pro", {"iPhone17,1"}},
    {"iPhone 16 Pro Max", {"iPhone17,2"}},
    {"iPhone 16", {"iPhone17,3"}},
    {"iPhone 16 Plus", {"iPhone17,4"}},
    {"iPhone 16e", {"iPhone17,5"}},
    {"iPhone 17 Pro", {"iPhone18,1"}},
    {"iPhone 17 Pro Max", {"iPhone18,2"}},
    {"iPhone 17", {"iPhone18,3"}},
    {"iPhone Air", {"iPhone18,4"}},
    {"iPhone 17e", {"iPhone18,5"}},
    {"iPhone 18 Pro", {"iPhone19,2"}},
    {"iPhone 18 Pro Max", {"iPhone19,3"}},
    {"iPhone Duo", {"iPhone19,4"}},
}};

// Evaluated at compile time, both to size the array in identifiersAreUnique() and to let an
// assertion notice a row lost or added by accident.
constexpr std::size_t identifierCount() {
  std::size_t count = 0;
  for (const auto& row : modelRows)
    for (const char* identifier : row.identifiers) count += identifier ? 1 : 0;
  return count;
}

// Stops at the first difference or at the end of `a`, and the characters found there decide:
// "iPad8,1" and "iPad8,10" stop at NUL against '0', so they differ.
constexpr bool sameText(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

constexpr bool identifiersAreUnique() {
  std::array<const char*, identifierCount()> all{};
  std::size_t count = 0;
  for (const auto& row : modelRows)
    for (const char* identifier : row.identifiers)
      if (identifier) all[count++] = identifier;
  // Compares each pair once, 8128 pairs for 128 identifiers. Index 4 is looked at first to settle
  // many pairs cheaply: it is '8' in "iPad8,1" and 'n' in "iPhone15,4". An identifier needs at
  // least four characters for that index to stay inside its literal.
  for (std::size_t a = 0; a < all.size(); ++a)
    for (std::size_t b = a + 1; b < all.size(); ++b)
      if (all[a][4] == all[b][4] && sameText(all[a], all[b])) return false;
  return true;
}

// Adding or removing an identifier means changing this number too.
static_assert(identifierCount() == 128, "the model table lists 128 identifiers");
// A duplicate would otherwise go unnoticed, because emplace() in modelTable() keeps the first
// entry and ignores the second.
static_assert(identifiersAreUnique(), "no identifier may name two models");

// Names that say nothing about which device it is; compared lower-cased.
constexpr std::array<std::string_view, 6> genericDeviceNames{"ipad",       "iphone", "ipod",
                                                             "ipod touch", "mac",    "내 기기"};

// Built on first use; immutable afterwards, so readers share it without locks.
const std::unordered_map<std::string_view, std::string_view>& modelTable() {
  // The language makes the initialisation of a local static thread-safe, so two threads calling
  // first at the same time still build one map.
  static const auto table = [] {
    std::unordered_map<std::string_view, std::string_view> map;
    for (const auto& row : modelRows)
      for (const char* identifier : row.identifiers)
        if (identifier) map.emplace(identifier, row.marketingName);
    return map;
  }();
  return table;
}

// Entries match only if they are written in lower case in genericDeviceNames, since
// prefersDeviceName() lower-cases the name before looking it up.
const std::unordered_set<std::string_view>& genericNameSet() {
  static const std::unordered_set<std::string_view> set(genericDeviceNames.begin(), genericDeviceNames.end());
  return set;
}

// Spells out the ASCII ranges instead of using isalnum(), whose answer depends on the locale and
// which must not be given a negative char.
bool isIdentifierCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ',' || c == '-' ||
         c == '_';
}

// "iPad8,1" passes, while "iPad 8" fails on its space.
bool isIdentifierText(std::string_view text) {
  if (text.empty() || text.size() > DeviceModelCatalog::maximumIdentifierBytes) return false;
  for (const char c : text)
    if (!isIdentifierCharacter(c)) return false;
  return true;
}

// Tells whether a label already carries its identifier: "iPhone 15 (iPhone15,4)" does for
// "iPhone15,4". The comparison is case-sensitive.
bool endsWithParenthesized(std::string_view text, std::string_view inner) {
  const std::string suffix = "(" + std::string(inner) + ")";
  // The size is tested first, as the subtraction would otherwise wrap and substr() would throw for
  // a text shorter than the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// Refuses rather than repairs: after trimming, a single character outside the identifier set
// discards the whole text.
std::optional<std::string> DeviceModelCatalog::sanitizedIdentifier(
    const std::optional<std::string>& identifier) {
  if (!identifier) return std::nullopt;
  const auto trimmed = trimSpaces(*identifier);
  if (!isIdentifierText(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> DeviceModelCatalog::sanitizedName(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string trimmed(trimWhitespaceAndNewlines(*name));
  // The limit applies after trimming and counts bytes, not characters; a Hangul syllable takes
  // three bytes in UTF-8.
  if (trimmed.empty() || trimmed.size() > maximumNameBytes) return std::nullopt;
  // NUL is a control character, so containsControlOrNewline covers it.
  if (!isWellFormedUtf8(trimmed) || containsControlOrNewline(trimmed)) return std::nullopt;
  return trimmed;
}

// Tries the exact table entry first, then the caller's fallback name, then the product family, and
// last a general name. An unlisted "iPad99,1" without a usable fallback gives "iPad".
std::string DeviceModelCatalog::marketingName(std::string_view identifier,
                                              const std::optional<std::string>& fallbackName) {
  std::string key(trimSpaces(identifier));
  // Text that is not yet an identifier gets the wider trimming, so one followed by a newline can
  // still be found in the table.
  if (!isIdentifierText(key)) key = trimWhitespaceAndNewlines(identifier);

  const auto& table = modelTable();
  if (const auto it = table.find(key); it != table.end()) return std::string(it->second);
  if (auto fallback = sanitizedName(fallbackName)) return std::move(*fallback);

  // Only the family test ignores case; the table lookup above needs the exact spelling. The four
  // prefixes exclude one another, so their order does not matter.
  const auto lower = lowercased(key);
  const auto startsWith = [&](std::string_view prefix) { return lower.starts_with(prefix); };
  if (startsWith("ipad")) return "iPad";
  if (startsWith("iphone")) return "iPhone";
  if (startsWith("mac")) return "Mac";
  if (startsWith("ipod")) return "iPod touch";
  return "Apple 기기";
}

// Prefers the model name and falls back to the device name, adding the identifier in parentheses
// unless the text already ends with it. "iPhone 15" with "iPhone15,4" gives "iPhone 15
// (iPhone15,4)", and passing that result in again as the model name leaves it unchanged.
std::string DeviceModelCatalog::modelLabel(const std::optional<std::string>& modelName,
                                           const std::optional<std::string>& modelIdentifier,
                                           std::string_view deviceName) {
  const auto model = sanitizedName(modelName);
  const auto identifier = sanitizedIdentifier(modelIdentifier);
  if (model) {
    if (!identifier || endsWithParenthesized(*model, *identifier)) return *model;
    return *model + " (" + *identifier + ")";
  }
  auto device = sanitizedName(std::string(deviceName));
  // A name that sanitizedName() refuses is still used in trimmed form, so `name` is empty only
  // when nothing is left after trimming.
  const std::string name = device ? std::move(*device) : std::string(trimWhitespaceAndNewlines(deviceName));
  if (!identifier) return name;
  if (name.empty()) return *identifier;
  if (endsWithParenthesized(name, *identifier)) return name;
  return name + " (" + *identifier + ")";
}

// True when the device's name tells the user something the model does not: "Kitchen iPad" on an
// "iPad Air (M1)" does, "iPhone" does not.
bool DeviceModelCatalog::prefersDeviceName(const std::optional<std::string>& deviceName,
                                           const std::optional<std::string>& modelName,
                                           const std::optional<std::string>& modelIdentifier) {
  const auto name = sanitizedName(deviceName);
  if (!name) return false;
  if (genericNameSet().contains(lowercased(*name))) return false;
  if (const auto model = sanitizedName(modelName); model && equalsIgnoringCase(*model, *name)) return false;
  // Also catches a name that already equals the full label. With neither a model name nor an
  // identifier the label is the name itself, so the answer is false.
  return !equalsIgnoringCase(modelLabel(modelName, modelIdentifier, *name), *name);
}

std::string DeviceModelCatalog::modelIdentifierFor(
    std::string_view machine, const std::optional<std::string>& simulatorModelIdentifier) {
  const std::optional<std::string> machineText{std::string(machine)};
  // In a simulator uname() reports the architecture of the computer instead of a device model, so
  // the simulated model is used if it is well formed. Without one, the architecture text itself is
  // returned below.
  if (machine == "arm64" || machine == "x86_64") {
    if (auto simulated = sanitizedIdentifier(simulatorModelIdentifier)) return std::move(*simulated);
  }
  if (auto identifier = sanitizedIdentifier(machineText)) return std::move(*identifier);
  // Reached when the machine text is empty or not a well-formed identifier; it is returned as it
  // came.
  return *machineText;
}

std::string DeviceModelCatalog::currentModelIdentifier() {
  struct utsname info {};
  std::string machine;
  // If uname() fails, `machine` stays empty, and modelIdentifierFor() then returns an empty string
  // without consulting the simulator value.
  if (uname(&info) == 0) machine = info.machine;
  std::optional<std::string> simulated;
  // getenv() returns null for an unset variable, which must not reach std::string; the optional
  // then stays empty.
  if (const char* value = std::getenv("SIMULATOR_MODEL_IDENTIFIER")) simulated = value;
  return modelIdentifierFor(machine, simulated);
}

}  // namespace kestrune::core
