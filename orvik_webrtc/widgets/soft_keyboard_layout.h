#pragma once
// The soft keyboard apart from its widget: its four layouts as tables, the
// combination grid, its size in the space it is given, and its state (Shift,
// sticky Ctrl, Alt and Win) turning taps into X11 keysym presses and
// releases.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik_webrtc {

namespace keysyms {
constexpr uint32_t kShiftL = 0xffe1, kControlL = 0xffe3, kAltL = 0xffe9, kSuperL = 0xffeb, kCapsLock = 0xffe5;
constexpr uint32_t kBackSpace = 0xff08, kTab = 0xff09, kReturn = 0xff0d, kEscape = 0xff1b, kInsert = 0xff63;
constexpr uint32_t kDelete = 0xffff, kHome = 0xff50, kEnd = 0xff57, kPrior = 0xff55, kNext = 0xff56;
constexpr uint32_t kLeft = 0xff51, kUp = 0xff52, kRight = 0xff53, kDown = 0xff54, kF1 = 0xffbe, kSpace = 0x20;
constexpr uint32_t function(int n) { return kF1 + static_cast<uint32_t>(n - 1); }
}  // namespace keysyms

enum class KeyboardMode { letters, numbersSymbols, function, combo };

enum class SoftKeyKind { ordinary, shift, ctrl, alt, win, gap };

struct SoftKey {
  SoftKeyKind kind = SoftKeyKind::ordinary;
  uint32_t keysym = 0;
  std::string label;         // empty for an icon key and a gap
  std::string shiftedLabel;  // the label while Shift is on, when it differs
  std::string icon;          // icon theme name, or empty
  int weight = 1;
  bool smallFont = false;
};
using SoftRow = std::vector<SoftKey>;

// The rows of a layout, top to bottom; none for the combination layout.
const std::vector<SoftRow>& softLayout(KeyboardMode mode);

struct ComboButton {
  std::string label, combo;
};
// The combination grid, row by row, three to a row.
const std::vector<ComboButton>& comboButtons();
// The keysyms of a combination text, in press order; unknown parts skipped.
std::vector<uint32_t> comboKeysyms(std::string_view text);

// Letters and digits are the keys Shift wraps.
constexpr bool isLetterOrDigit(uint32_t k) { return (k >= 97 && k <= 122) || (k >= 48 && k <= 57); }

struct SoftKeyboardSize {
  double width = 0, height = 0;
};
// Its size in the available area; landscape when the window is wider than high.
SoftKeyboardSize softKeyboardSize(double windowWidth, double windowHeight, double availableWidth,
                                  double availableHeight);

class MobileKeyboardState {
 public:
  using KeyEvent = std::function<void(bool down, uint32_t keysym)>;
  // Runs fn after ms milliseconds; the combination releases go through it.
  using Defer = std::function<void(unsigned ms, std::function<void()> fn)>;
  static constexpr unsigned kComboReleaseMs = 100;

  MobileKeyboardState(KeyEvent onKeyEvent, Defer defer);

  void _handleKeyDown(uint32_t keysym);
  void _handleKeyUp(uint32_t keysym);
  // A tap on Shift (never sent) or on sticky Ctrl, Alt or Win.
  void tapModifier(SoftKeyKind kind);
  void _sendCombo(std::string_view text);
  // The keyboard goes: held sticky modifiers are released.
  void discard();

  KeyboardMode _mode = KeyboardMode::letters;
  bool _shiftActive = false;
  bool _ctrlActive = false;
  bool _altActive = false;
  bool _winActive = false;

 private:
  void releaseSticky();
  KeyEvent _onKeyEvent;
  Defer _defer;
};

}  // namespace orvik_webrtc
