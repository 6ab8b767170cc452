/*
 * Builds the key tables of an on-screen keyboard and turns taps into key press and release
 * callbacks. The tables are built on first use and handed out by reference; their keysyms suit the
 * key handlers, their kinds tapModifier and their combination texts _sendCombo. Ctrl, Alt and Win
 * are pressed at the tap and released once the next key is down, while Shift is a flag that wraps
 * a letter or digit from its press to its release. Each _handleKeyDown therefore needs its
 * _handleKeyUp, or the key and a wrapped Shift stay down.
 */
#include "orvik_webrtc/widgets/soft_keyboard_layout.h"

#include <orvik_log/log_service.h>

#include "orvik_webrtc/pages/keyboard_translation.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace orvik_webrtc {

namespace {

orvik_log::LogService& logger() { return orvik_log::LogService::instance(); }

// The cast keeps a negative char from being widened into a huge 32-bit keysym. For the ASCII
// characters used here the code is also the X11 keysym: 'a' gives 97.
SoftKey ch(char c, int weight = 1, std::string shifted = {}) {
  SoftKey k;
  k.keysym = static_cast<unsigned char>(c);
  k.label = std::string(1, c);
  k.shiftedLabel = std::move(shifted);
  k.weight = weight;
  return k;
}
SoftKey letter(char c, int weight = 1) {
  // Just the label gets the capital: the keysym stays lower case, because Shift goes out as a key
  // of its own around it.
  return ch(c, weight, std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(c)))));
}
SoftKey named(const char* label, uint32_t keysym, int weight = 1, bool small = false) {
  SoftKey k;
  k.keysym = keysym;
  k.label = label;
  k.weight = weight;
  k.smallFont = small;
  return k;
}
SoftKey icon(const char* name, uint32_t keysym, int weight = 1) {
  SoftKey k;
  k.keysym = keysym;
  k.icon = name;
  k.weight = weight;
  return k;
}
// A kind other than ctrl, alt or win falls through to the Shift keysym.
SoftKey modifier(SoftKeyKind kind, const char* label, int weight, bool small = false) {
  SoftKey k;
  k.kind = kind;
  k.label = label;
  k.weight = weight;
  k.smallFont = small;
  k.keysym = kind == SoftKeyKind::ctrl  ? keysyms::kControlL
             : kind == SoftKeyKind::alt ? keysyms::kAltL
             : kind == SoftKeyKind::win ? keysyms::kSuperL
                                        : keysyms::kShiftL;
  return k;
}
SoftKey gap(int weight) {
  SoftKey k;
  k.kind = SoftKeyKind::gap;
  k.weight = weight;
  return k;
}

std::vector<SoftRow> letters() {
  using namespace keysyms;
  SoftRow digits;
  // The two strings are paired by index, '1' with '!' up to '0' with ')', so they must keep the
  // same length and order. The symbol is a label; the key still sends the digit.
  const char* shifted = "!@#$%^&*()";
  const char* d = "1234567890";
  for (int i = 0; i < 10; ++i) digits.push_back(ch(d[i], 1, std::string(1, shifted[i])));
  // The gaps and double weights line the rows up: 1 + 9 * 2 + 1 = 20 in the third row and 3 + 7 *
  // 2 + 3 = 20 in the fourth, so a letter has a tenth of the weight there, as in the ten-key rows.
  SoftRow r2, r3{gap(1)}, r4{modifier(SoftKeyKind::shift, "⇧", 3)};
  for (char c : std::string("qwertyuiop")) r2.push_back(letter(c));
  for (char c : std::string("asdfghjkl")) r3.push_back(letter(c, 2));
  r3.push_back(gap(1));
  for (char c : std::string("zxcvbnm")) r4.push_back(letter(c, 2));
  r4.push_back(icon("edit-clear-symbolic", kBackSpace, 3));
  SoftRow r5{modifier(SoftKeyKind::ctrl, "Ctrl", 2), modifier(SoftKeyKind::alt, "Alt", 2), named("Space", kSpace, 6),
             named("↵", kReturn, 3)};
  return {digits, r2, r3, r4, r5};
}

