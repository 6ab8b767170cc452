// SpiceUsbredir through the real libspice-usbredir.so against a real SPICE
// server (our libspice-server test server on loopback): what the server
// records is what is checked, not only what the calls return.

#include <gtest/gtest.h>
#include <spice_usbredir/spice_usbredir_io.h>
#include <toolkit/debug_print.h>
#include <toolkit/main_loop.h>
#include <toolkit/timer.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "spice_server_harness.h"

using namespace spicetest;
using spice_usbredir::SpiceScancode;
using spice_usbredir::SpiceUsbredir;
using spice_usbredir::SpiceUsbredirStatus;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The longest the loop went without running a 10-ms timer while it lived.
class LoopWatch {
 public:
  LoopWatch() {
    // Set before the timer starts, so the first gap counts from construction. The callback holds
    // this, so the object must not move while the timer runs.
    _last = Clock::now();
    _timer.start(10, [this] {
      // A gap is counted when the tick that ends it arrives. A loop held for 800 ms shows up as
      // one gap of about 800 on the next tick.
      _maxGapMs = std::max(_maxGapMs, msSince(_last));
      _last = Clock::now();
    });
  }
  double maxGapMs() const { return _maxGapMs; }

 private:
  toolkit::PeriodicTimer _timer;
  Clock::time_point _last;
  double _maxGapMs = 0;
};

class SpiceSessionTest : public testing::Test {
 protected:
  // The instance is shared by all tests in the process, so each one gives its connection up here,
  // even after a failed assertion.
  void TearDown() override { SpiceUsbredir::instance().reset(); }

  SpiceUsbredir& usb() { return SpiceUsbredir::instance(); }

  // Init and the inputs channel are waited for separately, because keys sent before that channel
  // is up have nothing to travel on. The function returns void because the ASSERT macros need it.
  void connect(SpiceTestServer& server, const std::string& password = "") {
    ASSERT_TRUE(await(usb().spiceUsbredirInit(server.connectionText(password))));
    ASSERT_TRUE(toolkit::runLoopUntil([&] { return usb().inputsAvailable(); }, 10000));
  }
};

}  // namespace

TEST_F(SpiceSessionTest, ConnectsFromTheConnectionTextAndReportsEverySecond) {
  // An unusual password, so that finding it in the output can hardly be chance.
  SpiceTestServer server(2, "pw-Zq81x");
  // The capture starts before init and runs through several status polls, so it covers the connect
  // and the regular reports alike.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const bool connected = await(usb().spiceUsbredirInit(server.connectionText("pw-Zq81x")));
  ASSERT_TRUE(connected);

  std::vector<SpiceUsbredirStatus> statuses;
  std::vector<Clock::time_point> arrivals;
  auto subscription = usb().statusStream().listen([&](const SpiceUsbredirStatus& s) {
    statuses.push_back(s);
    arrivals.push_back(Clock::now());
  });
  // Four statuses give three gaps to measure.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return statuses.size() >= 4; }, 10000));
  toolkit::flushDebugPrint();
  const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("pw-Zq81x"), std::string::npos) << "the password reached a log:\n" << out;
  EXPECT_EQ(out.find("[virt-viewer]"), std::string::npos) << "the connection text reached a log:\n" << out;

  for (size_t i = 1; i < arrivals.size(); ++i) {
    // About 1000 ms is expected; the bounds leave room for a busy machine.
    const double gap = std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count();
    EXPECT_GT(gap, 700) << "status " << i;
    EXPECT_LT(gap, 1900) << "status " << i;  // a missed tick would make it 2000
  }
  const SpiceUsbredirStatus& last = statuses.back();
  EXPECT_TRUE(last.spiceConnected);
  EXPECT_EQ(last.spiceUrl, "spice://127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(last.usbMaxChannels, 2);
  // Nothing is redirected, so every channel is still free.
  EXPECT_EQ(last.usbAvailableChannels, 2);
  EXPECT_EQ(last.usbConnectedDevices, 0);
  EXPECT_EQ(last.toString().find("pw-Zq81x"), std::string::npos);

  auto once = await(usb().getStatus());
  ASSERT_TRUE(once);
  EXPECT_EQ(once->usbMaxChannels, 2);
}

