/*
 * Pins down how device names and model identifiers are cleaned and turned into labels. The two
 * sanitizers are tested by themselves first; the label tests then show what happens to the text
 * they refuse: it is dropped, replaced by a fallback or, for a device name, shown merely trimmed.
 * Further tests cover the choice of this machine's identifier, the UTF-8 lower-casing helpers, and
 * a `TrustedDevice` producing its label from its own fields.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/base/Utf8Text.hpp"
#include "core/trust/DeviceModelCatalog.hpp"
#include "core/trust/TrustedDevice.hpp"

using namespace kestrune::core;

namespace {

using Text = std::optional<std::string>;
// Lets table rows say `none` for both missing input and refused output.
const Text none = std::nullopt;

}  // namespace

TEST(DeviceModelCatalog, MarketingName) {
  struct Case {
    std::string identifier;
    Text fallback;
    std::string expected;
  };
  // The rows follow the order of choice: a known identifier, then a usable fallback, then a family
  // name, then a general text. The 129-byte fallback and the one with an inner tab are refused and
  // give way to the family. The family check ignores case, unlike the lookup: "IPHONE1,1" still
  // gives "iPhone".
  const Case cases[] = {
      {"iPad13,4", none, "iPad Pro 11 (M1)"},
      {"iPad13,4 ", none, "iPad Pro 11 (M1)"},
      {"iPad13,4\n", none, "iPad Pro 11 (M1)"},
      {"\t iPad13,4\r\n", none, "iPad Pro 11 (M1)"},
      // Known identifiers win over the fallback; first, last and single-identifier rows.
      {"iPad6,3", "My Tablet", "iPad Pro 9.7"},
      {"iPhone19,4", none, "iPhone Duo"},
      {"iPad13,11", none, "iPad Pro 12.9 (M1)"},
      {"iPhone17,5", none, "iPhone 16e"},
      // Keys are case-sensitive.
      {"ipad13,4", none, "iPad"},
      {"iPad99,1", "My Tablet", "My Tablet"},
      {"iPad99,1", "  My Tablet \n", "My Tablet"},
      {"iPad99,1", none, "iPad"},
      {"iPad99,1", std::string(129, 'x'), "iPad"},
      {"iPad99,1", "My\tTablet", "iPad"},
      {"iPad99,1", "   ", "iPad"},
      {"IPHONE1,1", none, "iPhone"},
      {"MacBookPro18,3", none, "Mac"},
      {"iPod9,1", none, "iPod touch"},
      {"Watch7,1", none, "Apple 기기"},
      {"", none, "Apple 기기"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DeviceModelCatalog::marketingName(c.identifier, c.fallback), c.expected)
        << "identifier '" << c.identifier << "'";
}

TEST(DeviceModelCatalog, SanitizedIdentifier) {
  struct Case {
    Text input;
    Text expected;
  };
  // An identifier is taken or refused as a whole; foreign characters are not stripped out. The
  // limit is 64 characters, with 64 and 65 tested on either side.
  const Case cases[] = {
      {none, none},
      {"iPad13,4", "iPad13,4"},
      {"  iPad13,4  ", "iPad13,4"},
      {"Mac_mini-1", "Mac_mini-1"},
      // Only U+0020 is trimmed; other white space is a foreign character.
      {"iPad13,4\n", none},
      {"\tiPad13,4", none},
      {"iPad13.4", none},
      {"iPad13/4", none},
      {"iPad 13,4", none},
      {"", none},
      {"   ", none},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), none},
      {"아이패드", none},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceModelCatalog::sanitizedIdentifier(c.input), c.expected);
}

TEST(DeviceModelCatalog, SanitizedName) {
  struct Case {
    Text input;
    Text expected;
  };
  // The limit counts bytes, not characters. The Korean syllable takes 3 bytes, so this has 126
  // characters but 128 bytes; adding "b" gives 127 characters and 129 bytes, which is refused.
  const std::string name128 = std::string(125, 'a') + "가";  // 128 bytes
  // Trimming comes before the length check: `name128` with four spaces around it is 132 bytes and
  // still passes. The row with an embedded NUL gives its length, 9, because the string would
  // otherwise end after "My".
  const Case cases[] = {
      {none, none},
      {"  Jisoo's iPad\n", "Jisoo's iPad"},
      {"\xE3\x80\x80내 기기\xC2\xA0", "내 기기"},  // ideographic and no-break spaces trimmed
      {"", none},
      {" \n\t ", none},
      {name128, name128},
      {"  " + name128 + "  ", name128},
      {name128 + "b", none},
      {"My\tTablet", none},
      {"My\nTablet", none},
      {std::string("My\0Tablet", 9), none},
      {"My\xE2\x80\xA8Tablet", none},  // line separator
      {"My\xE2\x80\xAETablet", none},  // right-to-left override
      {"My\x7FTablet", none},
      {"My\xC3\x28Tablet", none},  // malformed UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceModelCatalog::sanitizedName(c.input), c.expected);
}

TEST(DeviceModelCatalog, ModelLabel) {
  struct Case {
    Text modelName;
    Text identifier;
    std::string deviceName;
    std::string expected;
  };
  // The name part is the model name if usable, else the device name. The identifier follows in
  // parentheses unless the name already contains it, so "iPad Pro (iPad13,4)" does not get it
  // twice. An unusable identifier such as "bad id!" is left out, and with a blank device name the
  // identifier stands alone.
  const Case cases[] = {
      {"iPad Pro 11 (M1)", "iPad13,4", "Jisoo's iPad", "iPad Pro 11 (M1) (iPad13,4)"},
      {"iPad Pro (iPad13,4)", "iPad13,4", "x", "iPad Pro (iPad13,4)"},
      {"iPad Pro 11 (M1)", none, "x", "iPad Pro 11 (M1)"},
      {"iPad Pro 11 (M1)", "bad id!", "x", "iPad Pro 11 (M1)"},
      {none, "iPad13,4", " Jisoo's iPad ", "Jisoo's iPad (iPad13,4)"},
      {"\t", "iPad13,4", "Jisoo's iPad", "Jisoo's iPad (iPad13,4)"},
      {none, "iPad13,4", "Jisoo (iPad13,4)", "Jisoo (iPad13,4)"},
      {none, none, "  Jisoo's iPad \n", "Jisoo's iPad"},
      {none, "iPad13,4", "  ", "iPad13,4"},
      // An unusable device name is still shown, only trimmed.
      {none, none, " My\tTablet ", "My\tTablet"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DeviceModelCatalog::modelLabel(c.modelName, c.identifier, c.deviceName), c.expected)
        << c.deviceName;
}

TEST(DeviceModelCatalog, PrefersDeviceName) {
  struct Case {
    Text deviceName;
    Text modelName;
    Text identifier;
    bool expected;
  };
  // A device name is preferred only if it tells more than the model does. General names such as
  // "iPad" or "IPHONE" and a repetition of the model name do not, whatever their case. An
  // identifier alone is enough to count as a model, as the "Jisoo's iPad" row without a model name
  // shows.
  const Case cases[] = {
      {"iPad", "iPad Pro 11 (M1)", "iPad13,4", false},
      {"IPHONE", none, "iPhone15,2", false},
      {"iPod Touch", none, none, false},
      {"내 기기", "iPad Pro 11 (M1)", none, false},
      {"ipad pro 11 (m1)", "iPad Pro 11 (M1)", "iPad13,4", false},
      {"Jisoo's iPad", "iPad Pro 11 (M1)", "iPad13,4", true},
      {"Jisoo's iPad", none, "iPad13,4", true},
      // Without a model the label is the name itself: nothing to add.
      {"Jisoo's iPad", none, none, false},
      {"  ", "iPad Pro 11 (M1)", none, false},
      {none, "iPad Pro 11 (M1)", none, false},
      // Case-insensitive beyond ASCII.
      {"ÉCRAN", "écran", none, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DeviceModelCatalog::prefersDeviceName(c.deviceName, c.modelName, c.identifier), c.expected)
        << c.deviceName.value_or("(none)");
}

TEST(DeviceModelCatalog, ModelIdentifierOfThisMachine) {
  // A real model identifier wins over the second argument. The architecture names "arm64" and
  // "x86_64" give way to it, provided it is usable once trimmed; otherwise they are returned
  // themselves. "weird.machine" comes back unchanged although `sanitizedIdentifier` refuses dots.
  EXPECT_EQ(DeviceModelCatalog::modelIdentifierFor("iPad13,4", "iPhone15,2"), "iPad13,4");
  EXPECT_EQ(DeviceModelCatalog::modelIdentifierFor("arm64", "iPhone15,2"), "iPhone15,2");
  EXPECT_EQ(DeviceModelCatalog::modelIdentifierFor("x86_64", " iPad16,3 "), "iPad16,3");
  EXPECT_EQ(DeviceModelCatalog::modelIdentifierFor("x86_64", "bad/id"), "x86_64");
  EXPECT_EQ(DeviceModelCatalog::modelIdentifierFor("arm64", std::nullopt), "arm64");
  EXPECT_EQ(DeviceModelCatalog::modelIdentifierFor("weird.machine", std::nullopt), "weird.machine");
  // The value depends on the machine running the test, so only its presence can be checked.
  EXPECT_FALSE(DeviceModelCatalog::currentModelIdentifier().empty());
}

TEST(Utf8Text, LowerCaseAcrossScripts) {
  EXPECT_EQ(lowercased("iPAD Ärger ŁÓDŹ ΑΘΗΝΑ МОСКВА ＡＢ 내 기기"),
            "ipad ärger łódź αθηνα москва ａｂ 내 기기");
  // A byte that is not valid UTF-8 passes through unchanged and does not stop the letters after it
  // from being lowered. The literal is split because "\xFFA" would be read as one hex escape.
  EXPECT_EQ(lowercased("\xFF"
                       "A"),
            "\xFF"
            "a");
  // The ß stays the same on both sides, so this match does not require it to equal "ss".
  EXPECT_TRUE(equalsIgnoringCase("Straße", "STRAßE"));
}

TEST(DeviceModelCatalog, TrustedDeviceLabelsItsModel) {
  // The fields are filled by position. No model name is set at first, so the label falls back to
  // the device name, trimmed; setting `modelName` then changes the label of the same object.
  TrustedDevice device{*Uuid::parse("0F8E2A6C-3B1D-4C5E-9A7B-112233445566"),
                       " Jisoo's iPad ",
                       Bytes(32, 1),
                       Date{0},
                       std::nullopt,
                       "iPad13,4",
                       std::nullopt};
  EXPECT_EQ(device.modelLabel(), "Jisoo's iPad (iPad13,4)");
  device.modelName = "iPad Pro 11 (M1)";
  EXPECT_EQ(device.modelLabel(), "iPad Pro 11 (M1) (iPad13,4)");
}