// Symbols here carry their own keysym ('!' is 33), so Shift does not wrap them; the digits are
// still wrapped while it is on.
std::vector<SoftRow> numbersSymbols() {
  using namespace keysyms;
  auto row = [](std::string_view chars) {
    SoftRow r;
    for (char c : chars) r.push_back(ch(c));
    return r;
  };
  SoftRow r5 = row("0.,<>?`~");
  r5.push_back(icon("edit-clear-symbolic", kBackSpace, 2));
  return {row("!@#$%^&*()"), row("789+-*/="), row("456[]{}|"), row("123;:'\"\\"), r5,
          SoftRow{named("Space", kSpace, 6), named("↵", kReturn, 2)}};
}

std::vector<SoftRow> functionKeys() {
  using namespace keysyms;
  SoftRow f;
  // The temporary string lives until the call ends, and named copies it into the label. Keysyms
  // run from 0xffbe for F1 to 0xffc9 for F12.
  for (int n = 1; n <= 12; ++n) f.push_back(named(("F" + std::to_string(n)).c_str(), function(n), 1, true));
  return {f,
          {named("Esc", kEscape, 1, true), named("Tab", kTab, 1, true), named("Caps", kCapsLock, 1, true),
           named("Ins", kInsert, 1, true), named("Del", kDelete, 1, true)},
          {named("Home", kHome, 1, true), named("End", kEnd, 1, true), named("PgUp", kPrior, 1, true),
           named("PgDn", kNext, 1, true)},
          {gap(3), icon("go-up-symbolic", kUp, 2), gap(3)},
          {gap(2), icon("go-previous-symbolic", kLeft, 2), icon("go-down-symbolic", kDown, 2),
           icon("go-next-symbolic", kRight, 2), gap(2)},
          {modifier(SoftKeyKind::ctrl, "Ctrl", 2, true), modifier(SoftKeyKind::alt, "Alt", 2, true),
           modifier(SoftKeyKind::win, "Win", 2, true), modifier(SoftKeyKind::shift, "Shift", 2, true)}};
}

}  // namespace

const std::vector<SoftRow>& softLayout(KeyboardMode mode) {
  // Function statics are initialised once, so the returned references stay valid between calls.
  static const std::vector<SoftRow> l = letters(), n = numbersSymbols(), f = functionKeys(), none;
  switch (mode) {
    case KeyboardMode::letters: return l;
    case KeyboardMode::numbersSymbols: return n;
    case KeyboardMode::function: return f;
    case KeyboardMode::combo: return none;
  }
  return none;
}

const std::vector<ComboButton>& comboButtons() {
  // The second text of a pair must use words comboKeysyms knows, since it drops others silently
  // and would send a shortened combination.
  static const std::vector<ComboButton> buttons = {
      {"Ctrl+Alt+Del", "ctrl+alt+del"}, {"Ctrl+Shift+Esc", "ctrl+shift+esc"}, {"Alt+Tab", "alt+tab"},
      {"Alt+F4", "alt+f4"},             {"Win", "win"},                       {"Win+D", "win+d"},
      {"Win+E", "win+e"},               {"Win+R", "win+r"},                   {"Win+L", "win+l"},
      {"Ctrl+C", "ctrl+c"},             {"Ctrl+V", "ctrl+v"},                 {"Ctrl+X", "ctrl+x"},
      {"Ctrl+Z", "ctrl+z"},             {"Ctrl+Y", "ctrl+y"},                 {"Ctrl+A", "ctrl+a"},
      {"Ctrl+S", "ctrl+s"},             {"Ctrl+F", "ctrl+f"},                 {"Ctrl+P", "ctrl+p"},
  };
  return buttons;
}

std::vector<uint32_t> comboKeysyms(std::string_view text) {
  using namespace keysyms;
  std::string lower(text);
  // The unsigned char parameter matters: tolower is undefined for negative values. Lower case also
  // makes "D" the plain key 0x64.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::vector<uint32_t> out;
  size_t start = 0;
  // The bound includes the size so that the last part is handled too. "win+d" has size 5: "win"
  // ends at 3, "d" starts at 4 and ends at 5, then start becomes 6 and the loop stops, giving
  // 0xffeb, 0x64. Empty text makes one pass and adds nothing.
  while (start <= lower.size()) {
    size_t end = lower.find('+', start);
    if (end == std::string::npos) end = lower.size();
    std::string part = lower.substr(start, end - start);
    if (part == "ctrl") out.push_back(kControlL);
    else if (part == "alt") out.push_back(kAltL);
    else if (part == "shift") out.push_back(kShiftL);
    else if (part == "win") out.push_back(kSuperL);
    else if (part == "del") out.push_back(kDelete);
    else if (part == "esc") out.push_back(kEscape);
    else if (part == "tab") out.push_back(kTab);
    else if (part == "f4") out.push_back(function(4));
    else if (part.size() == 1) out.push_back(static_cast<unsigned char>(part[0]));
    start = end + 1;
  }
  return out;
}