TEST_F(SpiceSessionTest, ChannelCountFollowsTheServer) {
  // Two counts show that the number comes from the server and is not fixed. The reset at the end
  // of each round is needed because an init on a live connection is an error.
  for (int channels : {1, 4}) {
    SCOPED_TRACE(channels);
    SpiceTestServer server(channels);
    ASSERT_TRUE(await(usb().spiceUsbredirInit(server.connectionText())));
    auto status = await(usb().getStatus());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->usbMaxChannels, channels);
    EXPECT_EQ(status->usbAvailableChannels, channels);
    usb().reset();
  }
}

TEST_F(SpiceSessionTest, ResetEndsTheConnectionAndANewOneCanStart) {
  SpiceTestServer server(1);
  connect(server);
  int events = 0;
  auto subscription = usb().statusStream().listen([&](const SpiceUsbredirStatus&) { ++events; });

  // Marked before the reset, so the disconnect line found below belongs to this reset.
  server.mark();
  usb().reset();
  usb().reset();  // harmless a second time
  EXPECT_TRUE(server.waitForLine([](const std::string& l) { return l == "channel disconnected type=1 id=0"; }))
      << "the server never saw the client leave";
  EXPECT_FALSE(usb().inputsAvailable());
  EXPECT_FALSE(await(usb().getStatus()));
  usb().keyClick(0x1e);  // nothing to send it on
  const int before = events;
  // The predicate never holds, so this simply runs the loop for 1.5 seconds. That is longer than
  // the one-second status period, so a poll that is still alive would show itself, and a key that
  // was sent would have arrived.
  toolkit::runLoopUntil([] { return false; }, 1500);
  EXPECT_EQ(events, before) << "statuses went on after reset";
  EXPECT_TRUE(server.scansSinceMark().empty());

  connect(server);
  // The subscription made before the reset is still the one counting: the stream goes on across
  // connections.
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return events > before; }, 3000)) << "the new connection's poll is silent";
  server.mark();
  usb().keyClick(0x1e);
  ASSERT_TRUE(server.waitForScans(2));
  // A click is a press and a release, and the release sets the top bit: 1e + 80 = 9e.
  EXPECT_EQ(server.scansSinceMark(), (std::vector<std::string>{"1e", "9e"}));
}

TEST_F(SpiceSessionTest, AServerThatGoesAwayShowsAsDisconnectedInTheStatus) {
  // Held by pointer so that the server can be ended in the middle of the test.
  auto server = std::make_unique<SpiceTestServer>(2);
  connect(*server);
  std::vector<SpiceUsbredirStatus> statuses;
  auto subscription = usb().statusStream().listen([&](const SpiceUsbredirStatus& s) { statuses.push_back(s); });
  // This resets the pointer, not the client: the server process ends while the client believes
  // itself connected.
  server.reset();
  // Statuses that arrive before the loss is noticed may still say connected, so the newest one is
  // what counts.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !statuses.empty() && !statuses.back().spiceConnected; }, 5000));
  EXPECT_FALSE(usb().inputsAvailable());
  usb().keyClick(0x1e);  // nowhere to go, and no harm
}

TEST_F(SpiceSessionTest, SecondInitWithoutResetIsAStateErrorAndKeepsTheConnection) {
  SpiceTestServer server(1);
  connect(server);
  // await rethrows the error the task ended with, so it can be caught here.
  try {
    await(usb().spiceUsbredirInit(server.connectionText()));
    FAIL() << "a second init was accepted";
  } catch (const spice_usbredir::StateError& e) {
    EXPECT_STREQ(e.what(), "Bad state: Already initialized. Call dispose() first.");
  }
  // The refused init must leave the first connection working, which a key reaching the server
  // proves.
  server.mark();
  usb().keyClick(0x1e);
  ASSERT_TRUE(server.waitForScans(2));
  EXPECT_TRUE(usb().inputsAvailable());
}

