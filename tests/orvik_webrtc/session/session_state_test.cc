// The session state and its flows against the devserver, on a bare main loop
// with a scripted host: the real signalling service and stream provider, the
// real WebRTC plug-in and video renderer. Readiness and its keep-alive, the
// input paths down to what the devserver records, the hot-keys, the dialogs
// of a server error, a lost link and a closed data channel, a failed
// connect, leaving, and teardown with events still coming.

#include <gtest/gtest.h>
#include <gtkmm/window.h>
#include <toolkit/main_loop.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "orvik_webrtc/pages/reruvozovid_remote_page_state.h"
#include "orvik_webrtc/providers/reruvozovid_provider.h"
#include "orvik_webrtc/services/streaming_platform.h"
#include "support/devserver_session.h"
#include "support/stream_test_support.h"

using namespace orvik_webrtc;
using namespace streamtest;
namespace L = LogicalKey;
namespace P = PhysicalKey;

namespace {

// Start of the scripted clock, in milliseconds. Screen::key adds 5 before it hands an event on, so
// the first key of a test is stamped 1718000000005, and expected texts can hold whole time stamps.
constexpr int64_t kClock = 1718000000000;

// Reads back what the devserver has recorded on one channel, in the order of its reply. A message
// without a text yields an empty string instead of being skipped, so the size of the result is
// still the number of messages.
std::vector<std::string> recordedTexts(const std::string& channel) {
  std::vector<std::string> out;
  nlohmann::json reply = devserver().ctl("GET", "/control/streaming/messages?channel=" + channel);
  for (const auto& m : reply["messages"]) out.push_back(m.value("text", ""));
  return out;
}

// The screen around the state, scripted: the services of one session, a
// video box of a set size, dialogs answered by the test.
struct ScriptedHost : SessionHost {
  // Must stay declared before the provider, which is built from a reference to it and is destroyed
  // first.
  ReruvozovidConnectionService service;
  ReruvozovidProvider provider{service};
  // Not owned. Screen sets it once the state exists, because the state's constructor needs the
  // host first; runCommand relies on it.
  ReruvozovidRemotePageContentState* state = nullptr;
  std::vector<SessionDialog> dialogs;
  // Grows in step with dialogs: answers[i] settles the future handed out for dialogs[i]. Until a
  // test sets a value, the flow that opened the dialog stays pending.
  std::vector<toolkit::Promise<DialogChoice>> answers;
  std::vector<SessionCommand> commands;
  int rebuilds = 0;
  // Empty until a test sets it; pointer tests need it so that positions can be converted to frame
  // pixels.
  std::optional<std::pair<double, double>> box;
  bool destroyed = false;
  bool failDestroy = false;
  // -1 means that the exit callback has not run, which keeps it distinct from a real exit with 0.
  int exitStatus = -1;

  // Runs before the members are destroyed, so the service and provider still exist while the
  // disconnect completes and the loop turns another 200 ms for callbacks already queued.
  ~ScriptedHost() override {
    provider.dispose();
    auto d = service.disconnect();
    finish(d, 5000);
    toolkit::runLoopFor(200);
  }

