// The overlays' logic apart from their widgets: the statistics rows, the
// soft keyboard's presses and releases, the secure keyboard's scancodes.

#include <gtest/gtest.h>
#include <toolkit/debug_print.h>

#include "orvik_webrtc/widgets/secure_keyboard_layout.h"
#include "orvik_webrtc/widgets/soft_keyboard_layout.h"
#include "orvik_webrtc/widgets/stats_rows.h"

using namespace orvik_webrtc;

namespace {

// Feeds plain values and tap sequences into the overlays' models and compares everything they
// produce with literal expectations, so an extra event fails as surely as a missing one. The soft
// keyboard's state talks to the outside through two callbacks, one recording each send and one
// queueing delayed work until a step runs it, so no test waits on a clock. The secure keyboard's
// state writes to a fake ScancodeInput instead. The tables build a new keyboard for each case,
// because latched modifiers would otherwise carry over into the next one.
TEST(StatRows, ShowTheFiguresInTheirOwnWords) {
  StreamStats s;
  s.videoBitrate = 2500;
  s.audioBitrate = 128;
  s.codec = "H264";
  s.fps = 29.97;
  s.cpuUsage = 12.34;
  s.memoryUsage = 45;
  s.latency = 17;
  auto rows = statRows(s);
  ASSERT_EQ(rows.size(), 7u);
  std::vector<std::string> values;
  for (const auto& r : rows) values.push_back(r.value);
  // hardwareAccelerated was left unset, which is a third state beside true and false and gives row
  // 3 its "detecting" text. The bitrate changes unit with size: 2500 becomes "2.5 Mbps" while 128
  // stays in kbps.
  EXPECT_EQ(values, (std::vector<std::string>{"2.5 Mbps", "128 kbps", "H264", "检测中...", "30.0 FPS",
                                              "12.3% / 45.0%", "17 ms"}));
  EXPECT_EQ(rows[3].colour, rows[4].colour) << "still detecting: the chip in orange";
  EXPECT_EQ(rows[3].icon, rows[5].icon);
  // The row above writes "FPS" and this method "fps", so the two texts are not interchangeable.
  EXPECT_EQ(s.fpsFormatted(), "30.0 fps");
}

TEST(StatRows, TheDecoderRowFollowsHardwareDecoding) {
  StreamStats s;
  s.hardwareAccelerated = true;
  auto hw = statRows(s)[3];
  s.hardwareAccelerated = false;
  auto sw = statRows(s)[3];
  EXPECT_EQ(hw.value, "硬件解码");
  EXPECT_EQ(sw.value, "软件解码");
  EXPECT_NE(hw.icon, sw.icon);
  EXPECT_NE(hw.colour, sw.colour);
  EXPECT_EQ(statRows(StreamStats{})[2].value, "Unknown");
}

// ---- the soft keyboard ----

struct SoftKeyboard {
  std::vector<std::string> sent;
  // Delayed callbacks wait here until runDeferred(), so a case without later() never sees its
  // combination's releases in sent.
  std::vector<std::function<void()>> deferred;
  // The callbacks capture this, so a copied or moved fixture would still record into the old
  // object. Being declared last, state is destroyed first, while the vectors its callbacks use
  // still exist.
  MobileKeyboardState state{[this](bool down, uint32_t k) { sent.push_back((down ? "kd," : "ku,") + std::to_string(k)); },
                            [this](unsigned ms, std::function<void()> fn) {
                              EXPECT_EQ(ms, 100u);
                              deferred.push_back(std::move(fn));
                            }};
  void tap(uint32_t k) {
    state._handleKeyDown(k);
    state._handleKeyUp(k);
  }
  void runDeferred() {
    // The queue is emptied before its callbacks run. One that schedules more work then adds to the
    // new queue instead of growing the vector being iterated, and that work waits for the next
    // call.
    auto d = std::move(deferred);
    deferred.clear();
    for (auto& f : d) f();
  }
};

using Step = std::function<void(SoftKeyboard&)>;
struct SoftCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> sent;
};