TEST_F(SpiceSessionTest, KeysArriveAtTheServerAsScancodes) {
  SpiceTestServer server(1);
  connect(server);
  auto& u = usb();
  // One key action and the exact bytes the server must record for it, in order.
  struct Row {
    const char* name;
    std::function<void()> send;
    std::vector<std::string> expected;
  };
  // A release is the press code plus 80, so Shift (42, or 2a) ends as aa. An extended key sends e0
  // before both its press and its release: Down gives e0 50, then e0 d0.
  const std::vector<Row> rows = {
      {"press a", [&] { u.keyPress(0x1e); }, {"1e"}},
      {"release a", [&] { u.keyRelease(0x1e); }, {"9e"}},
      {"click a", [&] { u.keyClick(0x1e); }, {"1e", "9e"}},
      {"Shift around a", [&] { u.keyPress(42); u.keyClick(30); u.keyRelease(42); }, {"2a", "1e", "9e", "aa"}},
      {"press Up", [&] { u.keyPress(SpiceScancode::kUp); }, {"e0", "48"}},
      {"release Up", [&] { u.keyRelease(SpiceScancode::kUp); }, {"e0", "c8"}},
      {"click Down", [&] { u.keyClick(SpiceScancode::kDown); }, {"e0", "50", "e0", "d0"}},
      {"click Left", [&] { u.keyClick(SpiceScancode::kLeft); }, {"e0", "4b", "e0", "cb"}},
      {"click Right", [&] { u.keyClick(SpiceScancode::kRight); }, {"e0", "4d", "e0", "cd"}},
      {"click Insert", [&] { u.keyClick(SpiceScancode::kInsert); }, {"e0", "52", "e0", "d2"}},
      {"click Delete", [&] { u.keyClick(SpiceScancode::kDelete); }, {"e0", "53", "e0", "d3"}},
      {"click Home", [&] { u.keyClick(SpiceScancode::kHome); }, {"e0", "47", "e0", "c7"}},
      {"click End", [&] { u.keyClick(SpiceScancode::kEnd); }, {"e0", "4f", "e0", "cf"}},
      {"click Page Up", [&] { u.keyClick(SpiceScancode::kPageUp); }, {"e0", "49", "e0", "c9"}},
      {"click Page Down", [&] { u.keyClick(SpiceScancode::kPageDown); }, {"e0", "51", "e0", "d1"}},
      {"click left Win", [&] { u.keyClick(SpiceScancode::kLeftWin); }, {"e0", "5b", "e0", "db"}},
      {"click right Win", [&] { u.keyClick(SpiceScancode::kRightWin); }, {"e0", "5c", "e0", "dc"}},
      {"click right Ctrl", [&] { u.keyClick(SpiceScancode::kRightCtrl); }, {"e0", "1d", "e0", "9d"}},
      {"click right Alt", [&] { u.keyClick(SpiceScancode::kRightAlt); }, {"e0", "38", "e0", "b8"}},
      {"click keypad Enter", [&] { u.keyClick(SpiceScancode::kKeypadEnter); }, {"e0", "1c", "e0", "9c"}},
      {"click keypad /", [&] { u.keyClick(SpiceScancode::kKeypadSlash); }, {"e0", "35", "e0", "b5"}},
      // The inputs channel's own form of an extended key is taken too.
      {"click Up as 0x148", [&] { u.keyClick(0x148); }, {"e0", "48", "e0", "c8"}},
      // Left and right Ctrl stay apart: plain 29 is the left one.
      {"click left Ctrl", [&] { u.keyClick(29); }, {"1d", "9d"}},
      // Not a key: nothing goes out.
      {"scancode 0", [&] { u.keyClick(0); }, {}},
      {"stray high byte", [&] { u.keyClick(0x3048); }, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.mark();
    row.send();
    // Some rows expect no bytes, and silence cannot be waited for. Keys arrive in order, so once
    // F12's release d8 is recorded, whatever the row sent has been recorded before it. No row
    // sends 58 or d8 itself.
    u.keyClick(0x58);  // F12 closes the row
    std::vector<std::string> expected = row.expected;
    expected.push_back("58");
    expected.push_back("d8");
    ASSERT_TRUE(server.waitForLine([](const std::string& l) { return l == "scan d8"; }));
    EXPECT_EQ(server.scansSinceMark(), expected);
  }
}

TEST_F(SpiceSessionTest, CapsLockIsSetAndClearedAtTheServer) {
  SpiceTestServer server(1);
  connect(server);
  server.mark();
  // 4 is the Caps Lock bit of the lock state. The leds line is printed after the server's keyboard
  // has toggled, so it proves the effect and not just the request.
  usb().setKeyLocks(4);
  ASSERT_TRUE(server.waitForLine([](const std::string& l) { return l == "leds 4"; }));
  EXPECT_EQ(server.leds(), 4);

  // Already on: the server has nothing to change.
  server.mark();
  usb().setKeyLocks(4);
  // F12 closes the check: if the call had pressed Caps Lock, 3a and ba would stand before 58.
  usb().keyClick(0x58);
  ASSERT_TRUE(server.waitForLine([](const std::string& l) { return l == "scan d8"; }));
  EXPECT_EQ(server.scansSinceMark(), (std::vector<std::string>{"58", "d8"}));

  server.mark();
  usb().setKeyLocks(0);
  ASSERT_TRUE(server.waitForLine([](const std::string& l) { return l == "leds 0"; }));
  EXPECT_EQ(server.leds(), 0);
  // The lock is cleared by a click on Caps Lock, 3a and then 3a + 80 = ba, which the keyboard
  // answers by toggling 4 back to 0.
  EXPECT_EQ(server.scansSinceMark(), (std::vector<std::string>{"3a", "ba"}));
}

TEST_F(SpiceSessionTest, RefusedConnectionsGiveFalseQuickly) {
  SpiceTestServer guarded(1, "right-one");
  // The port was free a moment ago and nobody listens on it, so the connection is refused rather
  // than left waiting.
  const std::string unreachable =
      "[virt-viewer]\ntype=spice\nhost=127.0.0.1\nport=" + std::to_string(unusedPort()) + "\n";
  struct Row {
    const char* name;
    std::string text;
  };
  // The first three rows are complete texts that fail at the server or the port; the others fail
  // in the text itself, by its form, its type or a missing or unusable entry.
  const std::vector<Row> rows = {
      {"wrong password", guarded.connectionText("wrong-one")},
      {"no password", guarded.connectionText()},
      {"nothing listens", unreachable},
      {"no [virt-viewer] group", "[other]\nhost=127.0.0.1\nport=5900\n"},
      {"not a key file", "host 127.0.0.1 port 5900"},
      // The key file reader's own message would quote this line.
      {"a line that is not key=value", "[virt-viewer]\ntype=spice\nhost=127.0.0.1\npassword Xy9-secret\n"},
      {"not SPICE", "[virt-viewer]\ntype=vnc\nhost=127.0.0.1\nport=5900\n"},
      {"no host", "[virt-viewer]\ntype=spice\nport=5900\n"},
      {"no port", "[virt-viewer]\ntype=spice\nhost=127.0.0.1\n"},
      {"port not a number", "[virt-viewer]\ntype=spice\nhost=127.0.0.1\nport=59x0\n"},
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto start = Clock::now();
    // await throws when its time runs out, so its limit is well above the 5 seconds checked next.
    // A slow refusal then fails that check and the remaining rows still run.
    EXPECT_FALSE(await(usb().spiceUsbredirInit(row.text), 20000));
    EXPECT_LT(msSince(start), 5000);
    // After each refusal the instance must be back in its unconnected state, or the next row's
    // init would be a state error.
    EXPECT_FALSE(await(usb().getStatus()));
    EXPECT_FALSE(usb().inputsAvailable());
  }
  toolkit::flushDebugPrint();
  const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  // One search over all the rows' output, covering the server's own password, the wrong guess and
  // the malformed line.
  for (const char* secret : {"wrong-one", "right-one", "Xy9-secret"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " reached a log:\n" << out;
  }
  // Nothing was left half-open: the right password still gets in.
  EXPECT_TRUE(await(usb().spiceUsbredirInit(guarded.connectionText("right-one"))));
}

TEST_F(SpiceSessionTest, AServerThatNeverAnswersGivesFalseWithoutHoldingTheLoop) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);  // the kernel accepts; nobody ever answers
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string text =
      "[virt-viewer]\ntype=spice\nhost=127.0.0.1\nport=" + std::to_string(ntohs(addr.sin_port)) + "\n";

  // Created before the connect starts, so it measures the loop during the whole wait.
  LoopWatch watch;
  const auto start = Clock::now();
  // The 40-second limit lies above the 30 seconds checked below, so a connect that is merely too
  // slow fails the check instead of throwing.
  EXPECT_FALSE(await(usb().spiceUsbredirInit(text), 40000));
  EXPECT_LT(msSince(start), 30000);
  // The timer can tick during the connect only if the waiting gives the loop its turns; a blocking
  // wait would appear as one long gap.
  EXPECT_LT(watch.maxGapMs(), 1000) << "the loop was held while connecting";
  close(fd);
}

