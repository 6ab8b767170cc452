/*
 * Builds the three key tables and turns a tap on a key into calls on a ScancodeInput. Small
 * helpers make the SecureKey entries; secureLayout() hands out the finished rows, and tap() picks
 * the action by the key's kind. Shift is only a flag until a key uses it, whereas Ctrl and Alt are
 * really pressed when toggled on, so each must later be released by a second toggle, by
 * _sendKeyClick() or by discard().
 */
#include "orvik_webrtc/widgets/secure_keyboard_layout.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "spice_usbredir/spice_usbredir_io.h"

namespace orvik_webrtc {

namespace {

using spice_usbredir::SpiceScancode;
// The header repeats these codes so that its users need not include the SPICE header. The build
// stops here if the two sets drift apart.
static_assert(scancodes::kHome == SpiceScancode::kHome && scancodes::kEnd == SpiceScancode::kEnd &&
              scancodes::kUp == SpiceScancode::kUp && scancodes::kDown == SpiceScancode::kDown &&
              scancodes::kLeft == SpiceScancode::kLeft && scancodes::kRight == SpiceScancode::kRight &&
              scancodes::kPageUp == SpiceScancode::kPageUp && scancodes::kPageDown == SpiceScancode::kPageDown &&
              scancodes::kInsert == SpiceScancode::kInsert && scancodes::kDelete == SpiceScancode::kDelete &&
              scancodes::kWin == SpiceScancode::kLeftWin);

// The lookup's needShift is not kept: letters() passes lower-case letters and digits, and Shift
// for them comes from the keyboard's state in _sendKeyClick().
SecureKey character(char c) {
  SecureKey k;
  k.kind = SecureKeyKind::character;
  k.label = std::string(1, c);
  k.scancode = static_cast<uint32_t>(SpiceScancode::charToScancode(k.label).scancode);
  return k;
}
SecureKey symbol(char c) {
  SecureKey k;
  k.kind = SecureKeyKind::symbol;
  k.label = std::string(1, c);
  auto r = SpiceScancode::charToScancode(k.label);
  k.scancode = static_cast<uint32_t>(r.scancode);
  k.needShift = r.needShift;
  // With no scancode there is nothing to send. As a gap the key keeps its weight in the row, and
  // tap() ignores it.
  if (k.scancode == 0) k.kind = SecureKeyKind::gap;
  return k;
}
SecureKey action(const char* label, uint32_t code, int width = 0, double weight = 1) {
  SecureKey k;
  k.kind = SecureKeyKind::action;
  k.label = label;
  k.scancode = code;
  k.width = width;
  // A fixed width takes no share of the free width. Tab with 45 gets width 45 and weight 0; Space
  // with no width gets width 0 and weight 1.
  k.weight = width ? 0 : weight;
  k.smallFont = true;
  return k;
}
// The scancode stays 0, since tap() handles these kinds by the kind alone.
SecureKey special(SecureKeyKind kind, const char* label, int width = 0) {
  SecureKey k;
  k.kind = kind;
  k.label = label;
  k.width = width;
  k.weight = width ? 0 : 1;
  k.smallFont = true;
  return k;
}
SecureKey gap(double weight) {
  SecureKey k;
  k.kind = SecureKeyKind::gap;
  k.weight = weight;
  return k;
}

std::vector<SecureRow> letters() {
  using namespace scancodes;
  SecureRow r1, r2{action("Tab", kTab, 45)}, r3{special(SecureKeyKind::caps, "Caps", 55)},
      r4{special(SecureKeyKind::shift, "Shift", 70)};
  for (char c : std::string("1234567890")) r1.push_back(character(c));
  for (char c : std::string("qwertyuiop")) r2.push_back(character(c));
  for (char c : std::string("asdfghjkl")) r3.push_back(character(c));
  r3.push_back(action("Enter", kEnter, 55));
  for (char c : std::string("zxcvbnm")) r4.push_back(character(c));
  r4.push_back(action("⌫", kBackspace, 70));
  SecureRow r5{special(SecureKeyKind::ctrl, "Ctrl", 55), special(SecureKeyKind::alt, "Alt", 55),
               action("Space", kSpace)};
  return {r1, r2, r3, r4, r5};
}

// The digits here are symbol keys, unlike those of letters(): a tap on 7 ignores an armed Shift
// and leaves it armed.
std::vector<SecureRow> numbers() {
  auto row = [](std::string_view chars) {
    SecureRow r;
    for (char c : chars) r.push_back(symbol(c));
    return r;
  };
  SecureRow r5 = row("0.,<>?`~");
  // Weight 2 after eight symbols makes ten shares, as many as the first row has, so those keys
  // keep the same width.
  r5.push_back(action("⌫", scancodes::kBackspace, 0, 2));
  return {row("!@#$%^&*()"), row("789+-*/="), row("456[]{}|"), row("123;:'\"\\"), r5};
}

std::vector<SecureRow> functionKeys() {
  using namespace scancodes;
  SecureRow f;
  for (int n = 1; n <= 12; ++n) {
    SecureKey k;
    k.kind = SecureKeyKind::function;
    k.label = "F" + std::to_string(n);
    k.scancode = SecureKeyboardState::_getFunctionKeyCode(n);
    k.smallFont = true;
    f.push_back(k);
  }
  // Both arrow rows add up to seven shares, 3+1+3 and 2+1+1+1+2, which puts Up right above Down.
  return {f,
          {action("Esc", kEsc), action("Tab", kTab), special(SecureKeyKind::caps, "Caps"), action("Ins", kInsert),
           action("Del", kDelete)},
          {action("Home", kHome), action("End", kEnd), action("PgUp", kPageUp), action("PgDn", kPageDown)},
          {gap(3), action("↑", kUp), gap(3)},
          {gap(2), action("←", kLeft), action("↓", kDown), action("→", kRight), gap(2)},
          {special(SecureKeyKind::ctrl, "Ctrl"), special(SecureKeyKind::alt, "Alt"),
           special(SecureKeyKind::win, "Win"), special(SecureKeyKind::shift, "Shift")}};
}

// Keeps no state: each call looks up the process-wide SPICE instance.
class SpiceInputs : public ScancodeInput {
 public:
  bool inputsAvailable() const override { return binding().inputsAvailable(); }
  void keyPress(uint32_t c) override { binding().keyPress(c); }
  void keyRelease(uint32_t c) override { binding().keyRelease(c); }
  void keyClick(uint32_t c) override { binding().keyClick(c); }
  void setKeyLocks(uint32_t m) override { binding().setKeyLocks(m); }