  ReruvozovidConnectionService& connectionService() override { return service; }
  ReruvozovidProvider& streamProvider() override { return provider; }
  std::shared_ptr<SessionClipboard> clipboard() override { return nullptr; }
  std::shared_ptr<SessionFileManager> fileManager() override { return nullptr; }
  std::shared_ptr<SessionUsb> spiceUsbredir() override { throw std::runtime_error("no SPICE here"); }
  pointer_lock::PointerLock* pointerLock() override { return nullptr; }
  void rebuild() override { ++rebuilds; }
  // Records the dialog and returns at once with an open future, so a test can look at the state
  // while the dialog is up and choose the answer later.
  toolkit::Future<DialogChoice> showDialog(SessionDialog d) override {
    dialogs.push_back(d);
    answers.emplace_back();
    return answers.back().future();
  }
  // Records the command before acting on it. Only the two toggles are passed back to the state;
  // other commands just leave their entry in the list.
  void runCommand(SessionCommand c) override {
    commands.push_back(c);
    if (c == SessionCommand::toggleMenu) state->toggleMenu();
    if (c == SessionCommand::toggleRelativeMouse) state->_toggleRelativeMouse(!state->_isRelativeMouseMode).detach();
  }
  std::optional<std::pair<double, double>> videoBoxSize() override { return box; }
  std::string websocketDisconnectedWarning() override { return "WebSocket disconnected! (warning)"; }
  // The refusal comes back as a failed future, not as a throw from the call, and destroyed stays
  // false. This drives the error path of the state's leave flow.
  toolkit::Future<void> destroyWindow() override {
    if (failDestroy) return toolkit::Future<void>::ofError(std::make_exception_ptr(std::runtime_error("window refuses")));
    destroyed = true;
    return toolkit::Future<void>::ofValue();
  }
  // Stores the status instead of ending the process, so the test can go on and check it.
  std::function<void(int)> processExit() override {
    return [this](int status) { exitStatus = status; };
  }
};

// One session screen's state with its host and its video in a window.
struct Screen {
  // The renderer comes first because the state takes it, and host.state is set before a test calls
  // initState, after which commands may arrive. The video widget sits in a real window that is
  // shown.
  explicit Screen(ReruvozovidRemotePageParams params = devserverParams()) {
    renderer = StreamingPlatform::peerConnectionFactory()->createVideoRenderer();
    state = std::make_unique<ReruvozovidRemotePageContentState>(std::move(params), host, renderer);
    host.state = state.get();
    // Replaces the state's time source, so key time stamps and the move throttle follow the test's
    // clock and not real time. The lambda holds this, so a Screen must stay where it was built.
    state->nowMs = [this] { return clock; };
    window.set_default_size(640, 360);
    window.add(renderer->widget());
    window.show_all();
  }
  // The state goes first, while the host and renderer it uses are alive. It may already be null
  // when a test has reset it. The widget is then taken out of the window, since the renderer is
  // destroyed before the window.
  ~Screen() {
    if (state) state->dispose();
    state.reset();
    window.remove();
  }
  // Also waits for a video width above 0, because the state's flag alone does not tell a test that
  // the frame size can be used for its sums.
  bool waitFullyReady(int ms = 30000) {
    return toolkit::runLoopUntil([&] { return state->_isFullyReady && renderer->videoWidth() > 0; }, ms);
  }
  // The clock moves on for events that send nothing too, so a swallowed key leaves a gap of 5 in
  // the recorded time stamps.
  void key(KeyEvent e, KeyboardState s = {}) {
    clock += 5;
    state->_handleKeyEventInternal(e, s);
  }