TEST_F(SpiceSessionTest, ResetWhileConnectingEndsThatConnectAndANewOneStarts) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string silent =
      "[virt-viewer]\ntype=spice\nhost=127.0.0.1\nport=" + std::to_string(ntohs(addr.sin_port)) + "\n";

  // Turned into a future and not awaited, so the connect stays in progress while the test goes on
  // to reset it.
  auto pending = toolkit::toFuture(usb().spiceUsbredirInit(silent));
  // The client's connection is waiting in the server's backlog.
  ASSERT_TRUE(toolkit::runLoopUntil(
      [&] {
        // A listening socket polls readable when a connection waits to be accepted. The zero
        // timeout keeps the check from blocking the loop that the client needs.
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
      },
      5000));
  const auto start = Clock::now();
  usb().reset();
  // The same steps as in await, on a future that already exists, with a shorter limit and a
  // message of its own.
  std::optional<toolkit::Future<bool>> done;
  pending.then([&](toolkit::Future<bool> f) { done.emplace(std::move(f)); });
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return done.has_value(); }, 5000)) << "reset did not end the connect";
  // An interrupted connect ends as false, like a refused one, and not as an error.
  EXPECT_FALSE(done->get());
  EXPECT_LT(msSince(start), 5000);

  // The silent socket is still open here, so the new connection has to work while the old peer has
  // never answered.
  SpiceTestServer server(1);
  connect(server);
  server.mark();
  usb().keyClick(0x1e);
  ASSERT_TRUE(server.waitForScans(2));
  close(fd);
}

