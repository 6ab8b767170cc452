#pragma once
// The secure keyboard apart from its widget: its three layouts as tables of
// PC scancodes (set 1; extended keys as 0xe0xx), its placement, and its
// state (one-shot Shift, Caps Lock, held Ctrl and Alt) turning taps into
// calls on the SPICE inputs channel.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvik_webrtc {

// What the keyboard uses of the SPICE client.
class ScancodeInput {
 public:
  virtual ~ScancodeInput() = default;
  virtual bool inputsAvailable() const = 0;
  virtual void keyPress(uint32_t scancode) = 0;
  virtual void keyRelease(uint32_t scancode) = 0;
  virtual void keyClick(uint32_t scancode) = 0;
  virtual void setKeyLocks(uint32_t mask) = 0;
};

// The process's SPICE client (SpiceUsbredir) as a ScancodeInput.
std::unique_ptr<ScancodeInput> spiceScancodeInput();

namespace scancodes {
constexpr uint32_t kShift = 42, kCtrl = 29, kAlt = 56, kEsc = 1, kBackspace = 14, kTab = 15, kEnter = 28, kSpace = 57;
// Navigation keys and Win are extended keys: without their 0xe0 prefix they
// would be the keypad's digits (with Num Lock on) and Win would be nothing.
constexpr uint32_t kHome = 0xe047, kUp = 0xe048, kPageUp = 0xe049, kLeft = 0xe04b, kRight = 0xe04d, kEnd = 0xe04f;
constexpr uint32_t kDown = 0xe050, kPageDown = 0xe051, kInsert = 0xe052, kDelete = 0xe053, kWin = 0xe05b;
constexpr uint32_t kCapsLockBit = 4;
}  // namespace scancodes

enum class SecureKeyboardMode { letters, numbers, function };

enum class SecureKeyKind { character, symbol, action, function, shift, ctrl, alt, caps, win, gap };

struct SecureKey {
  SecureKeyKind kind = SecureKeyKind::action;
  std::string label;      // as drawn in lower case (a character key) or as is
  uint32_t scancode = 0;  // character, symbol, action and function keys
  bool needShift = false;  // symbol keys
  double weight = 1;       // share of the row's free width; 0 with a fixed width
  int width = 0;           // fixed width in pixels, or 0
  bool smallFont = false;
};
using SecureRow = std::vector<SecureKey>;

const std::vector<SecureRow>& secureLayout(SecureKeyboardMode mode);

class SecureKeyboardState {
 public:
  static constexpr double kPanelWidth = 520, kAssumedHeight = 280, kBottomGap = 120;

  explicit SecureKeyboardState(ScancodeInput& usbredir) : _usbredir(usbredir) {}

  // A tap on a key of the layouts.
  void tap(const SecureKey& key);
  void _sendKeyClick(uint32_t scancode);
  void _toggleShift() { _shiftActive = !_shiftActive; }
  void _toggleCtrl();
  void _toggleAlt();
  void _toggleCapsLock();
  // The keyboard goes: held Ctrl and Alt are let go.
  void discard();

  static uint32_t _getFunctionKeyCode(int n);
  // The top-left corner on a page of that size, the first time it is drawn.
  static std::pair<double, double> _calculateInitialPosition(double pageWidth, double pageHeight);

  bool _isUppercase() const { return _shiftActive != _capsLockOn; }
  // The label a character key shows now.
  std::string labelOf(const SecureKey& key) const;

  bool _shiftActive = false;
  bool _capsLockOn = false;
  bool _ctrlActive = false;
  bool _altActive = false;
  SecureKeyboardMode _mode = SecureKeyboardMode::letters;
  std::optional<std::pair<double, double>> _position;
  std::optional<std::pair<double, double>> _dragOffset;

 private:
  ScancodeInput& _usbredir;
};

}  // namespace orvik_webrtc
