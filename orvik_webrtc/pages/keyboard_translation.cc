/*
 * Turns key events into X11 keysyms and keeps track of which keysym each held key was sent with.
 * On the way in, usbHidUsageForEvdev, logicalKeyFor and keyLabelFor derive the position, logical
 * key and label that a KeyEvent carries. translate() then picks a keysym through getKeysym at a
 * down, records it, and reuses the record at the matching up. The lookup tables are built on first
 * use and stay constant; the held keys belong to each KeyboardTranslator.
 */
#include "orvik_webrtc/pages/keyboard_translation.h"

#include <cctype>
#include <cstdio>
#include <unordered_map>

namespace orvik_webrtc {
namespace {

namespace L = LogicalKey;
namespace P = PhysicalKey;

// Keys whose keysym depends on neither label nor modifiers. goBack shares Escape's keysym, so both
// reach the remote side as 0xff1b.
const std::unordered_map<uint64_t, int>& specialKeysyms() {
  static const std::unordered_map<uint64_t, int> table = [] {
    std::unordered_map<uint64_t, int> t = {
        {L::escape, 0xff1b},      {L::tab, 0xff09},          {L::enter, 0xff0d},
        {L::space, 0x20},         {L::backspace, 0xff08},    {L::del, 0xffff},
        {L::arrowLeft, 0xff51},   {L::arrowUp, 0xff52},      {L::arrowRight, 0xff53},
        {L::arrowDown, 0xff54},   {L::home, 0xff50},         {L::end, 0xff57},
        {L::pageUp, 0xff55},      {L::pageDown, 0xff56},     {L::insert, 0xff63},
        {L::shiftLeft, 0xffe1},   {L::shiftRight, 0xffe2},   {L::controlLeft, 0xffe3},
        {L::controlRight, 0xffe4}, {L::altLeft, 0xffe9},     {L::altRight, 0xffea},
        {L::metaLeft, 0xffeb},    {L::metaRight, 0xffec},    {L::capsLock, 0xffe5},
        {L::numLock, 0xff7f},     {L::scrollLock, 0xff14},   {L::numpadDecimal, 0xffae},
        {L::numpadAdd, 0xffab},   {L::numpadSubtract, 0xffad}, {L::numpadMultiply, 0xffaa},
        {L::numpadDivide, 0xffaf}, {L::numpadEnter, 0xff8d}, {L::goBack, 0xff1b},
        {L::contextMenu, 0xff67},
    };
    for (int i = 0; i < 12; ++i) t[L::f1 + i] = 0xffbe + i;
    // Keypad digits keep their keypad keysym whatever Num Lock says: numpad7 gives 0xffb0 + 7 =
    // 0xffb7. The lock state travels separately in KeyAction.
    for (int i = 0; i < 10; ++i) t[L::numpad0 + i] = 0xffb0 + i;
    return t;
  }();
  return table;
}

// Keyed by position, so the result is the unshifted US character there, whatever the layout
// prints. Shift does not change it: Shift with the semicolon key still gives 0x3b.
const std::unordered_map<uint32_t, int>& punctuationByPosition() {
  static const std::unordered_map<uint32_t, int> table = {
      {P::semicolon, 0x3b}, {P::equal, 0x3d},       {P::comma, 0x2c},     {P::minus, 0x2d},
      {P::period, 0x2e},    {P::slash, 0x2f},       {P::backquote, 0x60}, {P::bracketLeft, 0x5b},
      {P::backslash, 0x5c}, {P::bracketRight, 0x5d}, {P::quote, 0x27},
  };
  return table;
}

// Keysyms at a layout's base level that name a key of LogicalKey.
const std::unordered_map<uint32_t, uint64_t>& namedKeysyms() {
  static const std::unordered_map<uint32_t, uint64_t> table = [] {
    std::unordered_map<uint32_t, uint64_t> t = {
        {0xff1b, L::escape},      {0xff09, L::tab},          {0xfe20, L::tab},  // ISO_Left_Tab
        {0xff0d, L::enter},       {0x20, L::space},          {0xff08, L::backspace},
        {0xffff, L::del},         {0xff51, L::arrowLeft},    {0xff52, L::arrowUp},
        {0xff53, L::arrowRight},  {0xff54, L::arrowDown},    {0xff50, L::home},
        {0xff57, L::end},         {0xff55, L::pageUp},       {0xff56, L::pageDown},
        {0xff63, L::insert},      {0xffe1, L::shiftLeft},    {0xffe2, L::shiftRight},
        {0xffe3, L::controlLeft}, {0xffe4, L::controlRight}, {0xffe9, L::altLeft},
        {0xffea, L::altRight},    {0xfe03, L::altRight},  // ISO_Level3_Shift: AltGr
        {0xffe7, L::metaLeft},    {0xffe8, L::metaRight},    {0xffeb, L::metaLeft},
        {0xffec, L::metaRight},   {0xffe5, L::capsLock},     {0xff7f, L::numLock},
        {0xff14, L::scrollLock},  {0xff67, L::contextMenu},  {0xff61, L::printScreen},
        {0xff13, L::pause},       {0x1008ff26, L::goBack},  // XF86Back
    };
    for (uint32_t i = 0; i < 24; ++i) t[0xffbe + i] = L::f1 + i;
    return t;
  }();
  return table;
}

const std::unordered_map<uint32_t, uint64_t>& keypadByPosition() {
  static const std::unordered_map<uint32_t, uint64_t> table = [] {
    std::unordered_map<uint32_t, uint64_t> t = {
        {P::numpad0, L::numpad0},           {P::numpadDecimal, L::numpadDecimal},
        {P::numpadAdd, L::numpadAdd},       {P::numpadSubtract, L::numpadSubtract},
        {P::numpadMultiply, L::numpadMultiply}, {P::numpadDivide, L::numpadDivide},
        {P::numpadEnter, L::numpadEnter},   {P::numLock, L::numLock},
    };
    // Usages for 1 to 9 are consecutive, but 0 comes after 9, so it has its own entry above. For i
    // = 6, numpad1 + 6 maps to numpad7.
    for (uint32_t i = 0; i < 9; ++i) t[P::numpad1 + i] = L::numpad0 + 1 + i;
    return t;
  }();
  return table;
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which bytes of UTF-8 text can be where char is signed.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Logical keys hold the unshifted character, so the tests are for lower-case s (0x73) and m (0x6d)
// although Shift is held. Repeats give none, so holding the keys does not toggle again and again.
HotKey KeyboardTranslator::hotKeyOf(const KeyEvent& event, const KeyboardState& state) {
  if (event.kind != KeyEventKind::down || !state.ctrlHeld || !state.shiftHeld) return HotKey::none;
  if (event.logicalKey == 0x73) return HotKey::toggleMenu;
  if (event.logicalKey == 0x6d) return HotKey::toggleRelativeMouse;
  return HotKey::none;
}

// The order matters: named keys first, then letters by label so they follow the layout, then
// digits by logical key, and last punctuation by position. A usage of 0 matches no position.
std::optional<int> KeyboardTranslator::getKeysym(const KeyEvent& event, const KeyboardState& state) {
  const auto& special = specialKeysyms();
  if (auto it = special.find(event.logicalKey); it != special.end()) return it->second;
  std::string label = upper(event.keyLabel);
  if (label.size() == 1 && label[0] >= 'A' && label[0] <= 'Z') {
    // Shift and Caps Lock cancel each other: with one of them on, the A key gives 0x41; with both
    // or neither, 0x61.
    bool upperCase = state.shiftHeld != state.capsLock;
    return upperCase ? label[0] : label[0] - 'A' + 'a';
  }
  if (event.logicalKey >= 0x30 && event.logicalKey <= 0x39) return static_cast<int>(event.logicalKey);
  const auto& punctuation = punctuationByPosition();
  if (auto it = punctuation.find(event.usbHidUsage); it != punctuation.end()) return it->second;
  return std::nullopt;
}

std::string KeyboardTranslator::describe(int keysym) {
  if (isPrintable(keysym)) return "a printable key";
  // Large enough for any value: 9 characters of prefix, at most 8 hex digits and the terminator
  // make 18.
  char buf[32];
  std::snprintf(buf, sizeof buf, "keysym=0x%x", static_cast<unsigned>(keysym));
  return buf;
}

// An up sends the keysym its down was sent with, even if modifiers changed in between. Shift + A
// goes down as 0x41; if Shift is let go first, the A still goes up as 0x41, not 0x61, so the
// remote key does not stay held.
std::optional<KeyAction> KeyboardTranslator::translate(const KeyEvent& event, const KeyboardState& state) {
  std::optional<int> keysym;
  switch (event.kind) {
    case KeyEventKind::repeat:
      return std::nullopt;
    case KeyEventKind::down: {
      // A key already recorded as held sends no second down. After clearPressed() the same key can
      // go down again.
      if (pressedKeysyms.count(event.logicalKey)) return std::nullopt;
      keysym = getKeysym(event, state);
      if (!keysym) return std::nullopt;
      pressedKeysyms[event.logicalKey] = *keysym;
      // Also recorded by position, for an up whose logical key is not found. The next mapped down
      // at this position overwrites the entry.
      pressedKeysymsByUsage[event.usbHidUsage] = *keysym;
      break;
    }
    case KeyEventKind::up: {
      if (auto it = pressedKeysyms.find(event.logicalKey); it != pressedKeysyms.end()) {
        keysym = it->second;
        pressedKeysyms.erase(it);
      } else if (auto u = pressedKeysymsByUsage.find(event.usbHidUsage); u != pressedKeysymsByUsage.end()) {
        keysym = u->second;
        pressedKeysymsByUsage.erase(u);
      } else {
        // No down is on record under either name, so the keysym is worked out from the present
        // state and the release is still sent.
        keysym = getKeysym(event, state);
      }
      if (!keysym) return std::nullopt;
      break;
    }
  }
  return KeyAction{event.kind == KeyEventKind::down, *keysym, state.capsLock ? 1 : 0, state.numLock ? 1 : 0};
}

uint32_t usbHidUsageForEvdev(int code) {
  static const std::unordered_map<int, uint32_t> table = [] {
    std::unordered_map<int, uint32_t> t = {
        {1, P::escape},   {12, P::minus},      {13, P::equal},       {14, P::backspace},   {15, P::tab},
        {26, P::bracketLeft}, {27, P::bracketRight}, {28, P::enter}, {29, P::controlLeft}, {39, P::semicolon},
        {40, P::quote},   {41, P::backquote},  {42, P::shiftLeft},   {43, P::backslash},   {51, P::comma},
        {52, P::period},  {53, P::slash},      {54, P::shiftRight},  {55, P::numpadMultiply}, {56, P::altLeft},
        {57, P::space},   {58, P::capsLock},   {69, P::numLock},     {70, P::scrollLock},  {74, P::numpadSubtract},
        {78, P::numpadAdd}, {82, P::numpad0},  {83, P::numpadDecimal}, {86, P::intlBackslash}, {87, P::f1 + 10},
        {88, P::f12},     {96, P::numpadEnter}, {97, P::controlRight}, {98, P::numpadDivide}, {99, P::printScreen},
        {100, P::altRight}, {102, P::home},    {103, P::arrowUp},    {104, P::pageUp},     {105, P::arrowLeft},
        {106, P::arrowRight}, {107, P::end},   {108, P::arrowDown},  {109, P::pageDown},   {110, P::insert},
        {111, P::del},    {119, P::pause},     {125, P::metaLeft},   {126, P::metaRight},  {127, P::contextMenu},
        {71, P::numpad1 + 6}, {72, P::numpad1 + 7}, {73, P::numpad1 + 8}, {75, P::numpad1 + 3},
        {76, P::numpad1 + 4}, {77, P::numpad1 + 5}, {79, P::numpad1}, {80, P::numpad1 + 1}, {81, P::numpad1 + 2},
    };
    // The digit row 1 .. 9, 0.
    for (int i = 0; i < 10; ++i) t[2 + i] = P::digit1 + i;
    // Letters by their rows: q w e r t y u i o p, a s d f g h j k l, z x c v b n m.
    const char* rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
    const int starts[] = {16, 30, 44};
    for (int r = 0; r < 3; ++r)
      for (int i = 0; rows[r][i]; ++i) t[starts[r] + i] = P::keyA + (rows[r][i] - 'a');
    // F1 to F10 have consecutive codes from 59; F11 and F12 are at 87 and 88, hence their entries
    // in the list above.
    for (int i = 0; i < 10; ++i) t[59 + i] = P::f1 + i;
    for (int i = 0; i < 12; ++i) t[183 + i] = P::f13 + i;
    return t;
  }();
  auto it = table.find(code);
  return it == table.end() ? 0 : it->second;
}

// Position decides first for the keypad, then the named keysyms, then the character. The result is
// the key under which translate() records a held key, so it must be the same at down and up for
// the first lookup to match.
uint64_t logicalKeyFor(uint32_t baseKeysym, uint32_t baseUnicode, uint32_t usage) {
  const auto& keypad = keypadByPosition();
  if (auto it = keypad.find(usage); it != keypad.end()) return it->second;
  const auto& named = namedKeysyms();
  if (auto it = named.find(baseKeysym); it != named.end()) return it->second;
  if (baseUnicode >= 0x20 && baseUnicode != 0x7f) {
    // Folded to lower case so a base level of capitals still gives the codes hotKeyOf() compares
    // with: S (0x53) becomes 0x73.
    if (baseUnicode >= 'A' && baseUnicode <= 'Z') return baseUnicode - 'A' + 'a';
    return baseUnicode;
  }
  // The keysym fills the low 32 bits, so different unnamed keys keep different ids: 0xfe51 becomes
  // 0x20000fe51. getKeysym() may still map such a key by its position.
  return LogicalKey::kUnnamedPlane | baseKeysym;
}

std::string keyLabelFor(uint32_t baseUnicode) {
  if (baseUnicode < 0x20 || baseUnicode == 0x7f) return "";
  if (baseUnicode < 0x80) return std::string(1, static_cast<char>(std::toupper(static_cast<int>(baseUnicode))));
  // UTF-8 of the character; only A to Z count as letters for the keysym.
  std::string out;
  // The leading byte depends on the length, and the last continuation byte is shared by all
  // branches. For 0xe9 the bytes are 0xc0 | 3 = 0xc3 and 0x80 | 0x29 = 0xa9; a label of two bytes
  // fails the single-letter test in getKeysym().
  auto c = baseUnicode;
  if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
  }
  out += static_cast<char>(0x80 | (c & 0x3f));
  return out;
}

}  // namespace orvik_webrtc
