// A bad frame from the streaming server on an accepted session socket is
// one error: the link's end is broadcast as one "error" and then one
// "unexpected", however often libsoup reports the frame on its way to the
// close.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvik_webrtc/services/reruvozovid_connection_service.h"
#include "orvik_webrtc/services/streaming_settings.h"
#include "support/stream_test_support.h"
#include "support/test_certificates.h"
#include "support/wss_test_server.h"

using namespace orvik_webrtc;
using namespace streamtest;

namespace {

struct BadFrame {
  const char* name;
  std::string bytes;
};

void PrintTo(const BadFrame& f, std::ostream* os) { *os << f.name; }

class ABadServerFrame : public testing::TestWithParam<BadFrame> {
 protected:
  void SetUp() override { StreamingSettings::setPrivateCaFile(testCertificates().caFile); }
  void TearDown() override { StreamingSettings::setPrivateCaFile(""); }
  WssTestServer server;
};

TEST_P(ABadServerFrame, IsOneErrorBroadcastThenTheUnexpectedClose) {
  routeStandardLogin(server);
  ReruvozovidConnectionService service;
  std::vector<DisconnectReason> reasons;
  auto sub = service.disconnectStream().listen([&](DisconnectReason r) { reasons.push_back(r); });
  ConnectParams p;
  p.serverAddress = server.address();
  p.path = "/";
  p.username = "alice";
  p.password = "secret";
  auto task = service.connect(p);
  ASSERT_EQ(failureOf(task), "");
  auto session = server.lastPeer("/ws/session");
  ASSERT_TRUE(session);

  session->sendRaw(GetParam().bytes);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !service.isConnected(); }, 5000));
  // Whatever libsoup still reports comes within a moment of the close.
  toolkit::runLoopFor(500);
  EXPECT_EQ(reasons, (std::vector<DisconnectReason>{DisconnectReason::error, DisconnectReason::unexpected}));
  EXPECT_EQ(service.state(), "disconnected");
  EXPECT_FALSE(service.errorMessage().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ABadServerFrame,
    testing::Values(BadFrame{"ReservedOpcode", std::string("\x83\x00", 2)},
                    BadFrame{"TextThatIsNotUtf8", std::string("\x81\x02\xff\xfe", 4)},
                    BadFrame{"MaskedByTheServer", std::string("\x81\x81\x01\x02\x03\x04\x7a", 7)},
                    BadFrame{"FragmentedPing", std::string("\x09\x00", 2)},
                    BadFrame{"ContinuationWithoutStart", std::string("\x80\x01x", 3)}),
    [](const testing::TestParamInfo<BadFrame>& info) { return std::string(info.param.name); });

}  // namespace
