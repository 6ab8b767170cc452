/*
 * Runs streaming tests against one devserver process per suite. The process set-up prepares the
 * environment, display, GStreamer and plug-in registry in that order, then runs all tests; the
 * fixture starts the server and resets it before each test. A session object joins a connection
 * service to a provider and gathers errors, disconnect reasons and data channel texts in vectors
 * that tests read. Waiting is done by running the main loop, so the callbacks arrive on the test's
 * own thread of control.
 */
#include "devserver_session.h"

#include <gst/gst.h>
#include <gtk/gtk.h>
#include <gtkmm/main.h>
#include <toolkit/main_loop.h>

#include <webrtc/webrtc_plugin.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "loopback_resolver.h"
#include "orvik_webrtc/services/streaming_platform.h"
#include "orvik_webrtc/services/streaming_settings.h"
#include "support/stream_test_support.h"
#include "xtest_input.h"
#include "xvfb.h"

using namespace orvik_webrtc;

namespace streamtest {
namespace {
// Non-null only between SetUpTestSuite and TearDownTestSuite. devserver() dereferences it
// unchecked, so nothing may call that from static initialisers or from main before the tests run.
devtest::DevServer* gServer = nullptr;
}

devtest::DevServer& devserver() { return *gServer; }

void DevserverTest::SetUpTestSuite() { gServer = new devtest::DevServer(); }

void DevserverTest::TearDownTestSuite() {
  delete gServer;
  gServer = nullptr;
}

void DevserverTest::SetUp() {
  gServer->ctl("POST", "/control/streaming/reset");
  gServer->ctl("DELETE", "/control/streaming/messages");
  StreamingSettings::setPrivateCaFile(gServer->caFile);
}

void DevserverTest::TearDown() {
  StreamingSettings::setPrivateCaFile("");
  // A server that died mid-test explains whatever else failed in it.
  EXPECT_EQ(gServer->ended(), "") << "orvik-devserver ended during the test";
}

ConnectParams devserverLogin() {
  ConnectParams p;
  p.serverAddress = "127.0.0.1:" + std::to_string(gServer->port);
  p.path = "/ws";
  p.username = "administrator";
  p.password = "wuvq";
  p.bitrate = "auto";
  p.fps = "30";
  return p;
}

ReruvozovidRemotePageParams devserverParams() {
  auto login = devserverLogin();
  ReruvozovidRemotePageParams p;
  p.serverAddress = login.serverAddress;
  p.path = login.path;
  p.username = login.username;
  p.password = login.password;
  p.fps = "30";
  p.launchSource = "deeplink";
  p.turnServers = {"0.0.0.0"};
  p.turnUser = "administrator";
  p.turnPassword = "zelvutoq";
  return p;
}

DevserverSession::DevserverSession() {
  // The callbacks capture this, which is why the struct cannot be copied. They are set before
  // connect, so failures during connecting are recorded too.
  provider.onError = [this](const std::string& k) { errors.push_back(k); };
  provider.onDisconnect = [this](DisconnectReason r) { reasons.push_back(r); };
  subs.push_back(engine().dataChannelMessageStream().listen([this](const std::string& t) { texts.push_back(t); }));
}

DevserverSession::~DevserverSession() {
  // The vectors the callbacks append to are declared after provider and so are destroyed before
  // it. Disposing, disconnecting and running the loop here lets late events arrive while those
  // vectors still exist.
  provider.dispose();
  auto d = service.disconnect();
  finish(d, 5000);
  // Let the peer connection's teardown run before the next test.
  toolkit::runLoopFor(200);
}

std::string DevserverSession::connect(ConnectParams p) {
  auto init = provider.initialize(IceSettings{});
  // Only an initialize that does not end in time is reported here; its own failure is not looked
  // at.
  if (!finish(init)) return "initialize did not end";
  auto task = service.connect(p);
  return failureOf(task, 45000);
}

bool DevserverSession::waitReady(int ms) {
  // Runs the loop until both conditions hold at the same moment, and returns false if ms passes
  // first.
  return toolkit::runLoopUntil([&] { return engine().isReady() && provider.remoteStream; }, ms);
}

uint64_t DevserverSession::framesDecoded() {
  auto pc = engine().peerConnection();
  if (!pc) return 0;
  auto f = pc->getStats();
  // The report arrives through the main loop, so a blocking wait would stall it. A report that
  // takes longer than 3 s counts as 0, the same as no connection or no inbound video entry, so 0
  // alone does not prove that nothing was decoded.
  if (!toolkit::runLoopUntil([&] { return f.ready(); }, 3000)) return 0;
  for (const auto& s : f.get().stats)
    if (s.type == "inbound-rtp" && s.values.value("kind", "") == "video")
      return s.values.value("framesDecoded", uint64_t{0});
  return 0;
}

namespace {

int runWithEngine(int argc, char** argv,
                  const std::function<std::unique_ptr<testsupport::Xvfb>(int&, char**&)>& startDisplay) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs neither a display nor the plug-in, so it returns before either is
  // started. InitGoogleTest has to come first, as it parses the flag.
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  // The environment is set before GStreamer and the factory start, so that both variables are
  // there whenever they are read.
  setenv("ORVIK_WEBRTC_AUDIO_SINK", "fakeaudiosink", 1);
  // libnice leaves loopback out unless it is named.
  setenv("ORVIK_WEBRTC_LOCAL_ADDRESSES", "127.0.0.1", 1);
  auto xvfb = startDisplay(argc, argv);
  gst_init(&argc, &argv);
  // The engine's public STUN servers are not looked up.
  testsupport::installLoopbackResolver();
  toolkit::ServiceRegistry registry;
  registry.registerService<webrtc::PeerConnectionFactory>(webrtc::createPeerConnectionFactory());
  // The registry is a local and is bound by pointer, so it is unbound below before it goes out of
  // scope.
  StreamingPlatform::bindRegistry(&registry);
  int rc = RUN_ALL_TESTS();
  StreamingPlatform::bindRegistry(nullptr);
  return rc;
}

}  // namespace

int runDevserverStreamingTests(int argc, char** argv, int screenWidth, int screenHeight) {
  // Capturing the sizes by reference is fine because runWithEngine calls the lambda before it
  // returns.
  return runWithEngine(argc, argv, [&](int& c, char**& v) {
    return testsupport::startGtkOnPrivateDisplay(c, v, screenWidth, screenHeight);
  });
}

int runDevserverStreamingInputTests(int argc, char** argv) {
  return runWithEngine(argc, argv, [](int& c, char**& v) { return testsupport::startGtkOnOwnDisplay(c, v); });
}

}  // namespace streamtest