  int64_t clock = kClock;
  Gtk::Window window;
  ScriptedHost host;
  std::shared_ptr<webrtc::VideoRenderer> renderer;
  std::unique_ptr<ReruvozovidRemotePageContentState> state;
};

// Takes a lower-case letter from a to z. For 'h' the logical key is 104, the text is "H" and the
// physical key is keyA + 7.
KeyEvent letter(KeyEventKind kind, char c) {
  return {kind, static_cast<uint64_t>(c), std::string(1, static_cast<char>(c - 'a' + 'A')),
          P::keyA + static_cast<uint32_t>(c - 'a')};
}
// For keys without a printable label; the text stays empty.
KeyEvent named(KeyEventKind kind, uint64_t logical, uint32_t usage) { return {kind, logical, "", usage}; }

// Builds the exact JSON text the devserver should have recorded. Tests compare strings, so the
// order of the fields counts, and data is inserted without escaping.
std::string input(const std::string& data) { return R"({"type":"input","data":")" + data + R"("})"; }

using SessionState = DevserverTest;

// Readiness needs both video and data channel, and it ends the time-out and starts the ping. The
// typing part then checks translation: the keysym follows Shift and Caps Lock, and the last two
// numbers of a key message are Caps Lock and Num Lock.
TEST_F(SessionState, StartsUpToFullyReadyAndTypedTextReachesTheServerWithItsLockStates) {
  Screen s;
  s.state->initState();
  ASSERT_TRUE(s.waitFullyReady()) << "video " << s.state->_isVideoReady << ", channel " << s.state->_isDataChannelReady;
  EXPECT_TRUE(s.state->_isRendererReady);
  EXPECT_FALSE(s.state->timeoutArmed()) << "readiness cancels the connection time-out";
  EXPECT_TRUE(s.state->pingRunning());
  EXPECT_GT(s.host.rebuilds, 0);
  EXPECT_TRUE(s.host.dialogs.empty());
  ASSERT_NE(s.state->_statsManager, nullptr);

  devserver().ctl("DELETE", "/control/streaming/messages");
  auto log = std::make_unique<LogCapture>();
  const KeyboardState shift{.shiftHeld = true}, caps{.capsLock = true}, num{.numLock = true};
  s.key(named(KeyEventKind::down, L::shiftLeft, P::shiftLeft));           // 05
  // Shift turns the h into keysym 72, 'H'. Its release comes after Shift is up but must still send
  // 72, or the server would keep the capital held down.
  s.key(letter(KeyEventKind::down, 'h'), shift);                          // 10
  s.key(named(KeyEventKind::up, L::shiftLeft, P::shiftLeft), {});         // 15
  s.key(letter(KeyEventKind::up, 'h'), {});                               // 20: the keysym of its down
  s.key(letter(KeyEventKind::down, 'i'), caps);                           // 25
  s.key(letter(KeyEventKind::repeat, 'i'), caps);                         // a repeat sends nothing
  s.key(letter(KeyEventKind::up, 'i'), caps);                             // 35
  // The logical keys count from numpad0 and the physical ones from numpad1, so the 7 key is +7 in
  // one and +6 in the other. With Num Lock on it becomes 65463, the keypad's 7.
  s.key(named(KeyEventKind::down, L::numpad0 + 7, P::numpad1 + 6), num);  // 40
  s.key(named(KeyEventKind::up, L::numpad0 + 7, P::numpad1 + 6), num);    // 45
  // Still uses up a clock step, the one at 50, which is why Enter is stamped 55.
  s.key(named(KeyEventKind::down, L::printScreen, P::printScreen));       // no keysym: nothing
  s.key(named(KeyEventKind::down, L::enter, P::enter));                   // 55
  s.key(named(KeyEventKind::up, L::enter, P::enter));                     // 60
  std::vector<std::string> expected = {
      input("kd,65505,1718000000005,0,0"), input("kd,72,1718000000010,0,0"), input("ku,65505,1718000000015,0,0"),
      input("ku,72,1718000000020,0,0"),    input("kd,73,1718000000025,1,0"), input("ku,73,1718000000035,1,0"),
      input("kd,65463,1718000000040,0,1"), input("ku,65463,1718000000045,0,1"), input("kd,65293,1718000000055,0,0"),
      input("ku,65293,1718000000060,0,0"),
  };
  // The result is not checked here: on a time-out the comparison below fails and prints what did
  // arrive.
  toolkit::runLoopUntil([&] { return recordedTexts("data").size() >= expected.size(); }, 5000);
  // The text is copied out before the capture is destroyed.
  auto text = log->text();
  log.reset();
  EXPECT_EQ(recordedTexts("data"), expected);
  // Twelve events went in; the repeat and Print Screen sent nothing.
  EXPECT_EQ(s.state->keysSent(), 10);

  // Nothing typed shows in the log: the letters' keysyms (72 is 0x48) are
  // not written, the non-printing keys are named.
  EXPECT_EQ(text.find("0x48"), std::string::npos);
  EXPECT_EQ(text.find("0x49"), std::string::npos);
  // 0xff0d is 65293, Enter.
  EXPECT_NE(text.find("keysym=0xff0d"), std::string::npos);
}

// The down of a hot-key is swallowed and turned into a command for the host, which calls back into
// the state.
TEST_F(SessionState, HotKeysRunTheirCommandsAndSendNothing) {
  Screen s;
  s.state->initState();
  ASSERT_TRUE(s.waitFullyReady());
  devserver().ctl("DELETE", "/control/streaming/messages");
  const KeyboardState ctrlShift{.ctrlHeld = true, .shiftHeld = true};
  // The menu starts out shown, so the first press hides it and the second shows it again.
  s.key(letter(KeyEventKind::down, 's'), ctrlShift);
  EXPECT_FALSE(s.state->_showMenu);
  s.key(letter(KeyEventKind::up, 's'), ctrlShift);  // the up is an ordinary key
  s.key(letter(KeyEventKind::down, 's'), ctrlShift);
  EXPECT_TRUE(s.state->_showMenu);
  s.key(letter(KeyEventKind::down, 'm'), ctrlShift);
  // The mode switches on although this host has no pointer lock to offer.
  EXPECT_TRUE(s.state->_isRelativeMouseMode);
  EXPECT_EQ(s.host.commands, (std::vector<SessionCommand>{SessionCommand::toggleMenu, SessionCommand::toggleMenu,
                                                          SessionCommand::toggleRelativeMouse}));
  // The S up and, for relative mode, the server's cursor switched on.
  toolkit::runLoopUntil([&] { return recordedTexts("data").size() >= 2; }, 5000);
  auto texts = recordedTexts("data");
  ASSERT_GE(texts.size(), 2u) << testing::PrintToString(texts);
  // The hot-key's down stored no keysym, so the release is looked up from the current modifiers:
  // Shift gives 83, 'S'. It was the second key event, hence the stamp ending in 10.
  EXPECT_EQ(texts[0], input("ku,83,1718000000010,0,0")) << "translated afresh, with Shift held";
  // Compares only the start of the message; what follows the visible flag is left open.
  EXPECT_EQ(texts[1].rfind(R"({"type":"set_cursor_visible","visible":true)", 0), 0u) << texts[1];
}

// Positions in the video box become frame pixels, clamped to the frame. Plain moves are throttled,
// while button and wheel events go out even when the clock stands still.
TEST_F(SessionState, PointerWheelAndThrottleReachTheServerAsFramePixels) {
  Screen s;
  s.state->initState();
  ASSERT_TRUE(s.waitFullyReady());
  const int w = s.renderer->videoWidth(), h = s.renderer->videoHeight();
  // A box twice the frame's width: the frame sits in the middle half.
  s.host.box = std::make_pair(2.0 * w, static_cast<double>(h));
  devserver().ctl("DELETE", "/control/streaming/messages");
  auto at = [&](double x, double y, int buttons) {
    SessionPointerEvent e;
    e.x = x;
    e.y = y;
    e.buttons = buttons;
    return e;
  };
  s.state->_handlePointerHover(at(w * 0.5 + 10, 20, 0));         // a move: (10, 20)
  s.state->_handlePointerHover(at(w * 0.5 + 11, 21, 0));         // inside 8 ms: dropped
  s.clock += 8;
  // Maps to (w, h), one past the end, and is clamped to (w - 1, h - 1). The secondary button goes
  // out as 4.
  s.state->_handlePointerDown(at(w * 1.5, h, PointerButton::secondary));  // the frame's last pixel
  // Box x 0 would be frame x -w / 2. The clock has not moved since the press, yet the release is
  // sent: dropping it would leave the button held on the server.
  s.state->_handlePointerUp(at(0, 0, 0));                        // in the letter-box: clamped to 0
  // The figures fit one step per 20 units, rounded: 53 gives 3, 0.05 gives 0 and -120 gives -6.
  // Box x w is the middle of the frame, w / 2.
  s.state->_handlePointerSignal(at(w, h / 2.0, 0), 53);          // three steps down
  s.state->_handlePointerSignal(at(w, h / 2.0, 0), 0.05);        // nothing
  s.state->_handlePointerSignal(at(w, h / 2.0, 0), -120);        // six up
  std::vector<std::string> expected = {
      input("m,10,20,0,0"),
      input("m," + std::to_string(w - 1) + "," + std::to_string(h - 1) + ",4,0"),
      input("m,0,0,0,0"),
      input("m," + std::to_string(w / 2) + "," + std::to_string(h / 2) + ",0,3"),
      input("m," + std::to_string(w / 2) + "," + std::to_string(h / 2) + ",0,-6"),
  };
  toolkit::runLoopUntil([&] { return recordedTexts("data").size() >= expected.size(); }, 5000);
  EXPECT_EQ(recordedTexts("data"), expected);
}

// The dialog comes first and the link is closed after it. That close counts as wanted, so it must
// not open a second dialog on top of the error.
TEST_F(SessionState, AServerErrorShowsItsDialogClosesTheLinkNormallyAndExitLeaves) {
  Screen s;
  s.state->initState();
  ASSERT_TRUE(s.waitFullyReady());
  devserver().ctl("POST", "/control/streaming/sessions/current/send",
                  nlohmann::json{{"message", {{"type", "error"}, {"message", "desktop is gone"}, {"code", "E42"}}}});
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !s.host.dialogs.empty(); }, 5000));
  EXPECT_EQ(s.host.dialogs[0].kind, SessionDialogKind::serverError);
  EXPECT_EQ(s.host.dialogs[0].text, "desktop is gone");
  EXPECT_EQ(s.host.dialogs[0].code, std::optional<std::string>("E42"));
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !s.host.service.isConnected(); }, 5000))
      << "the link is closed 500 ms later";
  toolkit::runLoopFor(300);
  EXPECT_EQ(s.host.dialogs.size(), 1u) << "a normal close shows no link-loss dialog";

  // Settles the pending dialog. Exit Program destroys the window and then reports status 0.
  s.host.answers[0].setValue(DialogChoice::exitProgram);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.host.exitStatus == 0; }, 5000));
  EXPECT_TRUE(s.host.destroyed);
}

