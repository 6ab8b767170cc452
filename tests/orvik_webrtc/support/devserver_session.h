#pragma once
// What the tests of the whole engine against the devserver share: the
// devserver of the suite, its login, one session wired as the session screen
// wires it, and the process set-up (a private X server and the real WebRTC
// plug-in).

#include <gtest/gtest.h>
#include <toolkit/broadcast.h>

#include <cstdint>
#include <string>
#include <vector>

#include "devserver_harness.h"
#include "orvik_webrtc/pages/reruvozovid_remote_page_params.h"
#include "orvik_webrtc/providers/reruvozovid_provider.h"
#include "orvik_webrtc/services/reruvozovid_connection_service.h"

namespace streamtest {

// The devserver of the running suite; DevserverTest starts it.
devtest::DevServer& devserver();

// One devserver for the suite; each test starts from a reset server with
// no messages on record, and the engine trusts the server's CA.
class DevserverTest : public testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;
};

// The login the devserver knows, as a link to it carries it.
orvik_webrtc::ConnectParams devserverLogin();

// The session page's parameters for that login, as the launcher would give
// them for a link to the devserver (30 fps, no TURN server that answers).
orvik_webrtc::ReruvozovidRemotePageParams devserverParams();

// Service, provider bound to it, callbacks, initialize, connect.
struct DevserverSession {
  DevserverSession();
  ~DevserverSession();
  DevserverSession(const DevserverSession&) = delete;
  DevserverSession& operator=(const DevserverSession&) = delete;

  // The failure connect ended with, "" when it succeeded.
  std::string connect(orvik_webrtc::ConnectParams p = devserverLogin());
  orvik_webrtc::ReruvozovidWebrtcService& engine() { return *provider.webrtcService; }
  // The data channel open and the remote stream there.
  bool waitReady(int ms = 20000);
  // As the peer connection's statistics count them; 0 before any.
  uint64_t framesDecoded();

  orvik_webrtc::ReruvozovidConnectionService service;
  orvik_webrtc::ReruvozovidProvider provider{service};
  std::vector<toolkit::Subscription> subs;
  std::vector<std::string> errors, texts;
  std::vector<orvik_webrtc::DisconnectReason> reasons;
};

// The main of such a test: a private X server of that size, a sound output
// that plays nothing, ICE on loopback, GTK, GStreamer and the plug-in's
// factory bound for the engine; then every test.
int runDevserverStreamingTests(int argc, char** argv, int screenWidth = 1280, int screenHeight = 720);
// The same on the display that the XTest input of tests/support drives, for
// tests that click and type into the session screen.
int runDevserverStreamingInputTests(int argc, char** argv);

}  // namespace streamtest