TEST_F(SpiceSessionTest, WithoutUsbChannelsInitWarnsAfterTheReadinessWaitAndStillSucceeds) {
  // With no usbredir channels the USB side can never become ready, so init has to sit out its
  // wait.
  SpiceTestServer server(0);
  testing::internal::CaptureStdout();
  const auto start = Clock::now();
  const bool connected = await(usb().spiceUsbredirInit(server.connectionText()), 30000);
  const double took = msSince(start);
  toolkit::flushDebugPrint();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(connected);
  // The lower bound shows that the wait really ran its time; a quick success would mean that it
  // was skipped.
  EXPECT_GT(took, 9500);
  EXPECT_NE(out.find("Warning: USB system not fully ready after timeout"), std::string::npos) << out;
  EXPECT_TRUE(usb().inputsAvailable());
}

TEST_F(SpiceSessionTest, WithoutAConnectionNothingIsCalledAndDeviceCallsAreStateErrors) {
  EXPECT_FALSE(await(usb().getStatus()));
  EXPECT_FALSE(usb().inputsAvailable());
  // These calls return nothing and must pass quietly without a connection, unlike the device calls
  // below.
  usb().keyPress(0x1e);
  usb().setKeyLocks(4);
  usb().reset();
  for (bool connect : {true, false}) {
    try {
      // Only the chosen branch of the conditional runs, so each round makes one device call. The
      // error comes out of await.
      await(connect ? usb().connectDevice("1-1") : usb().disconnectDevice("1-1"));
      FAIL() << "a device call without a connection was accepted";
    } catch (const spice_usbredir::StateError& e) {
      EXPECT_STREQ(e.what(), "Bad state: Not initialized. Call spiceUsbredirInit() first.");
    }
  }
}

TEST_F(SpiceSessionTest, AnUnknownDeviceIsNotRedirected) {
  SpiceTestServer server(1);
  connect(server);
  // With a connection, an id that matches no device gives false and not a state error; the empty
  // id is treated the same way.
  EXPECT_FALSE(await(usb().connectDevice("999-999")));
  EXPECT_FALSE(await(usb().disconnectDevice("")));
}

TEST_F(SpiceSessionTest, RedirectsARealUsbDevice) {
  SpiceTestServer server(1);
  connect(server);
  auto status = await(usb().getStatus());
  ASSERT_TRUE(status);
  // The outcome depends on the machine's hardware, so without a device the test is skipped rather
  // than failed.
  if (status->devices.empty()) GTEST_SKIP() << "no USB device on this machine to redirect";
  const std::string id = status->devices.front().id;
  server.mark();
  ASSERT_TRUE(await(usb().connectDevice(id), 40000));
  // The server prints a wrote= line when usbredir bytes arrive, so this checks that data flows and
  // not merely that the call returned true.
  EXPECT_TRUE(server.waitForLine([](const std::string& l) { return l.find("wrote=") != std::string::npos; }))
      << "no usbredir data reached the server";
  status = await(usb().getStatus());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->usbConnectedDevices, 1);
  // The server offers one channel and the device now occupies it: 1 - 1 = 0.
  EXPECT_EQ(status->usbAvailableChannels, 0);
  EXPECT_TRUE(await(usb().disconnectDevice(id), 40000));
}