// One session goes through both losses: the data channel closes and comes back, then the
// signalling link fails. Continuing after the first must leave the state able to become ready
// again.
TEST_F(SessionState, ALostLinkAndAClosedDataChannelShowTheirDialogs) {
  Screen s;
  s.state->initState();
  ASSERT_TRUE(s.waitFullyReady());
  // A down without its up, so that one keysym is held when the channel closes.
  s.key(letter(KeyEventKind::down, 'q'));
  ASSERT_EQ(s.state->_keys.pressedKeysyms.size(), 1u);

  devserver().ctl("POST", "/control/streaming/sessions/current/data-channel/close");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !s.host.dialogs.empty(); }, 5000));
  EXPECT_EQ(s.host.dialogs[0].kind, SessionDialogKind::dataChannelClosed);
  EXPECT_FALSE(s.state->_isFullyReady);
  EXPECT_FALSE(s.state->pingRunning());
  EXPECT_TRUE(s.state->_keys.pressedKeysyms.empty()) << "held keys are forgotten";
  // Lets the dialog's flow finish without leaving, so the session is still there when the channel
  // reopens.
  s.host.answers[0].setValue(DialogChoice::continueSession);

  devserver().ctl("POST", "/control/streaming/sessions/current/data-channel/open", nlohmann::json::object());
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.state->_isFullyReady; }, 10000));
  EXPECT_TRUE(s.state->pingRunning()) << "the ping restarts with readiness";

  devserver().ctl("POST", "/control/streaming/sessions/current/socket-error");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.host.dialogs.size() >= 2; }, 8000));
  EXPECT_EQ(s.host.dialogs[1].kind, SessionDialogKind::linkLoss);
  // Either text is right: the failing socket can be noticed as an error or as a lost connection.
  EXPECT_TRUE(s.host.dialogs[1].text == "WebSocket connection error" ||
              s.host.dialogs[1].text == "WebSocket connection lost")
      << s.host.dialogs[1].text;
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !s.state->_isWebSocketConnected; }, 2000));
  EXPECT_EQ(s.host.exitStatus, -1) << "only the user's choice leaves";
}

