// The session's input translation on tables: keysyms with lock states, the
// held-key bookkeeping, the hot-keys, the pointer mapping with its clamp to
// the frame's last pixel, wheel steps, the adaptive move throttle, touch ids
// and the per-button presses the toolkit reports.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "orvik_webrtc/pages/keyboard_translation.h"
#include "orvik_webrtc/pages/pointer_translation.h"

using namespace orvik_webrtc;
namespace L = LogicalKey;
namespace P = PhysicalKey;

namespace {

// Builds an event from its parts. The default usage 0 stands for a key whose position is unknown,
// so only the logical key and the label can identify it.
KeyEvent key(KeyEventKind kind, uint64_t logical, std::string label = "", uint32_t usage = 0) {
  return KeyEvent{kind, logical, std::move(label), usage};
}
KeyEvent down(uint64_t logical, std::string label = "", uint32_t usage = 0) {
  return key(KeyEventKind::down, logical, std::move(label), usage);
}
KeyEvent up(uint64_t logical, std::string label = "", uint32_t usage = 0) {
  return key(KeyEventKind::up, logical, std::move(label), usage);
}
// A letter as a US layout gives it.
KeyEvent letter(KeyEventKind kind, char c) {
  // Expects a lower-case letter from a to z. For 'c' the logical key is 'c', the label is "C" and
  // the usage is keyA + 2, so the logical key stays lower-case whatever Shift does.
  return key(kind, static_cast<uint64_t>(c), std::string(1, static_cast<char>(c - 'a' + 'A')),
             P::keyA + static_cast<uint32_t>(c - 'a'));
}

TEST(Keysyms, EveryNamedKeyHasItsX11Keysym) {
  struct Case {
    uint64_t logical;
    int keysym;
  };
  // Function and keypad keys are reached by offset, so their constants must stay consecutive: f1 +
  // 4 is F5 and gives 0xffbe + 4 = 0xffc2. goBack shares Escape's keysym.
  const std::vector<Case> cases = {
      {L::escape, 0xff1b},       {L::tab, 0xff09},         {L::enter, 0xff0d},      {L::space, 0x20},
      {L::backspace, 0xff08},    {L::del, 0xffff},         {L::arrowLeft, 0xff51},  {L::arrowUp, 0xff52},
      {L::arrowRight, 0xff53},   {L::arrowDown, 0xff54},   {L::home, 0xff50},       {L::end, 0xff57},
      {L::pageUp, 0xff55},       {L::pageDown, 0xff56},    {L::insert, 0xff63},     {L::f1, 0xffbe},
      {L::f1 + 4, 0xffc2},       {L::f1 + 11, 0xffc9},     {L::shiftLeft, 0xffe1},  {L::shiftRight, 0xffe2},
      {L::controlLeft, 0xffe3},  {L::controlRight, 0xffe4}, {L::altLeft, 0xffe9},   {L::altRight, 0xffea},
      {L::metaLeft, 0xffeb},     {L::metaRight, 0xffec},   {L::capsLock, 0xffe5},   {L::numLock, 0xff7f},
      {L::scrollLock, 0xff14},   {L::numpad0, 0xffb0},     {L::numpad0 + 9, 0xffb9}, {L::numpadDecimal, 0xffae},
      {L::numpadAdd, 0xffab},    {L::numpadSubtract, 0xffad}, {L::numpadMultiply, 0xffaa},
      {L::numpadDivide, 0xffaf}, {L::numpadEnter, 0xff8d}, {L::goBack, 0xff1b},     {L::contextMenu, 0xff67},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logical);
    EXPECT_EQ(KeyboardTranslator::getKeysym(down(c.logical), {}), c.keysym);
  }
}

