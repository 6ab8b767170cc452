// The session state's link-loss handling against the devserver, on a bare
// main loop with a host that records the dialogs: a socket error, which the
// signalling link reports and then reports again as the close that follows,
// asks the user once; a server that goes silent is noticed by its pings.

#include <gtest/gtest.h>
#include <gtkmm/window.h>
#include <toolkit/main_loop.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "orvik_webrtc/pages/reruvozovid_remote_page_state.h"
#include "orvik_webrtc/providers/reruvozovid_provider.h"
#include "orvik_webrtc/services/streaming_platform.h"
#include "orvik_webrtc/services/streaming_settings.h"
#include "support/devserver_session.h"
#include "support/stream_test_support.h"

#include <signal.h>

using namespace orvik_webrtc;
using namespace streamtest;

namespace {

// The screen around the state: the services of one session, dialogs kept
// open, leaving recorded.
struct RecordingHost : SessionHost {
  ReruvozovidConnectionService service;
  ReruvozovidProvider provider{service};
  std::vector<SessionDialog> dialogs;
  std::vector<toolkit::Promise<DialogChoice>> answers;
  int exitStatus = -1;

  ~RecordingHost() override {
    provider.dispose();
    auto d = service.disconnect();
    finish(d, 5000);
  }
  ReruvozovidConnectionService& connectionService() override { return service; }
  ReruvozovidProvider& streamProvider() override { return provider; }
  std::shared_ptr<SessionClipboard> clipboard() override { return nullptr; }
  std::shared_ptr<SessionFileManager> fileManager() override { return nullptr; }
  std::shared_ptr<SessionUsb> spiceUsbredir() override { throw std::runtime_error("no SPICE here"); }
  pointer_lock::PointerLock* pointerLock() override { return nullptr; }
  void rebuild() override {}
  toolkit::Future<DialogChoice> showDialog(SessionDialog d) override {
    dialogs.push_back(d);
    answers.emplace_back();
    return answers.back().future();
  }
  void runCommand(SessionCommand) override {}
  std::optional<std::pair<double, double>> videoBoxSize() override { return std::make_pair(640.0, 360.0); }
  std::string websocketDisconnectedWarning() override { return "WebSocket disconnected!"; }
  toolkit::Future<void> destroyWindow() override { return toolkit::Future<void>::ofValue(); }
  std::function<void(int)> processExit() override {
    return [this](int status) { exitStatus = status; };
  }
};

struct Screen {
  Screen() {
    renderer = StreamingPlatform::peerConnectionFactory()->createVideoRenderer();
    state = std::make_unique<ReruvozovidRemotePageContentState>(devserverParams(), host, renderer);
    window.set_default_size(640, 360);
    window.add(renderer->widget());
    window.show_all();
    reasons = host.service.disconnectStream().listen([this](DisconnectReason r) { seen.push_back(r); });
  }
  ~Screen() {
    state->dispose();
    state.reset();
    window.remove();
  }
  bool waitFullyReady() {
    return toolkit::runLoopUntil([&] { return state->_isFullyReady && renderer->videoWidth() > 0; }, 30000);
  }
  size_t linkLossDialogs() const {
    size_t n = 0;
    for (const auto& d : host.dialogs) n += d.kind == SessionDialogKind::linkLoss;
    return n;
  }

  Gtk::Window window;
  RecordingHost host;
  std::shared_ptr<webrtc::VideoRenderer> renderer;
  std::unique_ptr<ReruvozovidRemotePageContentState> state;
  std::vector<DisconnectReason> seen;
  toolkit::Subscription reasons;
};

using SessionLinkLoss = DevserverTest;

TEST_F(SessionLinkLoss, ASocketErrorAndTheCloseAfterItAskTheUserOnce) {
  Screen s;
  s.state->initState();
  ASSERT_TRUE(s.waitFullyReady());
  devserver().ctl("POST", "/control/streaming/sessions/current/socket-error");
  // Both reports reach every listener within one delivery each: once the
  // test's own listener has the second, the screen has had it too.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.seen.size() >= 2; }, 10000)) << s.seen.size();
  EXPECT_EQ(s.seen, (std::vector<DisconnectReason>{DisconnectReason::error, DisconnectReason::unexpected}));
  EXPECT_FALSE(s.host.service.isConnected());
  ASSERT_EQ(s.linkLossDialogs(), 1u);
  EXPECT_EQ(s.host.dialogs.back().text, "WebSocket connection error");
  EXPECT_FALSE(s.state->_isWebSocketConnected);

  // Continue keeps the session on screen.
  s.host.answers.back().setValue(DialogChoice::continueSession);
  toolkit::runLoopFor(50);
  EXPECT_EQ(s.host.exitStatus, -1);
}

// The devserver's process, found by the scratch directory on its command line.
pid_t devserverPid() {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find("orvik-devserver") != std::string::npos && cmd.find(devserver().dir) != std::string::npos)
      return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

TEST_F(SessionLinkLoss, AServerThatStopsAnsweringIsALostLinkAfterTheSilenceLimit) {
  StreamingSettings::setLinkSilenceMs(6000);
  Screen s;
  s.state->initState();
  ASSERT_TRUE(s.waitFullyReady());
  // A healthy server answers every ping: a quiet session is not a lost one.
  toolkit::runLoopUntil([&] { return !s.seen.empty(); }, 8000);
  EXPECT_TRUE(s.seen.empty()) << "a server that answers its pings was taken for gone";

  pid_t dev = devserverPid();
  ASSERT_GT(dev, 0);
  ASSERT_EQ(::kill(dev, SIGSTOP), 0);
  auto stopped = std::chrono::steady_clock::now();
  bool noticed = toolkit::runLoopUntil([&] { return s.linkLossDialogs() > 0; }, 15000);
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
  // Whatever happened, the devserver goes on for the next tests.
  ::kill(dev, SIGCONT);
  StreamingSettings::setLinkSilenceMs(StreamingSettings::kDefaultLinkSilenceMs);
  ASSERT_TRUE(noticed);
  EXPECT_GE(after.count(), 6000 - 1000 - 100) << "no earlier than the limit allows";
  EXPECT_EQ(s.host.dialogs.back().text, "WebSocket connection error");
  EXPECT_EQ(s.host.service.state(), "failed");
  EXPECT_EQ(s.host.service.errorMessage(), "The server stopped answering: no reply to WebSocket pings for 6 s");
}

}  // namespace

int main(int argc, char** argv) { return runDevserverStreamingTests(argc, argv); }