// The first dialog is left unanswered on purpose: the engine's giving up must show its own dialog
// even while the other one is pending.
TEST_F(SessionState, AChannelTheServerNeverReopensEndsInTheStreamErrorDialog) {
  Screen s;
  s.state->initState();
  ASSERT_TRUE(s.waitFullyReady());
  devserver().ctl("POST", "/control/streaming/sessions/current/data-channel/close");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !s.host.dialogs.empty(); }, 5000));
  EXPECT_EQ(s.host.dialogs[0].kind, SessionDialogKind::dataChannelClosed);
  // The engine tries at 2, 4 and 6 s, then gives up.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.host.dialogs.size() >= 2; }, 20000));
  EXPECT_EQ(s.host.dialogs[1].kind, SessionDialogKind::streamError);
  EXPECT_EQ(s.host.dialogs[1].text, "dataChannelReconnectFailed");
  EXPECT_FALSE(s.state->pingRunning());
}

// The state sees one move per millisecond of the scripted clock. Those at 0, 8, 16 up to 992 pass,
// which makes 125.
TEST_F(SessionState, A1000HzMoveBurstIsThrottledTo8Ms) {
  Screen s;
  s.state->initState();
  ASSERT_TRUE(s.waitFullyReady());
  s.host.box = std::make_pair(640.0, 360.0);
  devserver().ctl("DELETE", "/control/streaming/messages");
  SessionPointerEvent e;
  for (int i = 0; i < 1000; ++i) {
    // The position changes from one move to the next, so a dropped move is dropped for its time
    // and not for being a duplicate.
    e.x = i % 640;
    e.y = 100;
    s.state->_handlePointerHover(e);
    s.clock += 1;
  }
  EXPECT_EQ(s.state->_moveThrottle.throttleMs(), 8) << "nothing was refused";
  toolkit::runLoopUntil([&] { return recordedTexts("data").size() >= 125; }, 5000);
  // Gives surplus moves time to arrive, so that the exact count below would catch them.
  toolkit::runLoopFor(200);
  EXPECT_EQ(recordedTexts("data").size(), 125u) << "one move in every 8 ms of a second";
}