TEST(Keysyms, LettersFollowShiftAndCapsLockDigitsAndPunctuationDoNot) {
  struct Case {
    const char* what;
    KeyEvent event;
    KeyboardState state;
    // nullopt means that the key has no keysym and nothing may be sent for it, which differs from
    // a keysym of 0.
    std::optional<int> keysym;
  };
  // Shift and Caps Lock cancel each other for letters: either alone turns 0x61 into 0x41, both
  // together give 0x61 again. Digits and punctuation keep their unshifted keysym, since Shift is
  // sent as a key of its own. An unnamed logical key at a known position, such as the dead key at
  // the quote, is resolved by that position.
  const std::vector<Case> cases = {
      {"a", letter(KeyEventKind::down, 'a'), {}, 0x61},
      {"Shift a", letter(KeyEventKind::down, 'a'), {.shiftHeld = true}, 0x41},
      {"Caps a", letter(KeyEventKind::down, 'a'), {.capsLock = true}, 0x41},
      {"Shift Caps a", letter(KeyEventKind::down, 'a'), {.shiftHeld = true, .capsLock = true}, 0x61},
      {"a label in lower case still counts", down('z', "z", P::keyA + 25), {}, 0x7a},
      {"digit 1 with Shift", down(0x31, "1", P::digit1), {.shiftHeld = true}, 0x31},
      {"semicolon with Shift", down(';', ";", P::semicolon), {.shiftHeld = true}, 0x3b},
      {"quote position, dead key of the layout", down(L::kUnnamedPlane | 0xfe51, "", P::quote), {}, 0x27},
      {"backquote", down('`', "`", P::backquote), {}, 0x60},
      {"a non-Latin letter has no keysym", down(0x436, "Ж", 0), {}, std::nullopt},
      {"Print Screen", down(L::printScreen, "", P::printScreen), {}, std::nullopt},
      {"F13", down(L::f1 + 12, "", P::f13), {}, std::nullopt},
      {"Num Lock does not change a keypad key", down(L::numpad0 + 1, "", P::numpad1), {.numLock = true}, 0xffb1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(KeyboardTranslator::getKeysym(c.event, c.state), c.keysym);
  }
}

TEST(KeyBookkeeping, UpCarriesTheKeysymOfItsDownAndLocksTravelWithEachEvent) {
  KeyboardTranslator t;
  KeyboardState shift{.shiftHeld = true, .numLock = true};
  // The state passed with Shift's own down does not yet have shiftHeld set. Modifiers go through
  // the same bookkeeping as other keys, so Shift needs an up of its own before the held map can be
  // empty.
  auto shiftDown = t.translate(down(L::shiftLeft, "", P::shiftLeft), {.numLock = true});
  ASSERT_TRUE(shiftDown);
  EXPECT_EQ(shiftDown->keysym, 0xffe1);
  auto a = t.translate(letter(KeyEventKind::down, 'a'), shift);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->keysym, 0x41);
  EXPECT_EQ(a->numLock, 1);
  EXPECT_EQ(a->capsLock, 0);
  // Shift lets go first: the letter's up still sends the keysym of its down.
  auto shiftUp = t.translate(up(L::shiftLeft, "", P::shiftLeft), {.numLock = true});
  ASSERT_TRUE(shiftUp);
  EXPECT_FALSE(shiftUp->down);
  // Caps Lock went on while the letter was held. The keysym comes from the record made at the
  // down, but the lock flags come from the state passed now, which is why capsLock is 1 here and
  // was 0 at the down.
  auto aUp = t.translate(letter(KeyEventKind::up, 'a'), {.capsLock = true, .numLock = true});
  ASSERT_TRUE(aUp);
  EXPECT_FALSE(aUp->down);
  EXPECT_EQ(aUp->keysym, 0x41);
  EXPECT_EQ(aUp->capsLock, 1);
  EXPECT_TRUE(t.pressedKeysyms.empty());
}

TEST(KeyBookkeeping, RepeatsAndSecondDownsSendNothingUnmappedKeysSendNothing) {
  KeyboardTranslator t;
  EXPECT_TRUE(t.translate(letter(KeyEventKind::down, 'q'), {}));
  // The remote side gets one down and one up per press. Repeats are dropped, and so is a second
  // down without an up between, because the key is still in the held map.
  EXPECT_FALSE(t.translate(letter(KeyEventKind::repeat, 'q'), {}));
  EXPECT_FALSE(t.translate(letter(KeyEventKind::down, 'q'), {})) << "still held";
  EXPECT_TRUE(t.translate(letter(KeyEventKind::up, 'q'), {}));

  EXPECT_FALSE(t.translate(down(L::printScreen, "", P::printScreen), {}));
  // The down stored nothing, so the up finds no record and sends nothing; the remote side does not
  // see a release without a press.
  EXPECT_FALSE(t.translate(up(L::printScreen, "", P::printScreen), {}));
  EXPECT_TRUE(t.pressedKeysyms.empty()) << "a key with no keysym is not recorded as held";
}

TEST(KeyBookkeeping, AnUpWhoseLogicalKeyChangedIsFoundByItsPosition) {
  KeyboardTranslator t;
  ASSERT_TRUE(t.translate(down(';', ";", P::semicolon), {}));
  // The layout switched while the key was down: another logical key, same place.
  auto released = t.translate(up(0xf6, "Ö", P::semicolon), {});
  ASSERT_TRUE(released);
  EXPECT_EQ(released->keysym, 0x3b);
  EXPECT_TRUE(t.pressedKeysymsByUsage.empty());
  EXPECT_EQ(t.pressedKeysyms.count(';'), 1u) << "the logical entry stays until its own up";
}

