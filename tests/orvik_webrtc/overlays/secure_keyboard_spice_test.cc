// The secure keyboard typing through the real SPICE client into the tests'
// own SPICE server: what the server's keyboard receives is what is checked.

#include <gtest/gtest.h>
#include <spice_usbredir/spice_usbredir_io.h>
#include <toolkit/main_loop.h>

#include <memory>
#include <string>
#include <vector>

#include "orvik_webrtc/widgets/secure_keyboard_layout.h"
#include "spice_server_harness.h"

using namespace orvik_webrtc;
using spice_usbredir::SpiceUsbredir;

namespace {

// The key of a layout with that label, as a user finds it.
const SecureKey& keyOf(SecureKeyboardMode mode, const std::string& label) {
  // The first match wins, row by row from the top, so a label that stands twice in one layout
  // always gives the upper or left key.
  for (const auto& row : secureLayout(mode))
    for (const auto& k : row)
      if (k.label == label) return k;
  throw std::runtime_error("no key " + label);
}

class SecureKeyboardSpice : public testing::Test {
 protected:
  // A finished connect is not enough to type: each test starts only once the client reports its
  // inputs as available, for which it gets ten seconds.
  void SetUp() override {
    ASSERT_TRUE(spicetest::await(SpiceUsbredir::instance().spiceUsbredirInit(server.connectionText())));
    ASSERT_TRUE(toolkit::runLoopUntil([&] { return SpiceUsbredir::instance().inputsAvailable(); }, 10000));
  }
  // The client is one instance shared by all tests, so each test resets it, while its own server
  // member still exists.
  void TearDown() override { SpiceUsbredir::instance().reset(); }

  spicetest::SpiceTestServer server{1};
  std::unique_ptr<ScancodeInput> input = spiceScancodeInput();
  // Holds a reference to what input points to, so it must stay declared after input: built later,
  // destroyed earlier.
  SecureKeyboardState keyboard{*input};
};

TEST_F(SecureKeyboardSpice, TypingHelloWorldArrivesAsScancodes) {
  using M = SecureKeyboardMode;
  auto tap = [&](M mode, const std::string& label) { keyboard.tap(keyOf(mode, label)); };
  server.mark();
  // Shift lasts for one key: "h" arrives wrapped in 2a and aa, while the "e" after it is bare 12
  // 92.
  tap(M::letters, "Shift");
  tap(M::letters, "h");
  for (const char* c : {"e", "l", "l", "o"}) tap(M::letters, c);
  tap(M::numbers, ",");
  tap(M::letters, "Space");
  tap(M::letters, "Shift");
  tap(M::letters, "w");
  for (const char* c : {"o", "r", "l", "d"}) tap(M::letters, c);
  // Needs no tap on Shift: the key brings its own, so "!" is the key of "1" (02 82) between 2a and
  // aa.
  tap(M::numbers, "!");
  tap(M::letters, "Space");
  for (const char* c : {"1", "2", "3"}) tap(M::letters, c);
  // A release is the press code plus 80 hex: 23 goes down, a3 comes up.
  const std::vector<std::string> expected = {
      "2a", "23", "a3", "aa",                          // H
      "12", "92", "26", "a6", "26", "a6", "18", "98",  // e l l o
      "33", "b3", "39", "b9",                          // , space
      "2a", "11", "91", "aa",                          // W
      "18", "98", "13", "93", "26", "a6", "20", "a0",  // o r l d
      "2a", "02", "82", "aa", "39", "b9",              // ! space
      "02", "82", "03", "83", "04", "84"};             // 1 2 3
  ASSERT_TRUE(server.waitForScans(expected.size()));
  EXPECT_EQ(server.scansSinceMark(), expected);
}

TEST_F(SecureKeyboardSpice, CapsLockSetsTheRemoteLockAndExtendedKeysArriveExtended) {
  using M = SecureKeyboardMode;
  keyboard.tap(keyOf(M::letters, "Caps"));
  // 4 is the Caps Lock bit alone, so another lock lit beside it would fail this too.
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return server.leds() == 4; }, 5000)) << server.leds();
  keyboard.tap(keyOf(M::letters, "Caps"));
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return server.leds() == 0; }, 5000)) << server.leds();

  // Marked only now, so that the scancodes of the two Caps taps stay out of the comparison.
  server.mark();
  for (const char* label : {"Home", "End", "PgUp", "PgDn", "Ins", "Del", "↑", "↓", "←", "→", "Win"})
    keyboard.tap(keyOf(M::function, label));
  // Four entries a key, in the order of the labels above. The e0 prefix comes before the release
  // as well: Home is e0 47, then e0 c7.
  const std::vector<std::string> expected = {
      "e0", "47", "e0", "c7", "e0", "4f", "e0", "cf", "e0", "49", "e0", "c9", "e0", "51", "e0", "d1",
      "e0", "52", "e0", "d2", "e0", "53", "e0", "d3", "e0", "48", "e0", "c8", "e0", "50", "e0", "d0",
      "e0", "4b", "e0", "cb", "e0", "4d", "e0", "cd", "e0", "5b", "e0", "db"};
  ASSERT_TRUE(server.waitForScans(expected.size()));
  EXPECT_EQ(server.scansSinceMark(), expected);
}

}  // namespace