Step tap(uint32_t k) { return [k](SoftKeyboard& kb) { kb.tap(k); }; }
Step down(uint32_t k) { return [k](SoftKeyboard& kb) { kb.state._handleKeyDown(k); }; }
Step up(uint32_t k) { return [k](SoftKeyboard& kb) { kb.state._handleKeyUp(k); }; }
Step modifier(SoftKeyKind kind) { return [kind](SoftKeyboard& kb) { kb.state.tapModifier(kind); }; }
// Keeps only the pointer, so the text must outlive the step; the string literals used in the table
// do.
Step combo(const char* text) { return [text](SoftKeyboard& kb) { kb.state._sendCombo(text); }; }
Step later() { return [](SoftKeyboard& kb) { kb.runDeferred(); }; }
Step discard() { return [](SoftKeyboard& kb) { kb.state.discard(); }; }

TEST(SoftKeyboard, TapsModifiersAndCombinationsAsKeysymEvents) {
  using namespace keysyms;
  // Shift and the other modifiers work differently. Shift sends nothing by itself and is wrapped
  // around each letter or digit, so 'a' gives 65505 down, 97 down, 97 up, 65505 up, and 'b'
  // repeats the pair. Ctrl, Alt and Win go down at their own tap and come up right after the next
  // key's press: 65507 down, 99 down, 65507 up, 99 up. Combinations ignore letter case, press
  // their parts in order, and neither use nor clear a latched modifier, which is why the alt+tab
  // case ends with no 65507 release.
  const std::vector<SoftCase> cases = {
      {"shift wraps a letter and stays on", {modifier(SoftKeyKind::shift), tap('a'), tap('b')},
       {"kd,65505", "kd,97", "ku,97", "ku,65505", "kd,65505", "kd,98", "ku,98", "ku,65505"}},
      {"shift wraps a digit, not a symbol", {modifier(SoftKeyKind::shift), tap('7'), tap('!')},
       {"kd,65505", "kd,55", "ku,55", "ku,65505", "kd,33", "ku,33"}},
      {"ctrl is released after the next key's press", {modifier(SoftKeyKind::ctrl), down('c'), up('c'), tap('d')},
       {"kd,65507", "kd,99", "ku,65507", "ku,99", "kd,100", "ku,100"}},
      {"a second tap on ctrl only releases it", {modifier(SoftKeyKind::ctrl), modifier(SoftKeyKind::ctrl), tap('x')},
       {"kd,65507", "ku,65507", "kd,120", "ku,120"}},
      {"ctrl and alt then delete", {modifier(SoftKeyKind::ctrl), modifier(SoftKeyKind::alt), down(kDelete), up(kDelete)},
       {"kd,65507", "kd,65513", "kd,65535", "ku,65507", "ku,65513", "ku,65535"}},
      {"win is sticky too", {modifier(SoftKeyKind::win), tap('e')}, {"kd,65515", "kd,101", "ku,65515", "ku,101"}},
      {"alt+f4 releases in reverse 100 ms later", {combo("Alt+F4"), later()},
       {"kd,65513", "kd,65473", "ku,65473", "ku,65513"}},
      {"ctrl+shift+esc", {combo("ctrl+shift+esc"), later()},
       {"kd,65507", "kd,65505", "kd,65307", "ku,65307", "ku,65505", "ku,65507"}},
      {"win+d", {combo("win+d"), later()}, {"kd,65515", "kd,100", "ku,100", "ku,65515"}},
      {"ctrl+alt+del", {combo("ctrl+alt+del"), later()},
       {"kd,65507", "kd,65513", "kd,65535", "ku,65535", "ku,65513", "ku,65507"}},
      {"unknown parts are skipped", {combo("hyper+x+"), later()}, {"kd,120", "ku,120"}},
      {"nothing usable sends nothing", {combo("+foo+"), later()}, {}},
      {"combinations leave sticky keys alone", {modifier(SoftKeyKind::ctrl), combo("alt+tab"), later()},
       {"kd,65507", "kd,65513", "kd,65289", "ku,65289", "ku,65513"}},
      {"discarding releases ctrl, alt and win in order",
       {modifier(SoftKeyKind::win), modifier(SoftKeyKind::alt), modifier(SoftKeyKind::ctrl), discard()},
       {"kd,65515", "kd,65513", "kd,65507", "ku,65507", "ku,65513", "ku,65515"}},
      {"a pending combination release survives the discard", {combo("win+r"), discard(), later()},
       {"kd,65515", "kd,114", "ku,114", "ku,65515"}},
  };
  for (const auto& c : cases) {
    SoftKeyboard kb;
    for (const auto& step : c.steps) step(kb);
    EXPECT_EQ(kb.sent, c.sent) << c.name;
  }
}