 private:
  static spice_usbredir::SpiceUsbredir& binding() { return spice_usbredir::SpiceUsbredir::instance(); }
};

}  // namespace

// The caller owns the result. SecureKeyboardState holds only a reference to its input, so the
// input must outlive it.
std::unique_ptr<ScancodeInput> spiceScancodeInput() { return std::make_unique<SpiceInputs>(); }

const std::vector<SecureRow>& secureLayout(SecureKeyboardMode mode) {
  // All three tables are made on the first call and then shared. Nothing in them depends on the
  // keyboard's state, so the references stay valid and unchanged.
  static const std::vector<SecureRow> l = letters(), n = numbers(), f = functionKeys();
  switch (mode) {
    case SecureKeyboardMode::letters: return l;
    case SecureKeyboardMode::numbers: return n;
    case SecureKeyboardMode::function: return f;
  }
  return l;
}

// F1 to F10 run on from 59 to 68; F11 and F12 lie apart from them. Any other number gives 0.
uint32_t SecureKeyboardState::_getFunctionKeyCode(int n) {
  if (n >= 1 && n <= 10) return static_cast<uint32_t>(58 + n);
  if (n == 11) return 87;
  if (n == 12) return 88;
  return 0;
}

// A page of 1280 by 800 gives x = (1280 - 520) / 2 = 380 and y = 800 - 280 - 120 = 400. On a page
// 400 wide x would be -60 and becomes 0. The inner max keeps the upper bound from falling below 0,
// which std::clamp does not allow.
std::pair<double, double> SecureKeyboardState::_calculateInitialPosition(double w, double h) {
  double x = std::clamp((w - kPanelWidth) / 2, 0.0, std::max(0.0, w - kPanelWidth));
  double y = std::clamp(h - kAssumedHeight - kBottomGap, 0.0, std::max(0.0, h - kAssumedHeight));
  return {x, y};
}

std::string SecureKeyboardState::labelOf(const SecureKey& key) const {
  if (key.kind != SecureKeyKind::character || !_isUppercase()) return key.label;
  std::string s = key.label;
  // The cast matters because toupper is undefined for negative char values. Digits come back
  // unchanged.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void SecureKeyboardState::tap(const SecureKey& key) {
  switch (key.kind) {
    // Only these two kinds use up the armed Shift and end a held Ctrl or Alt.
    case SecureKeyKind::character:
    case SecureKeyKind::action: _sendKeyClick(key.scancode); break;
    case SecureKeyKind::symbol:
      // Held Ctrl and Alt apply to it; the one-shot Shift stays armed.
      if (key.needShift) {
        _usbredir.keyPress(scancodes::kShift);
        _usbredir.keyClick(key.scancode);
        _usbredir.keyRelease(scancodes::kShift);
      } else {
        _usbredir.keyClick(key.scancode);
      }
      break;
    // Goes round _sendKeyClick(), so with Ctrl held F5 arrives as Ctrl+F5 and Ctrl stays down for
    // the next key.
    case SecureKeyKind::function: _usbredir.keyClick(key.scancode); break;
    case SecureKeyKind::win: _usbredir.keyClick(scancodes::kWin); break;
    case SecureKeyKind::shift: _toggleShift(); break;
    case SecureKeyKind::ctrl: _toggleCtrl(); break;
    case SecureKeyKind::alt: _toggleAlt(); break;
    case SecureKeyKind::caps: _toggleCapsLock(); break;
    case SecureKeyKind::gap: break;
  }
}

void SecureKeyboardState::_sendKeyClick(uint32_t scancode) {
  // Returning here leaves the flags as they were: an armed Shift still waits for the next key.
  if (!_usbredir.inputsAvailable()) {
    std::fprintf(stderr, "SecureKeyboard: SPICE inputs channel not available\n");
    return;
  }
  if (_shiftActive) {
    _usbredir.keyPress(scancodes::kShift);
    _usbredir.keyClick(scancode);
    _usbredir.keyRelease(scancodes::kShift);
    _shiftActive = false;
  } else {
    _usbredir.keyClick(scancode);
  }
  // Released after the click so that the remote side sees a chord: Ctrl down, key, Ctrl up.
  if (_ctrlActive) {
    _usbredir.keyRelease(scancodes::kCtrl);
    _ctrlActive = false;
  }
  if (_altActive) {
    _usbredir.keyRelease(scancodes::kAlt);
    _altActive = false;
  }
}

// The flag records that a press was sent. _sendKeyClick() and discard() release by it, so flag and
// call must change together.
void SecureKeyboardState::_toggleCtrl() {
  _ctrlActive = !_ctrlActive;
  if (_ctrlActive) _usbredir.keyPress(scancodes::kCtrl);
  else _usbredir.keyRelease(scancodes::kCtrl);
}

void SecureKeyboardState::_toggleAlt() {
  _altActive = !_altActive;
  if (_altActive) _usbredir.keyPress(scancodes::kAlt);
  else _usbredir.keyRelease(scancodes::kAlt);
}

void SecureKeyboardState::_toggleCapsLock() {
  _capsLockOn = !_capsLockOn;
  // Sets the lock state rather than clicking a key: the mask is 4 when on and 0 when off, with no
  // other lock bit in it.
  _usbredir.setKeyLocks(_capsLockOn ? scancodes::kCapsLockBit : 0);
}

// Shift needs no release, as it is never left down between taps. Caps Lock is kept, and a second
// call sends nothing.
void SecureKeyboardState::discard() {
  if (_ctrlActive) _usbredir.keyRelease(scancodes::kCtrl);
  if (_altActive) _usbredir.keyRelease(scancodes::kAlt);
  _ctrlActive = _altActive = false;
  _shiftActive = false;
}

}  // namespace orvik_webrtc