TEST_F(SessionState, ASessionThatNeverGetsReadyTimesOutOnce30SecondsAfterAcceptance) {
  // Set before the Screen exists, so that the session it opens is already one without a data
  // channel.
  devserver().ctl("POST", "/control/streaming/session", nlohmann::json{{"action", "no_data_channel"}});
  Screen s;
  s.state->initState();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.state->timeoutArmed(); }, 20000));
  // Measured in real time: the screen's scripted clock stands still in this test, so the time-out
  // cannot depend on it. The tolerance below also covers the delay in noticing that it was armed.
  double armedAt = nowMs();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !s.host.dialogs.empty(); }, 35000));
  EXPECT_NEAR(nowMs() - armedAt, 30000, 1500);
  EXPECT_EQ(s.host.dialogs[0].kind, SessionDialogKind::connectionTimeout);
  // The dialog carries what was reached: video had arrived, and only the data channel was absent.
  EXPECT_TRUE(s.host.dialogs[0].videoReady);
  EXPECT_FALSE(s.host.dialogs[0].dataChannelReady);
  EXPECT_TRUE(s.state->_connectionTimeoutHandled);
  // Further loop time in which a second time-out dialog would show up.
  toolkit::runLoopFor(500);
  EXPECT_EQ(s.host.dialogs.size(), 1u);
}

// A close that gives no reason must not pass for a wanted one, or the user would be left with a
// dead picture and no dialog.
TEST_F(SessionState, ALinkClosedWithoutAReasonStillShowsTheLinkLossDialogOnce) {
  Screen s;
  s.state->initState();
  ASSERT_TRUE(s.waitFullyReady());
  devserver().ctl("POST", "/control/streaming/sessions/current/close", nlohmann::json::object());
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !s.host.dialogs.empty(); }, 5000));
  EXPECT_EQ(s.host.dialogs[0].kind, SessionDialogKind::linkLoss);
  EXPECT_EQ(s.host.dialogs[0].text, "WebSocket connection lost");
  toolkit::runLoopFor(500);
  EXPECT_EQ(s.host.dialogs.size(), 1u);
}