// Typed characters never reach the log, at any level: only non-printing
// keys are named.
TEST(SoftKeyboard, WhatIsTypedNeverReachesTheLog) {
  SoftKeyboard kb;
  testing::internal::CaptureStdout();
  kb.state.tapModifier(SoftKeyKind::shift);
  kb.tap('q');
  kb.tap('7');
  kb.tap(keysyms::kReturn);
  // Flush before reading the capture back: a line still held back would be missing from log, and
  // the absence checks would pass for the wrong reason.
  toolkit::flushDebugPrint();
  std::string log = testing::internal::GetCapturedStdout();
  // These are 'q' and '7' in hexadecimal, decimal and quotes. The search is for substrings, so a
  // longer number can trip it too: Shift's keysym in decimal, 65505, contains "55".
  for (const char* typed : {"0x71", "0x37", "113", "55", "'q'", "\"q\""})
    EXPECT_EQ(log.find(typed), std::string::npos) << typed << " in:\n" << log;
  // These two show that the taps were logged at all; with an empty log the absence checks would
  // prove nothing.
  EXPECT_NE(log.find("keysym=0xff0d"), std::string::npos) << log;
  EXPECT_NE(log.find("a printable key"), std::string::npos) << log;
}

TEST(SoftKeyboard, StateAfterTaps) {
  SoftKeyboard kb;
  kb.state.tapModifier(SoftKeyKind::ctrl);
  kb.state._mode = KeyboardMode::function;  // a layout change keeps the modifiers
  EXPECT_TRUE(kb.state._ctrlActive);
  kb.tap('c');
  EXPECT_FALSE(kb.state._ctrlActive);
  kb.state.tapModifier(SoftKeyKind::shift);
  kb.tap('a');
  // Unlike Ctrl, which the tap on 'c' used up, Shift stays on until it is tapped again.
  EXPECT_TRUE(kb.state._shiftActive);
}

TEST(SoftKeyboard, SizeFollowsTheWindowsShape) {
  struct Case {
    // A window wider than it is high gets 0.6 of the width and 0.42 of the height: 1600x900 gives
    // 960x378. Otherwise the keyboard takes the full width and 0.35 of the height: 900x1600 gives
    // 900x560. The square case pins the boundary, since equal sides count as not wide.
    double ww, wh, w, h;
  } cases[] = {{1600, 900, 960, 378}, {900, 1600, 900, 560}, {1000, 1000, 1000, 350}};
  for (const auto& c : cases) {
    auto s = softKeyboardSize(c.ww, c.wh, c.ww, c.wh);
    EXPECT_DOUBLE_EQ(s.width, c.w) << c.ww << "x" << c.wh;
    EXPECT_DOUBLE_EQ(s.height, c.h) << c.ww << "x" << c.wh;
  }
}