// Both modifiers are required, and only a down counts, so one press toggles once and its release
// does not toggle back.
TEST(HotKeys, OnlyCtrlShiftSAndMAtADown) {
  KeyboardState both{.ctrlHeld = true, .shiftHeld = true};
  EXPECT_EQ(KeyboardTranslator::hotKeyOf(letter(KeyEventKind::down, 's'), both), HotKey::toggleMenu);
  EXPECT_EQ(KeyboardTranslator::hotKeyOf(letter(KeyEventKind::down, 'm'), both), HotKey::toggleRelativeMouse);
  EXPECT_EQ(KeyboardTranslator::hotKeyOf(letter(KeyEventKind::up, 's'), both), HotKey::none);
  EXPECT_EQ(KeyboardTranslator::hotKeyOf(letter(KeyEventKind::down, 's'), {.ctrlHeld = true}), HotKey::none);
  EXPECT_EQ(KeyboardTranslator::hotKeyOf(letter(KeyEventKind::down, 's'), {.shiftHeld = true}), HotKey::none);
}

// Printable keys are described without their keysym, so typed text cannot be read back from the
// description.
TEST(KeyLog, OnlyNonPrintingKeysAreNamed) {
  EXPECT_EQ(KeyboardTranslator::describe(0xff0d), "keysym=0xff0d");
  EXPECT_EQ(KeyboardTranslator::describe(0x61), "a printable key");
  EXPECT_EQ(KeyboardTranslator::describe(0x20), "a printable key");
}

TEST(KeyNames, XKeysToLogicalKeysAndPositions) {
  EXPECT_EQ(usbHidUsageForEvdev(30), P::keyA);
  EXPECT_EQ(usbHidUsageForEvdev(31), P::keyS);
  EXPECT_EQ(usbHidUsageForEvdev(50), P::keyM);
  EXPECT_EQ(usbHidUsageForEvdev(2), P::digit1);
  EXPECT_EQ(usbHidUsageForEvdev(39), P::semicolon);
  EXPECT_EQ(usbHidUsageForEvdev(79), P::numpad1);
  EXPECT_EQ(usbHidUsageForEvdev(100), P::altRight);
  // Code 0 has no position and gives usage 0, the same value the key events use for an unknown
  // position.
  EXPECT_EQ(usbHidUsageForEvdev(0), 0u);

  // The arguments are the X keysym, the character it produces and the USB usage. A printable
  // character serves as the logical key itself, with its capital as the label.
  EXPECT_EQ(logicalKeyFor('a', 'a', P::keyA), uint64_t{'a'});
  EXPECT_EQ(keyLabelFor('a'), "A");
  EXPECT_EQ(logicalKeyFor(0xff0d, 0x0d, P::enter), L::enter) << "named before its control character";
  EXPECT_EQ(logicalKeyFor(0xfe03, 0, P::altRight), L::altRight) << "AltGr";
  // Num Lock off gives KP_End at the keypad's 1: the position names it.
  EXPECT_EQ(logicalKeyFor(0xff9c, 0, P::numpad1), L::numpad0 + 1);
  // With no name and no character, the keysym is combined with kUnnamedPlane. Different unnamed
  // keys thus stay distinct and cannot be mistaken for a character with the same number.
  EXPECT_EQ(logicalKeyFor(0xfe51, 0, P::quote), L::kUnnamedPlane | 0xfe51);
  EXPECT_EQ(keyLabelFor(0), "");
}

