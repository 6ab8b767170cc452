#pragma once
// Local keys to X11 keysyms for the remote desktop, as plain code: the
// session screen's widget turns a toolkit key event into a KeyEvent, this
// file decides what goes on the data channel.
//
// A key is named three ways: its logical key (for a printable key the code
// of its unshifted character, for every other key one of LogicalKey's ids),
// the label printed on it for the current layout, and its physical position
// as a USB HID usage. Typed characters must never reach a log: describe()
// names non-printing keys only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace orvik_webrtc {

// Ids of the keys that type no character. Printable keys use their
// character's code, so these live above the Unicode range.
namespace LogicalKey {
inline constexpr uint64_t kPlane = 0x100000000ULL;
inline constexpr uint64_t escape = kPlane + 0x01, tab = kPlane + 0x02, enter = kPlane + 0x03, space = 0x20,
                          backspace = kPlane + 0x04, del = kPlane + 0x05, arrowLeft = kPlane + 0x10,
                          arrowUp = kPlane + 0x11, arrowRight = kPlane + 0x12, arrowDown = kPlane + 0x13,
                          home = kPlane + 0x14, end = kPlane + 0x15, pageUp = kPlane + 0x16,
                          pageDown = kPlane + 0x17, insert = kPlane + 0x18, f1 = kPlane + 0x100,  // f1 .. f24
    shiftLeft = kPlane + 0x200, shiftRight = kPlane + 0x201, controlLeft = kPlane + 0x202,
                          controlRight = kPlane + 0x203, altLeft = kPlane + 0x204, altRight = kPlane + 0x205,
                          metaLeft = kPlane + 0x206, metaRight = kPlane + 0x207, capsLock = kPlane + 0x208,
                          numLock = kPlane + 0x209, scrollLock = kPlane + 0x20a, numpad0 = kPlane + 0x300,  // .. 9
    numpadDecimal = kPlane + 0x30a, numpadAdd = kPlane + 0x30b, numpadSubtract = kPlane + 0x30c,
                          numpadMultiply = kPlane + 0x30d, numpadDivide = kPlane + 0x30e,
                          numpadEnter = kPlane + 0x30f, goBack = kPlane + 0x400, contextMenu = kPlane + 0x401,
                          printScreen = kPlane + 0x402, pause = kPlane + 0x403;
// A key of the layout that is neither printable nor named above (a dead
// key, a media key): the plane of its own keysym, which no table matches.
inline constexpr uint64_t kUnnamedPlane = 0x200000000ULL;
}  // namespace LogicalKey

// Physical key positions (USB HID usage page 7).
namespace PhysicalKey {
inline constexpr uint32_t keyA = 0x70004, keyM = 0x70010, keyS = 0x70016, digit1 = 0x7001e, enter = 0x70028,
                          escape = 0x70029, backspace = 0x7002a, tab = 0x7002b, space = 0x7002c, minus = 0x7002d,
                          equal = 0x7002e, bracketLeft = 0x7002f, bracketRight = 0x70030, backslash = 0x70031,
                          semicolon = 0x70033, quote = 0x70034, backquote = 0x70035, comma = 0x70036,
                          period = 0x70037, slash = 0x70038, capsLock = 0x70039, f1 = 0x7003a, f12 = 0x70045,
                          printScreen = 0x70046, scrollLock = 0x70047, pause = 0x70048, insert = 0x70049,
                          home = 0x7004a, pageUp = 0x7004b, del = 0x7004c, end = 0x7004d, pageDown = 0x7004e,
                          arrowRight = 0x7004f, arrowLeft = 0x70050, arrowDown = 0x70051, arrowUp = 0x70052,
                          numLock = 0x70053, numpadDivide = 0x70054, numpadMultiply = 0x70055,
                          numpadSubtract = 0x70056, numpadAdd = 0x70057, numpadEnter = 0x70058, numpad1 = 0x70059,
                          numpad0 = 0x70062, numpadDecimal = 0x70063, intlBackslash = 0x70064,
                          contextMenu = 0x70065, f13 = 0x70068, controlLeft = 0x700e0, shiftLeft = 0x700e1,
                          altLeft = 0x700e2, metaLeft = 0x700e3, controlRight = 0x700e4, shiftRight = 0x700e5,
                          altRight = 0x700e6, metaRight = 0x700e7;
}  // namespace PhysicalKey

enum class KeyEventKind { down, up, repeat };

struct KeyEvent {
  KeyEventKind kind = KeyEventKind::down;
  uint64_t logicalKey = 0;
  std::string keyLabel;      // as printed on the key for the current layout
  uint32_t usbHidUsage = 0;  // 0: unknown position
};

// The keyboard as the toolkit reports it at the event.
struct KeyboardState {
  bool ctrlHeld = false;
  bool shiftHeld = false;
  bool capsLock = false;
  bool numLock = false;
};

enum class HotKey { none, toggleMenu, toggleRelativeMouse };

// What one key event puts on the data channel.
struct KeyAction {
  bool down = true;
  int keysym = 0;
  int capsLock = 0;
  int numLock = 0;
};

class KeyboardTranslator {
 public:
  // Ctrl + Shift + S and Ctrl + Shift + M, at a down only.
  static HotKey hotKeyOf(const KeyEvent& event, const KeyboardState& state);
  // The keysym of a key; none for a key no table maps.
  static std::optional<int> getKeysym(const KeyEvent& event, const KeyboardState& state);
  // Keysyms from 0xff00 on name function and modifier keys; below are
  // characters.
  static bool isPrintable(int keysym) { return keysym < 0xff00; }
  // For log lines: "keysym=0xff0d" for a non-printing key, "a printable
  // key" otherwise.
  static std::string describe(int keysym);

  // The keysym bookkeeping of a down or an up: what to send, or none (a
  // repeat, a second down of a held key, a key with no mapping).
  std::optional<KeyAction> translate(const KeyEvent& event, const KeyboardState& state);

  // Forgets the held keys (the by-position table is kept, as the session's
  // life cycle wants).
  void clearPressed() { pressedKeysyms.clear(); }

  std::map<uint64_t, int> pressedKeysyms;
  std::map<uint32_t, int> pressedKeysymsByUsage;
};

// The physical position of a Linux evdev key code (an X key code minus 8);
// 0 for a code without one.
uint32_t usbHidUsageForEvdev(int evdevCode);

// The logical key of a key whose keysym at the layout's base level (no
// modifier) is baseKeysym, at physical position usage. Keypad keys are named
// by their position, since their keysym follows Num Lock.
uint64_t logicalKeyFor(uint32_t baseKeysym, uint32_t baseUnicode, uint32_t usage);
// The label of that key ("A" for a, "" for a key that types nothing).
std::string keyLabelFor(uint32_t baseUnicode);

}  // namespace orvik_webrtc