TEST(SoftKeyboard, LayoutsSendTheirKeysyms) {
  const auto& letters = softLayout(KeyboardMode::letters);
  ASSERT_EQ(letters.size(), 5u);
  EXPECT_EQ(letters[0][0].keysym, 0x31u);
  EXPECT_EQ(letters[0][0].shiftedLabel, "!");
  EXPECT_EQ(letters[0][9].keysym, 0x30u);
  EXPECT_EQ(letters[1][0].shiftedLabel, "Q");
  // The key carries the lower-case keysym although its shifted label is "Q"; the state adds Shift
  // as separate events.
  EXPECT_EQ(letters[1][0].keysym, 'q');
  // Rows share the width by weight: 1 + 9 x 2 + 1, 3 + 7 x 2 + 3, 2 + 2 + 6 + 3.
  auto weight = [](const SoftRow& r) {
    int w = 0;
    for (const auto& k : r) w += k.weight;
    return w;
  };
  EXPECT_EQ(weight(letters[2]), 20);
  EXPECT_EQ(weight(letters[3]), 20);
  EXPECT_EQ(weight(letters[4]), 13);
  const auto& fn = softLayout(KeyboardMode::function);
  ASSERT_EQ(fn[0].size(), 12u);
  EXPECT_EQ(fn[0][0].keysym, 0xffbeu);
  // F1 to F12 have consecutive keysyms, so 0xffbe + 11 = 0xffc9.
  EXPECT_EQ(fn[0][11].keysym, 0xffc9u);
  const auto& ns = softLayout(KeyboardMode::numbersSymbols);
  EXPECT_EQ(ns[2].back().keysym, 0x7cu);
  EXPECT_EQ(ns[3].back().keysym, 0x5cu);
  EXPECT_EQ(ns[3][6].keysym, static_cast<uint32_t>('"'));
  EXPECT_EQ(comboButtons().size(), 18u);
  EXPECT_EQ(comboButtons()[3].combo, "alt+f4");
}

// ---- the secure keyboard ----

struct RecordedInputs : ScancodeInput {
  // Only reported, never enforced: the methods below record even when this is false, so a call
  // made without the channel shows up in calls.
  bool available = true;
  std::vector<std::string> calls;
  bool inputsAvailable() const override { return available; }
  void keyPress(uint32_t c) override { calls.push_back("press " + std::to_string(c)); }
  void keyRelease(uint32_t c) override { calls.push_back("release " + std::to_string(c)); }
  void keyClick(uint32_t c) override { calls.push_back("click " + std::to_string(c)); }
  void setKeyLocks(uint32_t m) override { calls.push_back("locks " + std::to_string(m)); }
};

// Returns a reference into the layout, so secureLayout must hand out storage that outlives this
// call. The first key with the label wins.
const SecureKey& secureKey(SecureKeyboardMode mode, const std::string& label) {
  for (const auto& row : secureLayout(mode))
    for (const auto& k : row)
      if (k.label == label) return k;
  // A mistyped label in a case fails the test here instead of silently dropping a tap.
  throw std::runtime_error("no key " + label);
}

