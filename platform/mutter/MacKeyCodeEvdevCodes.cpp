/*
 * Translates Mac key codes and ASCII characters into Linux input event codes. Key codes go through
 * a table built at compile time and matched by key position, so the result does not depend on the
 * layout in use. Characters go the other way round, from a US layout's symbols to a key plus its
 * Shift state. Both lookups return none for input they do not cover.
 */
#include "platform/mutter/MacKeyCodeEvdevCodes.hpp"

#include <linux/input-event-codes.h>

#include <array>
#include <string_view>

namespace kestrune {

namespace {

// Indexed by key code 0...127; 0 marks a code without a PC key.
constexpr std::array<std::uint16_t, 128> table = [] {
  // Starts as all zeros, so unassigned codes such as 52, 63 and 127 read as having no key. Zero is
  // free for this because Linux reserves code 0 and gives it to no key.
  std::array<std::uint16_t, 128> t{};
  t[0] = KEY_A;
  t[1] = KEY_S;
  t[2] = KEY_D;
  t[3] = KEY_F;
  t[4] = KEY_H;
  t[5] = KEY_G;
  t[6] = KEY_Z;
  t[7] = KEY_X;
  t[8] = KEY_C;
  t[9] = KEY_V;
  t[10] = KEY_102ND;  // the ISO key beside the left Shift
  t[11] = KEY_B;
  t[12] = KEY_Q;
  t[13] = KEY_W;
  t[14] = KEY_E;
  t[15] = KEY_R;
  t[16] = KEY_Y;
  t[17] = KEY_T;
  t[18] = KEY_1;
  t[19] = KEY_2;
  t[20] = KEY_3;
  t[21] = KEY_4;
  // The digits do not run in order, here 6 before 5, so they cannot be computed from the code.
  t[22] = KEY_6;
  t[23] = KEY_5;
  t[24] = KEY_EQUAL;
  t[25] = KEY_9;
  t[26] = KEY_7;
  t[27] = KEY_MINUS;
  t[28] = KEY_8;
  t[29] = KEY_0;
  t[30] = KEY_RIGHTBRACE;
  t[31] = KEY_O;
  t[32] = KEY_U;
  t[33] = KEY_LEFTBRACE;
  t[34] = KEY_I;
  t[35] = KEY_P;
  t[36] = KEY_ENTER;
  t[37] = KEY_L;
  t[38] = KEY_J;
  t[39] = KEY_APOSTROPHE;
  t[40] = KEY_K;
  t[41] = KEY_SEMICOLON;
  t[42] = KEY_BACKSLASH;
  t[43] = KEY_COMMA;
  t[44] = KEY_SLASH;
  t[45] = KEY_N;
  t[46] = KEY_M;
  t[47] = KEY_DOT;
  t[48] = KEY_TAB;
  t[49] = KEY_SPACE;
  t[50] = KEY_GRAVE;
  t[51] = KEY_BACKSPACE;
  t[53] = KEY_ESC;
  // Modifiers keep their side: Command becomes Meta (55 left, 54 right) and Option becomes Alt (58
  // left, 61 right).
  t[54] = KEY_RIGHTMETA;
  t[55] = KEY_LEFTMETA;
  t[56] = KEY_LEFTSHIFT;
  t[57] = KEY_CAPSLOCK;
  t[58] = KEY_LEFTALT;
  t[59] = KEY_LEFTCTRL;
  t[60] = KEY_RIGHTSHIFT;
  t[61] = KEY_RIGHTALT;
  t[62] = KEY_RIGHTCTRL;
  t[64] = KEY_F17;
  t[65] = KEY_KPDOT;
  t[67] = KEY_KPASTERISK;
  t[69] = KEY_KPPLUS;
  // The Mac keypad has Clear where a PC has Num Lock.
  t[71] = KEY_NUMLOCK;
  t[72] = KEY_VOLUMEUP;
  t[73] = KEY_VOLUMEDOWN;
  t[74] = KEY_MUTE;
  t[75] = KEY_KPSLASH;
  t[76] = KEY_KPENTER;
  t[78] = KEY_KPMINUS;
  t[79] = KEY_F18;
  t[80] = KEY_F19;
  t[81] = KEY_KPEQUAL;
  t[82] = KEY_KP0;
  t[83] = KEY_KP1;
  t[84] = KEY_KP2;
  t[85] = KEY_KP3;
  t[86] = KEY_KP4;
  t[87] = KEY_KP5;
  t[88] = KEY_KP6;
  t[89] = KEY_KP7;
  // F20 sits between keypad 7 and 8, so the keypad digits skip from 89 to 91.
  t[90] = KEY_F20;
  t[91] = KEY_KP8;
  t[92] = KEY_KP9;
  // The next three are keys of Japanese keyboards.
  t[93] = KEY_YEN;
  t[94] = KEY_RO;
  t[95] = KEY_KPCOMMA;
  // Function keys are scattered: F5 is 96, F3 is 99 and F1 is 122.
  t[96] = KEY_F5;
  t[97] = KEY_F6;
  t[98] = KEY_F7;
  t[99] = KEY_F3;
  t[100] = KEY_F8;
  t[101] = KEY_F9;
  t[102] = KEY_HANJA;  // the alphanumeric-mode key of Asian keyboards
  t[103] = KEY_F11;
  t[104] = KEY_HANGEUL;  // the language-mode key: 한/영 on a Korean keyboard
  t[105] = KEY_F13;
  t[106] = KEY_F16;
  t[107] = KEY_F14;
  t[109] = KEY_F10;
  t[110] = KEY_COMPOSE;
  t[111] = KEY_F12;
  t[113] = KEY_F15;
  t[114] = KEY_INSERT;  // Help sits where PC keyboards have Insert
  t[115] = KEY_HOME;
  t[116] = KEY_PAGEUP;
  t[117] = KEY_DELETE;
  t[118] = KEY_F4;
  t[119] = KEY_END;
  t[120] = KEY_F2;
  t[121] = KEY_PAGEDOWN;
  t[122] = KEY_F1;
  t[123] = KEY_LEFT;
  t[124] = KEY_RIGHT;
  t[125] = KEY_DOWN;
  t[126] = KEY_UP;
  return t;
}();

// The US layout's printable characters, plain and shifted, by key.
struct AsciiKey {
  char plain;
  char shifted;
  std::uint16_t code;
};
// Characters that Shift does not change fill both slots; the plain slot is tested first, so they
// are typed without Shift. Line feed and carriage return both give Enter.
constexpr AsciiKey asciiKeys[] = {
    {'1', '!', KEY_1},           {'2', '@', KEY_2},           {'3', '#', KEY_3},
    {'4', '$', KEY_4},           {'5', '%', KEY_5},           {'6', '^', KEY_6},
    {'7', '&', KEY_7},           {'8', '*', KEY_8},           {'9', '(', KEY_9},
    {'0', ')', KEY_0},           {'-', '_', KEY_MINUS},       {'=', '+', KEY_EQUAL},
    {'[', '{', KEY_LEFTBRACE},   {']', '}', KEY_RIGHTBRACE},  {';', ':', KEY_SEMICOLON},
    {'\'', '"', KEY_APOSTROPHE}, {'`', '~', KEY_GRAVE},       {'\\', '|', KEY_BACKSLASH},
    {',', '<', KEY_COMMA},       {'.', '>', KEY_DOT},         {'/', '?', KEY_SLASH},
    {' ', ' ', KEY_SPACE},       {'\t', '\t', KEY_TAB},       {'\n', '\n', KEY_ENTER},
    {'\r', '\r', KEY_ENTER},     {'\b', '\b', KEY_BACKSPACE},
};
// Indexed by distance from 'a' or 'A'. A list is needed because Linux numbers letters by keyboard
// row, not by alphabet.
constexpr std::uint16_t letterKeys[26] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                          KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                          KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};

}  // namespace

std::optional<std::uint32_t> evdevCodeForMacKeyCode(std::uint16_t keyCode) {
  // The range test comes first, so a code of 128 or more never indexes the table.
  if (keyCode >= table.size() || table[keyCode] == 0) return std::nullopt;
  return table[keyCode];
}

// 'Q' is 16 letters after 'A' and gives KEY_Q with Shift. '%' is no letter, so the list is
// searched and matches the shifted slot of KEY_5.
std::optional<TypedKeyCode> evdevCodeForAscii(char32_t character) {
  if (character >= U'a' && character <= U'z') return TypedKeyCode{letterKeys[character - U'a'], false};
  if (character >= U'A' && character <= U'Z') return TypedKeyCode{letterKeys[character - U'A'], true};
  for (const auto& key : asciiKeys) {
    if (static_cast<char32_t>(key.plain) == character) return TypedKeyCode{key.code, false};
    if (static_cast<char32_t>(key.shifted) == character) return TypedKeyCode{key.code, true};
  }
  // Reached by characters outside ASCII and by control characters not in the list, such as Escape.
  return std::nullopt;
}

}  // namespace kestrune