TEST(WindowMapping, LetterBoxedFrameMapsToFramePixelsClampedToTheLastOne) {
  // The height limits the scale: 500 / 1080 = 0.463 is less than 1000 / 1920 = 0.521. The picture
  // is 888.89 wide, which leaves (1000 - 888.89) / 2 = 55.56 on each side, and one window pixel
  // covers 1080 / 500 = 2.16 frame pixels.
  auto m = calculateWindowMath(1920, 1080, 1000, 500);
  ASSERT_TRUE(m);
  EXPECT_NEAR(m->mouseOffsetX, 55.56, 0.01);
  EXPECT_EQ(m->mouseOffsetY, 0);
  EXPECT_NEAR(m->mouseMultiX, 2.16, 0.001);
  EXPECT_NEAR(m->mouseMultiY, 2.16, 0.001);
  struct Case {
    double x, y;
    int sx, sy;
  };
  // The offset is removed before scaling: x 600 gives (600 - 55.56) * 2.16 = 1176. A y of 10 gives
  // 21.6 and rounds to 22. At x 1000 the result is 2040, held to 1919, since the last valid pixel
  // is one less than the width.
  for (auto c : std::vector<Case>{{500, 250, 960, 540},
                                  {600, 100, 1176, 216},
                                  {10, 10, 0, 22},
                                  {1000, 500, 1919, 1079},
                                  {-40, 900, 0, 1079}}) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    EXPECT_EQ(clientToServerX(m, c.x), c.sx);
    EXPECT_EQ(clientToServerY(m, c.y), c.sy);
  }
  EXPECT_FALSE(calculateWindowMath(0.9, 1080, 1000, 500)) << "width truncates to 0";
  EXPECT_FALSE(calculateWindowMath(1920, 1080, 0, 500)) << "no layout";
  // Without a mapping the result is 0, so callers may pass an empty optional on.
  EXPECT_EQ(clientToServerX(std::nullopt, 500), 0);
  // Halves move away from zero in both directions, so 0.5 and -0.5 are mirror images.
  EXPECT_EQ(roundHalfAway(0.5), 1);
  EXPECT_EQ(roundHalfAway(-0.5), -1);
  EXPECT_EQ(roundHalfAway(0.4), 0);
}

TEST(Buttons, RemoteBitsByDeviceAndButton) {
  // The remote bits are not in the toolkit's order: middle is 2 and secondary is 4. A touch or
  // stylus contact counts as the primary button even when it reports no button.
  EXPECT_EQ(remoteButtonFor(PointerKind::mouse, PointerButton::primary), 1);
  EXPECT_EQ(remoteButtonFor(PointerKind::mouse, PointerButton::secondary), 4);
  EXPECT_EQ(remoteButtonFor(PointerKind::mouse, PointerButton::middle), 2);
  EXPECT_EQ(remoteButtonFor(PointerKind::mouse, PointerButton::back), std::nullopt);
  EXPECT_EQ(remoteButtonFor(PointerKind::touch, 0), 1);
  EXPECT_EQ(remoteButtonFor(PointerKind::stylus, 0), 1);
  EXPECT_EQ(remoteButtonFor(PointerKind::other, 1), std::nullopt);
}

TEST(Buttons, PressesUnderAHeldButtonAreMovesTheLastReleaseIsTheUp) {
  ButtonTracker b;
  // press() and release() take X button numbers: 1 is left, 2 middle and 3 right. buttons()
  // returns the combined PointerButton bits still held.
  EXPECT_EQ(b.press(1), ButtonTracker::Phase::down);
  EXPECT_EQ(b.buttons(), PointerButton::primary);
  EXPECT_EQ(b.press(3), ButtonTracker::Phase::move);
  EXPECT_EQ(b.buttons(), PointerButton::primary | PointerButton::secondary);
  // Button 3 is still held, so this release only changes the button set and is a move. The up
  // comes when the set becomes empty, whichever button was pressed first.
  EXPECT_EQ(b.release(1), ButtonTracker::Phase::move);
  EXPECT_EQ(b.release(3), ButtonTracker::Phase::up);
  EXPECT_EQ(b.buttons(), 0);
  EXPECT_EQ(b.press(2), ButtonTracker::Phase::down);
  EXPECT_EQ(b.buttons(), PointerButton::middle);
  EXPECT_EQ(ButtonTracker::buttonsForXButton(8), PointerButton::back);
}

TEST(Wheel, StepsByMagnitude) {
  struct Case {
    double dy;
    int steps;
  };
  // From 20 upward the results fit dy / 20, rounded and held to 10: 53 gives 2.65 and so 3, 300
  // gives 15 and so 10. Smaller values follow a finer scale, so 19 gives 5 while 20 gives 1. A
  // tiny 0.05 gives no step, but -0.2 still gives one, and the sign is kept.
  for (auto c : std::vector<Case>{{0.05, 0}, {0, 0}, {2.5, 1}, {19, 5}, {20, 1}, {53, 3}, {-120, -6}, {300, 10},
                                  {-0.2, -1}}) {
    SCOPED_TRACE(c.dy);
    EXPECT_EQ(wheelSteps(c.dy), c.steps);
  }
}