TEST(SecureKeyboard, TapsAsCallsOnTheInputsChannel) {
  using M = SecureKeyboardMode;
  struct Case {
    const char* name;
    bool available;
    std::vector<std::pair<M, std::string>> taps;
    std::vector<std::string> calls;
  };
  // Shift is one-shot here, unlike on the soft keyboard: it wraps the next letter's click (42
  // around 30) and is then off. A symbol brings its own Shift, so "!" gives 42 around 2 and the
  // armed Shift still applies to "b". Ctrl is pressed at its tap and released after the next
  // letter's click, but function keys leave it held. Extended keys carry the 0xE0 prefix in the
  // high byte: Home is 0xE047, or 57415.
  const std::vector<Case> cases = {
      {"one-shot shift", true, {{M::letters, "Shift"}, {M::letters, "a"}, {M::letters, "a"}},
       {"press 42", "click 30", "release 42", "click 30"}},
      {"caps sets the lock, no shift", true, {{M::letters, "Caps"}, {M::letters, "a"}}, {"locks 4", "click 30"}},
      {"caps and shift", true, {{M::letters, "Caps"}, {M::letters, "Shift"}, {M::letters, "a"}, {M::letters, "Caps"}},
       {"locks 4", "press 42", "click 30", "release 42", "locks 0"}},
      {"ctrl held until the next key", true, {{M::letters, "Ctrl"}, {M::letters, "c"}, {M::letters, "d"}},
       {"press 29", "click 46", "release 29", "click 32"}},
      {"ctrl tapped twice", true, {{M::letters, "Ctrl"}, {M::letters, "Ctrl"}}, {"press 29", "release 29"}},
      {"a function key keeps ctrl held", true, {{M::function, "Ctrl"}, {M::function, "F5"}, {M::function, "F12"}},
       {"press 29", "click 63", "click 88"}},
      {"a symbol leaves shift armed", true, {{M::letters, "Shift"}, {M::numbers, "!"}, {M::letters, "b"}},
       {"press 42", "click 2", "release 42", "press 42", "click 48", "release 42"}},
      {"no inputs channel: enter sends nothing, F1 still does", false,
       {{M::letters, "Enter"}, {M::function, "F1"}}, {"click 59"}},
      {"navigation keys and win are extended", true,
       {{M::function, "Home"}, {M::function, "PgDn"}, {M::function, "Del"}, {M::function, "Win"}},
       {"click 57415", "click 57425", "click 57427", "click 57435"}},
  };
  for (const auto& c : cases) {
    RecordedInputs in;
    in.available = c.available;
    SecureKeyboardState kb(in);
    // The mode only serves to find the key; the state gets the key alone, so a case can mix
    // layouts without switching between them.
    for (const auto& [mode, label] : c.taps) kb.tap(secureKey(mode, label));
    EXPECT_EQ(in.calls, c.calls) << c.name;
  }
}

TEST(SecureKeyboard, LabelsFollowCapsAndShift) {
  RecordedInputs in;
  SecureKeyboardState kb(in);
  const auto& a = secureKey(SecureKeyboardMode::letters, "a");
  EXPECT_EQ(kb.labelOf(a), "a");
  kb._toggleCapsLock();
  EXPECT_EQ(kb.labelOf(a), "A");
  kb._toggleShift();
  EXPECT_EQ(kb.labelOf(a), "a") << "caps and shift cancel";
  kb.tap(a);
  EXPECT_FALSE(kb._shiftActive);
  // The tap used up Shift but not Caps, so the label is upper case again.
  EXPECT_EQ(kb.labelOf(a), "A");
}

TEST(SecureKeyboard, ClosingLetsHeldKeysGo) {
  RecordedInputs in;
  // The Ctrl and Alt toggles send their presses even without the channel; only the click checks
  // for it.
  in.available = false;
  SecureKeyboardState kb(in);
  kb._toggleCtrl();
  kb._toggleAlt();
  kb._toggleShift();
  kb._sendKeyClick(28);  // no channel: nothing sent, nothing cleared
  EXPECT_TRUE(kb._shiftActive && kb._ctrlActive && kb._altActive);
  kb.discard();
  // Shift appears nowhere because it is sent only around a click, so closing has no Shift press to
  // undo. Ctrl is released before Alt, in the order they were pressed.
  EXPECT_EQ(in.calls, (std::vector<std::string>{"press 29", "press 56", "release 29", "release 56"}));
}

TEST(SecureKeyboard, FirstPlacement) {
  // Centred across and 120 above the bottom for a 520x280 panel: (1920 - 520) / 2 = 700 and 1080 -
  // 280 - 120 = 680.
  EXPECT_EQ(SecureKeyboardState::_calculateInitialPosition(1920, 1080), std::make_pair(700.0, 680.0));
  // In a window too small for the panel the same sums give -60 and -100, and both are clamped to 0
  // so that the panel's top left corner stays in view.
  EXPECT_EQ(SecureKeyboardState::_calculateInitialPosition(400, 300), std::make_pair(0.0, 0.0));
}

}  // namespace