SoftKeyboardSize softKeyboardSize(double windowWidth, double windowHeight, double availableWidth,
                                  double availableHeight) {
  // A square window counts as portrait. With 1000 by 500 available, landscape gives 600 by 210 and
  // portrait 1000 by 175.
  bool landscape = windowWidth > windowHeight;
  return landscape ? SoftKeyboardSize{availableWidth * 0.6, availableHeight * 0.42}
                   : SoftKeyboardSize{availableWidth, availableHeight * 0.35};
}

MobileKeyboardState::MobileKeyboardState(KeyEvent onKeyEvent, Defer defer)
    : _onKeyEvent(std::move(onKeyEvent)), _defer(std::move(defer)) {}

// Each flag is cleared before its callback, so a nested call from there cannot release the same
// key twice.
void MobileKeyboardState::releaseSticky() {
  if (_ctrlActive) {
    _ctrlActive = false;
    _onKeyEvent(false, keysyms::kControlL);
  }
  if (_altActive) {
    _altActive = false;
    _onKeyEvent(false, keysyms::kAltL);
  }
  if (_winActive) {
    _winActive = false;
    _onKeyEvent(false, keysyms::kSuperL);
  }
}

void MobileKeyboardState::_handleKeyDown(uint32_t keysym) {
  if (_shiftActive && isLetterOrDigit(keysym)) {
    _onKeyEvent(true, keysyms::kShiftL);
    logger().debug("Mobile Keyboard: Shift down for letter/digit key");
  }
  _onKeyEvent(true, keysym);
  // What was typed never reaches the log: a printable key goes unnamed.
  logger().debug("Mobile Keyboard: Key down, " + KeyboardTranslator::describe(static_cast<int>(keysym)));
  // The modifiers go up while the key is still down. After a tap on Ctrl, 'c' yields Ctrl down, c
  // down, Ctrl up, and c up from _handleKeyUp.
  releaseSticky();
}

void MobileKeyboardState::_handleKeyUp(uint32_t keysym) {
  _onKeyEvent(false, keysym);
  logger().debug("Mobile Keyboard: Key up, " + KeyboardTranslator::describe(static_cast<int>(keysym)));
  if (_shiftActive && isLetterOrDigit(keysym)) {
    _onKeyEvent(false, keysyms::kShiftL);
    logger().debug("Mobile Keyboard: Shift up for letter/digit key");
  }
}

void MobileKeyboardState::tapModifier(SoftKeyKind kind) {
  bool* flag = kind == SoftKeyKind::ctrl  ? &_ctrlActive
               : kind == SoftKeyKind::alt ? &_altActive
               : kind == SoftKeyKind::win ? &_winActive
                                          : nullptr;
  if (kind == SoftKeyKind::shift) {
    _shiftActive = !_shiftActive;
    return;
  }
  if (!flag) return;
  uint32_t keysym = kind == SoftKeyKind::ctrl  ? keysyms::kControlL
                    : kind == SoftKeyKind::alt ? keysyms::kAltL
                                               : keysyms::kSuperL;
  // The flag still holds the old state here: off sends a press, on sends a release, so a second
  // tap lets the modifier go without a key.
  _onKeyEvent(!*flag, keysym);
  *flag = !*flag;
}

void MobileKeyboardState::_sendCombo(std::string_view text) {
  logger().info("Mobile Keyboard: Sending combo: " + std::string(text));
  auto keys = comboKeysyms(text);
  // A text with no known part schedules no release.
  if (keys.empty()) return;
  for (auto k : keys) _onKeyEvent(true, k);
  // The releases go to the callback, not to this object: they still arrive
  // when the keyboard has gone meanwhile.
  _defer(kComboReleaseMs, [keys, send = _onKeyEvent] {
    // Releases run backwards so that modifiers outlast the key: Ctrl, Alt, Delete go down and
    // Delete, Alt, Ctrl come up.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) send(false, *it);
  });
}

void MobileKeyboardState::discard() { releaseSticky(); }

}  // namespace orvik_webrtc