TEST(Throttle, ClimbsUnderRefusalsAndFallsByOnePerAcceptedMove) {
  MoveThrottle t;
  int64_t now = 1000;
  EXPECT_TRUE(t.admit(now));
  EXPECT_FALSE(t.admit(now + 7)) << "inside 8 ms";
  // The interval runs from the last admitted move. The refused try at 7 ms does not restart it, or
  // steady fast movement would be held back for good.
  EXPECT_TRUE(t.admit(now + 8));
  std::vector<int> climbed;
  // Three refusals in a row raise the interval by half and restart the count: 8, 12, 18, 27, 40
  // (from 40.5), then 50 where 60 is cut off. That takes 15 reports; the last three raise nothing
  // and leave the count at 3.
  for (int i = 0; i < 18; ++i)
    if (auto raised = t.report(false)) climbed.push_back(*raised);
  EXPECT_EQ(climbed, (std::vector<int>{12, 18, 27, 40, 50}));
  EXPECT_EQ(t.throttleMs(), 50);
  EXPECT_EQ(t.consecutiveFailures(), 3) << "at the top the count keeps growing";
  // Jumps far past any possible interval, so that the first move is admitted and the 50 ms limit
  // is measured from there.
  now = 5000;
  EXPECT_TRUE(t.admit(now));
  EXPECT_FALSE(t.admit(now + 49));
  EXPECT_TRUE(t.admit(now + 50));
  t.report(true);
  EXPECT_EQ(t.throttleMs(), 49);
  EXPECT_EQ(t.consecutiveFailures(), 0);
  // From 49 the floor of 8 is reached after 41 accepted moves; the remaining 19 must not take it
  // lower.
  for (int i = 0; i < 60; ++i) t.report(true);
  EXPECT_EQ(t.throttleMs(), 8);
  t.reset();
  EXPECT_FALSE(t.lastMoveTime());
}

TEST(Touch, TenIdsLowestFreeFirstAndMovesPacedPerId) {
  TouchTable t;
  // Pointers 100 to 109 receive the ids 0 to 9 in order, which uses up the table.
  for (int p = 100; p < 110; ++p) EXPECT_EQ(t.allocate(p), p - 100);
  EXPECT_EQ(t.allocate(110), std::nullopt) << "the eleventh finger";
  EXPECT_EQ(t.allocate(103), 3) << "a pointer keeps its id";
  // Release returns the id the pointer had, so the caller can still name it in the up event. Id 1
  // is then the only free one and goes to pointer 111.
  EXPECT_EQ(t.release(101), 1);
  EXPECT_EQ(t.allocate(111), 1);
  EXPECT_EQ(t.release(999), std::nullopt);

  EXPECT_TRUE(t.admitMove(1, 1000));
  EXPECT_FALSE(t.admitMove(1, 1007));
  EXPECT_TRUE(t.admitMove(1, 1008));
  EXPECT_TRUE(t.admitMove(2, 1008)) << "each id has its own pace";
  // Frees id 1, last moved at 1008. If that time survived, the next finger given this id would
  // have its move at 1009 refused.
  t.release(111);
  EXPECT_TRUE(t.admitMove(1, 1009)) << "a released id forgets its last move";
}

TEST(Touch, CoordinatesInsideTheVideoOnlyAndPressureDefault) {
  auto m = *calculateWindowMath(1920, 1080, 1000, 500);
  // The mouse mapping clamps such a point to the frame's edge, but a touch outside the picture
  // gives no coordinates. Here x 10 lies left of the offset 55.56.
  EXPECT_FALSE(touchCoordinates(m, 10, 10)) << "in the letter-box";
  auto centre = touchCoordinates(m, 500, 250);
  ASSERT_TRUE(centre);
  EXPECT_NEAR(centre->x, 0.5, 1e-9);
  EXPECT_NEAR(centre->y, 0.5, 1e-9);
  // The right edge of the picture is at 55.56 + 1920 / 2.16 = 944.44, and y 500 is its bottom, so
  // both coordinates come out as 1.
  auto corner = touchCoordinates(m, m.mouseOffsetX + m.frameW / m.mouseMultiX, 500);
  ASSERT_TRUE(corner) << "edges count as inside";
  EXPECT_NEAR(corner->x, 1.0, 1e-9);
  // A pressure of 0 is replaced by 0.5, values within the range pass unchanged, and larger ones
  // are held to 1.
  EXPECT_EQ(touchPressure(0), 0.5);
  EXPECT_EQ(touchPressure(0.3), 0.3);
  EXPECT_EQ(touchPressure(2), 1.0);
}

}  // namespace
