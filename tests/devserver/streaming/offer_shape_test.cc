// The devserver's offer shapes, as a client reads them off the session
// socket, and the refusals of the shape setting and the peer-close control.
// (The engine answering each shape: tests/orvik_webrtc/peer_variants_e2e_test.)

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "devserver_harness.h"
#include "loop.h"
#include "wss_client.h"

using devtest::Json;
using streamtest::runUntil;
using streamtest::WssClient;

namespace {

// Null outside the suite's run. wss() and openSession() dereference it, so they may be called only
// between SetUpTestSuite and TearDownTestSuite.
devtest::DevServer* gServer = nullptr;

std::string wss(const std::string& path) { return "wss://127.0.0.1:" + std::to_string(gServer->port) + path; }

// Both login phases with the default account and the connect request.
std::unique_ptr<WssClient> openSession() {
  WssClient login(wss("/ws/connect"), gServer->caFile);
  login.send(Json{{"type", "post_request"},
                  {"connection_type", "host"},
                  {"vm_uuid", nullptr},
                  {"auth", {{"username", "administrator"}, {"password", "wuvq"}}}}
                 .dump());
  // GoogleTest's ASSERT macros need a void function, so the failure is recorded here and the next
  // line leaves with null, which callers have to check for.
  EXPECT_TRUE(login.waitFrames(1));
  if (login.frames.empty()) return nullptr;
  // The login was made at the root path, so ws_url follows the host and port as it stands.
  std::string wsUrl = Json::parse(login.frames[0].bytes).value("ws_url", "");
  auto session = std::make_unique<WssClient>(wss(wsUrl), gServer->caFile);
  EXPECT_TRUE(session->isOpen()) << session->error;
  session->send(Json{{"type", "connect_request"},
                     {"connection_type", "host"},
                     {"client_info", {{"video_codecs", {"h264"}}}},
                     {"connection_params", Json::object()}}
                    .dump());
  return session;
}

struct Received {
  std::string offer;
  std::vector<std::pair<int, std::string>> candidates;  // in arrival order
  bool candidateBeforeOffer = false;
};

// What the session socket carries until it has been quiet for 1.5 s.
Received readOffer(WssClient& session) {
  Received r;
  size_t seen = 0;
  // Fifteen empty rounds of 100 ms make up the 1.5 s. A frame sets the count back, so ten quiet
  // rounds and then a candidate call for fifteen more.
  for (int quiet = 0; quiet < 15;) {
    if (seen == session.frames.size()) {
      streamtest::runFor(100);
      ++quiet;
      continue;
    }
    quiet = 0;
    Json m = Json::parse(session.frames[seen++].bytes, nullptr, false);
    if (m.value("type", "") == "offer") r.offer = m.value("sdp", "");
    if (m.value("type", "") == "ice") {
      // Judged by arrival: a candidate read while no offer is stored yet sets the flag for good.
      if (r.offer.empty()) r.candidateBeforeOffer = true;
      r.candidates.emplace_back(m.value("mline_index", -1), m.value("candidate", ""));
    }
  }
  return r;
}

// A set, so that repeated credentials collapse: three sections that share one ufrag give size 1,
// three with their own give size 3.
std::set<std::string> ufrags(const std::string& sdp) {
  std::set<std::string> out;
  std::regex re("a=ice-ufrag:(\\S+)");
  for (auto it = std::sregex_iterator(sdp.begin(), sdp.end(), re); it != std::sregex_iterator(); ++it)
    out.insert((*it)[1]);
  return out;
}

bool anyTcp(const Received& r) {
  // The spaces tie the match to the candidate's transport field and keep a longer word such as
  // tcptype from counting.
  for (const auto& [m, c] : r.candidates)
    if (c.find(" TCP ") != std::string::npos || c.find(" tcp ") != std::string::npos) return true;
  return false;
}

class OfferShapes : public testing::Test {
 protected:
  static void SetUpTestSuite() { gServer = new devtest::DevServer(); }
  static void TearDownTestSuite() {
    delete gServer;
    gServer = nullptr;
  }
  void SetUp() override { gServer->ctl("POST", "/control/streaming/reset"); }
  Received offerWith(const Json& shape) {
    // The shape has to be set before the session opens, because the offer follows from the connect
    // request that openSession() sends.
    gServer->ctl("POST", "/control/streaming/settings", Json{{"offerShape", shape}});
    auto session = openSession();
    // An empty result carries no offer, so the expectations on the offer fail in the calling test.
    if (!session) return {};
    return readOffer(*session);
  }
};

TEST_F(OfferShapes, TheDefaultIsWebrtcbinsOwn) {
  Received r = offerWith(Json::object());
  ASSERT_FALSE(r.offer.empty());
  // The video, audio and application sections are bundled and share one set of credentials, hence
  // a single ufrag.
  EXPECT_EQ(ufrags(r.offer).size(), 1u);
  EXPECT_NE(r.offer.find("UDP/DTLS/SCTP webrtc-datachannel"), std::string::npos);
  EXPECT_TRUE(anyTcp(r)) << "libnice offers ICE-TCP candidates too";
  EXPECT_FALSE(r.candidateBeforeOffer);
}

TEST_F(OfferShapes, PerSectionCredentialsGiveEverySectionItsOwnAndItsCandidates) {
  Received r = offerWith(Json{{"iceCredentials", "per-section"}});
  ASSERT_FALSE(r.offer.empty());
  // Three sections, three ufrags. The group line must survive, and each of the sections 0, 1 and 2
  // must have candidates under its own index.
  EXPECT_EQ(ufrags(r.offer).size(), 3u) << r.offer;
  EXPECT_NE(r.offer.find("a=group:BUNDLE"), std::string::npos);
  std::set<int> mlines;
  for (const auto& [m, c] : r.candidates) mlines.insert(m);
  EXPECT_EQ(mlines, (std::set<int>{0, 1, 2}));
}

TEST_F(OfferShapes, TheLegacyDataChannelLine) {
  Received r = offerWith(Json{{"dataChannelLine", "legacy"}});
  // Port 0: webrtcbin makes every section but the first bundle-only.
  EXPECT_TRUE(std::regex_search(r.offer, std::regex("m=application [09] DTLS/SCTP 5000\r\n"))) << r.offer;
  // The legacy form puts port 5000 in the media line and describes it with sctpmap. The newer
  // sctp-port attribute must be gone, or the offer would mix both forms.
  EXPECT_NE(r.offer.find("a=sctpmap:5000 webrtc-datachannel 1024\r\n"), std::string::npos);
  EXPECT_EQ(r.offer.find("sctp-port"), std::string::npos);
}

TEST_F(OfferShapes, NoTcpCandidatesAndCandidatesOnlyAfterGathering) {
  Received r = offerWith(Json{{"tcpCandidates", false}, {"candidates", "after-offer"}});
  ASSERT_FALSE(r.offer.empty());
  // Without this the two checks below would also pass on an empty list.
  ASSERT_FALSE(r.candidates.empty());
  EXPECT_FALSE(anyTcp(r));
  EXPECT_FALSE(r.candidateBeforeOffer);
}

TEST_F(OfferShapes, TheSettingAndThePeerCloseControlRefuseWhatTheyCannotDo) {
  // In order: an unknown word, a value of the wrong type, an unknown member, and a shape that is
  // no object.
  for (const Json& bad : {Json{{"iceCredentials", "each"}}, Json{{"candidates", true}}, Json{{"tcp", false}},
                          Json("per-section")}) {
    auto r = gServer->ctlRaw("POST", "/control/streaming/settings", Json{{"offerShape", bad}}.dump());
    EXPECT_EQ(r.status, 400) << bad.dump();
  }
  gServer->ctl("POST", "/control/streaming/session", Json{{"action", "no_offer"}});
  auto session = openSession();
  ASSERT_TRUE(session);
  // Waits for connection_accepted and connected, so that a current session exists and the 409
  // below speaks of its missing peer connection.
  ASSERT_TRUE(runUntil([&] { return session->frames.size() >= 2; }, 5000));
  EXPECT_EQ(gServer->ctlRaw("POST", "/control/streaming/sessions/current/peer/close", std::string("{}")).status, 409)
      << "no media, no peer connection";
  // A bad `how` is refused with 400 even though this session has no peer connection to close.
  EXPECT_EQ(gServer->ctlRaw("POST", "/control/streaming/sessions/current/peer/close", std::string(R"({"how":"tcp"})")).status, 400);
}

}  // namespace

int main(int argc, char** argv) {
  // GStreamer takes its own options out of argv before GoogleTest reads what is left.
  gst_init(&argc, &argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