// The exit callback may run only after the window is destroyed. A failure there has to be logged,
// keep the process alive and leave the way open for another attempt.
TEST_F(SessionState, AWindowThatCannotBeDestroyedLeavesTheProcessRunning) {
  Screen s;
  s.state->initState();
  ASSERT_TRUE(s.waitFullyReady());
  s.host.failDestroy = true;
  LogCapture log;
  // Nobody awaits the detached future, so the log line is the sign that the failure was handled.
  s.state->_handleDisconnect().detach();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return log.contains("RERUVOzovid: Disconnect failed"); }, 3000));
  EXPECT_EQ(s.host.exitStatus, -1);
  // A second try, once the window can go, leaves.
  s.host.failDestroy = false;
  s.state->_handleDisconnect().detach();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.host.exitStatus == 0; }, 3000));
}

// The time-out belongs to an accepted session. After a refused login it must stay unarmed, or its
// dialog would appear 30 s later for a session that was never there.
TEST_F(SessionState, AFailedConnectArmsNoTimeOutAndOpensNoDialog) {
  auto params = devserverParams();
  params.password = "wrong";
  Screen s(params);
  s.state->initState();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.host.service.state() == "failed"; }, 20000))
      << s.host.service.state();
  // Time for a dialog or time-out that trails the failed state to show itself.
  toolkit::runLoopFor(200);
  EXPECT_FALSE(s.state->timeoutArmed());
  EXPECT_TRUE(s.host.dialogs.empty());
  EXPECT_FALSE(s.host.service.errorMessage().empty());
  EXPECT_EQ(s.state->_statsManager, nullptr);
}

// A rate needs two readings of the byte counters, so the bitrate is above 0 only after a second
// request. The pause between them gives the rate a time span.
TEST_F(SessionState, StatisticsMergeTheServersLoadWithTheClientsOwnFigures) {
  Screen s;
  s.state->initState();
  ASSERT_TRUE(s.waitFullyReady());
  // The first round trip starts the client's byte counters; the second
  // has rates.
  s.state->_statsManager->requestStats();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.state->_statsNotifier.value().has_value(); }, 8000));
  toolkit::runLoopFor(1000);
  s.state->_statsManager->requestStats();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.state->_statsNotifier.value()->videoBitrate > 0; }, 8000));
  // Refers to the value inside the notifier, so the main loop must not run again before the checks
  // are done.
  const auto& st = *s.state->_statsNotifier.value();
  EXPECT_EQ(st.cpuUsageFormatted(), "12.3%") << "from the server";
  EXPECT_EQ(st.codec, "H264") << "from the client";
  EXPECT_GT(st.fps, 0);
  EXPECT_GT(st.videoBitrate, 0);
}

// Late events are tried twice: on a state that is disposed but still exists, and after the object
// is gone, when a subscription left behind would call into freed memory.
TEST_F(SessionState, AfterTeardownLateEventsAreDropped) {
  Screen s;
  s.state->initState();
  ASSERT_TRUE(s.waitFullyReady());
  s.state->dispose();
  EXPECT_FALSE(s.state->alive());
  EXPECT_FALSE(s.state->pingRunning());
  EXPECT_FALSE(s.state->timeoutArmed());
  // What the services could still deliver: a server error, the channel's
  // loss, a stream error, a lost link. None reaches the gone screen.
  s.host.service.messageStream().emit(Json{{"type", "error"}, {"message", "late"}});
  s.host.provider.webrtcService->connectionStateStream().emit(Json{{"type", "data_channel"}, {"isReady", false}});
  // Teardown may have cleared the handler, and calling an empty one would throw.
  if (s.host.provider.onError) s.host.provider.onError("iceConnectionFailed");
  s.host.service.disconnectStream().emit(DisconnectReason::unexpected);
  s.key(letter(KeyEventKind::down, 'z'));
  // Longer than the 500 ms after which a server error closes the link, so delayed work would have
  // run by now.
  toolkit::runLoopFor(800);
  EXPECT_TRUE(s.host.dialogs.empty());
  // The host outlives the state, so its streams can still be fed after this.
  s.state.reset();
  s.host.service.messageStream().emit(Json{{"type", "error"}, {"message", "later still"}});
  toolkit::runLoopFor(200);
  EXPECT_TRUE(s.host.dialogs.empty());
}

}  // namespace

int main(int argc, char** argv) { return runDevserverStreamingTests(argc, argv); }
