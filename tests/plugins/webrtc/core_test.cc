// The parts of the plug-in that need no pipeline: SDP and candidate checks,
// the ICE server translation and the mending of webrtcbin's statistics.

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include "candidate.h"
#include "ice_config.h"
#include "sdp.h"
#include "stats.h"
#include "webrtc/types.h"

using namespace webrtc;

namespace {

class Gst : public ::testing::Environment {
 public:
  void SetUp() override { gst_init(nullptr, nullptr); }
};
const auto* const kGst = ::testing::AddGlobalTestEnvironment(new Gst);

std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const WebRtcError& e) {
    return e.what();
  }
  return "";
}

const char* kOffer =
    "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0 audio1 application2\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:video0\r\na=sendrecv\r\n"
    "a=msid:desk video-track\r\na=rtpmap:96 H264/90000\r\n"
    "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=bundle-only\r\na=mid:audio1\r\na=sendonly\r\n"
    "a=ssrc:42 msid:desk audio-track\r\na=rtpmap:111 OPUS/48000/2\r\n"
    "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:application2\r\n"
    "m=video 0 UDP/TLS/RTP/SAVPF 97\r\nc=IN IP4 0.0.0.0\r\na=mid:v3\r\na=rtpmap:97 VP8/90000\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 98\r\nc=IN IP4 0.0.0.0\r\na=mid:v4\r\na=recvonly\r\na=rtpmap:98 VP8/90000\r\n";

TEST(Sdp, DescribesMediaStreamsAndDirections) {
  GstSDPMessage* m = parseSdpMessage(kOffer);
  auto media = describeMedia(m);
  gst_sdp_message_free(m);
  ASSERT_EQ(media.size(), 5u);
  EXPECT_EQ(media[0].kind, "video");
  EXPECT_EQ(media[0].streamId, "desk");
  EXPECT_EQ(media[0].trackId, "video-track");
  EXPECT_TRUE(media[0].remoteSends);
  // msid on the a=ssrc line; port 0 with bundle-only still carries media.
  EXPECT_EQ(media[1].streamId, "desk");
  EXPECT_EQ(media[1].trackId, "audio-track");
  EXPECT_TRUE(media[1].remoteSends);
  EXPECT_EQ(media[2].kind, "application");
  // Port 0 without bundle-only is a rejected section; recvonly sends nothing.
  EXPECT_FALSE(media[3].remoteSends);
  EXPECT_EQ(media[3].streamId, "default");
  EXPECT_EQ(media[3].trackId, "v3");
  EXPECT_FALSE(media[4].remoteSends);
}

TEST(Sdp, MalformedTextsAreRefusedWithTheReason) {
  struct Case {
    const char* sdp;
    const char* error;
  } cases[] = {
      {"", "SDP is empty"},
      {"\r\n  \r\n", "SDP is empty"},
      {"hello world", "SDP does not start with a version line (v=)"},
      {"v=1\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", "SDP has an unsupported version"},
      {"v=0\r\ns=-\r\nt=0 0\r\n", "SDP has no valid origin line (o=)"},
      {"v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\nt=0 0\r\n", "SDP has no session name line (s=)"},
      {"v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video\r\n",
       "SDP media section 0 is incomplete (m=<media> <port> <proto> <formats>)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { gst_sdp_message_free(parseSdpMessage(c.sdp)); }), c.error) << c.sdp;
  }
}

TEST(Candidate, WellFormedCandidatesPass) {
  EXPECT_EQ(checkCandidate("candidate:1 1 UDP 2015363327 127.0.0.1 43610 typ host"),
            "candidate:1 1 UDP 2015363327 127.0.0.1 43610 typ host");
  EXPECT_EQ(checkCandidate("a=candidate:3 1 TCP 1010827519 fd00::2 38837 typ host tcptype passive\r\n"),
            "candidate:3 1 TCP 1010827519 fd00::2 38837 typ host tcptype passive");
  EXPECT_NO_THROW(checkCandidate(
      "candidate:842163049 1 udp 1677729535 203.0.113.7 50000 typ srflx raddr 192.168.1.2 rport 50000 generation 0 "
      "ufrag Xy9z network-cost 999"));
  EXPECT_NO_THROW(checkCandidate("candidate:1 1 udp 2113937151 6f1c6e2a-1d2b-4c3d-8e9f-0a1b2c3d4e5f.local 54321 typ host"));
}

TEST(Candidate, MalformedCandidatesNameTheBadField) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "ICE candidate does not start with \"candidate:\""},
      {"garbage", "ICE candidate does not start with \"candidate:\""},
      {"candidate:garbage", "ICE candidate has too few fields"},
      {"candidate:1 x UDP 1 127.0.0.1 1 typ host", "ICE candidate has a bad component id"},
      {"candidate:1 1 U\"DP 1 127.0.0.1 1 typ host", "ICE candidate has a bad transport"},
      {"candidate:1 1 UDP 99999999999 127.0.0.1 1 typ host", "ICE candidate has a bad priority"},
      {"candidate:1 1 UDP 1 127.0.0.1;rm 1 typ host", "ICE candidate has a bad address"},
      {"candidate:1 1 UDP 1 127.0.0.1 70000 typ host", "ICE candidate has a bad port"},
      {"candidate:1 1 UDP 1 127.0.0.1 1 type host", "ICE candidate lacks \"typ\""},
      {"candidate:1 1 UDP 1 127.0.0.1 1 typ host raddr", "ICE candidate has an extension without a value"},
      {"candidate:1 1 UDP 1 127.0.0.1 1 typ srflx raddr 1.2.3.4 rport x", "ICE candidate has a bad related port"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf([&] { checkCandidate(c.text); }), c.error) << c.text;
}

TEST(IceServers, UrlsBecomeWebrtcbinServers) {
  std::vector<IceServer> servers{
      {{"turn:turn.example.org:3478?transport=udp", "turn:turn.example.org:3478?transport=tcp"}, "administrator", "p@ss:w/rd%"},
      {{"stun:stun1.example.org:19302"}, "", ""},
      {{"stun:stun2.example.org:19302"}, "", ""},
      {{"turns:[2001:db8::1]"}, "u", "c"},
  };
  auto out = toWebrtcbin(servers);
  EXPECT_EQ(out.stunServer, "stun://stun1.example.org:19302");
  ASSERT_EQ(out.ignoredStun.size(), 1u);
  EXPECT_EQ(out.ignoredStun[0], "stun:stun2.example.org:19302");
  ASSERT_EQ(out.turnServers.size(), 3u);
  // ':' '@' '/' '%' in a credential cannot be read as URI separators.
  EXPECT_EQ(out.turnServers[0], "turn://administrator:p%40ss%3Aw%2Frd%25@turn.example.org:3478?transport=udp");
  EXPECT_EQ(out.turnServers[1], "turn://administrator:p%40ss%3Aw%2Frd%25@turn.example.org:3478?transport=tcp");
  EXPECT_EQ(out.turnServers[2], "turns://u:c@[2001:db8::1]:5349");
}

TEST(IceServers, UnusableUrlsAreRefusedWithoutTheirCredentials) {
  struct Case {
    IceServer server;
    const char* error;
  } cases[] = {
      {{{"turn:h:3478"}, "user", ""}, "ICE server URL \"turn:h:3478\" needs a username and a credential"},
      {{{"turn:user:Secr3t@h:3478"}, "", ""},
       "an ICE server URL carries credentials; give them as username and credential"},
      {{{"turn:h:0"}, "u", "Secr3t"}, "ICE server URL \"turn:h:0\" has a bad port"},
      {{{"turn:h:3478?transport=sctp"}, "u", "Secr3t"},
       "ICE server URL \"turn:h:3478?transport=sctp\" has an unknown transport"},
      {{{"http://h"}, "", ""}, "ICE server URL \"http://h\" has an unknown scheme"},
      {{{"stun:"}, "", ""}, "ICE server URL \"stun:\" has no host"},
      {{{}, "", ""}, "ICE server without URLs"},
  };
  for (const auto& c : cases) {
    auto e = errorOf([&] { toWebrtcbin({c.server}); });
    EXPECT_EQ(e, c.error);
    EXPECT_EQ(e.find("Secr3t"), std::string::npos);
  }
}

TEST(Configuration, MapFormIsReadAndCheckedMemberByMember) {
  auto c = RtcConfiguration::fromJson(nlohmann::json::parse(R"({
    "iceServers": [{"urls": ["turn:h:3478?transport=udp"], "username": "u", "credential": "secret"},
                   {"urls": "stun:s:19302"}],
    "iceTransportPolicy": "relay", "iceCandidatePoolSize": 10,
    "bundlePolicy": "max-bundle", "rtcpMuxPolicy": "require"})"));
  ASSERT_EQ(c.iceServers.size(), 2u);
  EXPECT_EQ(c.iceServers[0].credential, "secret");
  EXPECT_EQ(c.iceServers[1].urls, std::vector<std::string>{"stun:s:19302"});
  EXPECT_EQ(c.iceTransportPolicy, IceTransportPolicy::relay);
  EXPECT_EQ(c.iceCandidatePoolSize, 10);
  EXPECT_EQ(c.bundlePolicy, BundlePolicy::maxBundle);
  EXPECT_EQ(c.rtcpMuxPolicy, RtcpMuxPolicy::require);

  struct Case {
    const char* json;
    const char* error;
  } bad[] = {
      {R"([])", "configuration: not a map"},
      {R"({"iceServers": {}})", "configuration: iceServers is not a list"},
      {R"({"iceServers": [{"username": "u"}]})", "configuration: an ICE server has no urls"},
      {R"({"iceServers": [{"urls": "turn:h", "credential": 5}]})", "configuration: credential is not a text"},
      {R"({"iceTransportPolicy": "none"})", "configuration: unknown iceTransportPolicy \"none\""},
      {R"({"iceCandidatePoolSize": 1.5})", "configuration: iceCandidatePoolSize is not an integer from 0 to 255"},
      {R"({"bundlePolicy": "max"})", "configuration: unknown bundlePolicy \"max\""},
  };
  for (const auto& b : bad)
    EXPECT_EQ(errorOf([&] { RtcConfiguration::fromJson(nlohmann::json::parse(b.json)); }), b.error) << b.json;
}

// What GStreamer 1.22.0's webrtcbin answered a receiving peer (trimmed): the
// video stream 1876065702 comes as kind "audio" with the audio codec's id,
// both codec reports are empty, and the candidate types are swapped.
const char* kWebrtcbinStats[] = {
    "codec, type=(GstWebRTCStatsType)codec, timestamp=(double)1521591.7, id=(string)codec-stats-src_0",
    "remote-candidate, type=(GstWebRTCStatsType)remote-candidate, timestamp=(double)1521591.7, "
    "id=(string)ice-candidate-local_1, address=(string)127.0.0.1, port=(uint)36972, candidate-type=(string)host, "
    "protocol=(string)udp",
    "local-candidate, type=(GstWebRTCStatsType)local-candidate, timestamp=(double)1521591.7, "
    "id=(string)ice-candidate-remote_1, address=(string)127.0.0.1, port=(uint)40973, candidate-type=(string)host, "
    "protocol=(string)udp",
    "candidate-pair, type=(GstWebRTCStatsType)candidate-pair, timestamp=(double)1521591.7, "
    "id=(string)ice-candidate-pair_1, local-candidate-id=(string)ice-candidate-local_1, "
    "remote-candidate-id=(string)ice-candidate-remote_1",
    "transport, type=(GstWebRTCStatsType)transport, timestamp=(double)1521591.7, id=(string)transport-stats_1, "
    "selected-candidate-pair-id=(string)ice-candidate-pair_1",
    "inbound-rtp, type=(GstWebRTCStatsType)inbound-rtp, timestamp=(double)1521591.7, "
    "id=(string)rtp-inbound-stream-stats_1876065702, ssrc=(uint)1876065702, codec-id=(string)codec-stats-src_1, "
    "kind=(string)audio, packets-received=(guint64)185, bytes-received=(guint64)181683, "
    "gst-rtpjitterbuffer-stats=(structure)\"application/x-rtp-jitterbuffer-stats\\,\\ num-lost\\=\\(guint64\\)0\\;\"",
    "remote-outbound-rtp, type=(GstWebRTCStatsType)remote-outbound-rtp, timestamp=(double)1521591.7, "
    "id=(string)rtp-remote-outbound-stream-stats_1876065702, ssrc=(uint)1876065702",
    "inbound-rtp, type=(GstWebRTCStatsType)inbound-rtp, timestamp=(double)1521591.7, "
    "id=(string)rtp-inbound-stream-stats_4172482691, ssrc=(uint)4172482691, codec-id=(string)codec-stats-src_1, "
    "kind=(string)audio, bytes-received=(guint64)24310",
    "codec, type=(GstWebRTCStatsType)codec, timestamp=(double)1521591.7, id=(string)codec-stats-src_1",
};

// The reply structure of a "get-stats" promise: one field per report.
GstStructure* webrtcbinReply() {
  gst_webrtc_stats_type_get_type();  // the enum must be known to parse "type"
  GstStructure* reply = gst_structure_new_empty("application/x-webrtc-stats");
  for (const char* text : kWebrtcbinStats) {
    GstStructure* s = gst_structure_from_string(text, nullptr);
    EXPECT_NE(s, nullptr) << text;
    if (!s) continue;
    std::string id = gst_structure_get_string(s, "id");
    GValue v = G_VALUE_INIT;
    g_value_init(&v, GST_TYPE_STRUCTURE);
    g_value_take_boxed(&v, s);
    gst_structure_take_value(reply, id.c_str(), &v);
  }
  return reply;
}

std::vector<InboundStreamInfo> inboundStreams() {
  InboundStreamInfo video;
  video.ssrc = 1876065702;
  video.kind = "video";
  video.padName = "src_0";
  video.encodingName = "H264";
  video.payloadType = 96;
  video.clockRate = 90000;
  video.trackId = "video-track";
  video.counted = true;
  video.framesDecoded = 41;
  video.framesPerSecond = 30;
  video.frameWidth = 320;
  video.frameHeight = 240;
  video.decoderImplementation = "avdec_h264";
  InboundStreamInfo audio;
  audio.ssrc = 4172482691u;
  audio.kind = "audio";
  audio.padName = "src_1";
  audio.encodingName = "OPUS";
  audio.payloadType = 111;
  audio.clockRate = 48000;
  audio.channels = 2;
  return {video, audio};
}

TEST(Stats, WebrtcbinReportIsMendedFromWhatTheReceiverKnows) {
  GstStructure* reply = webrtcbinReply();
  auto report = convertStats(reply, inboundStreams());
  gst_structure_free(reply);

  const RtcStats* video = report.find("rtp-inbound-stream-stats_1876065702");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->type, "inbound-rtp");
  EXPECT_DOUBLE_EQ(video->timestamp, 1521591.7);
  EXPECT_EQ(video->values["kind"], "video");
  EXPECT_EQ(video->values["bytesReceived"], 181683);
  EXPECT_EQ(video->values["packetsReceived"], 185);
  EXPECT_EQ(video->values["framesDecoded"], 41);
  EXPECT_EQ(video->values["framesPerSecond"], 30.0);
  EXPECT_EQ(video->values["frameWidth"], 320);
  EXPECT_EQ(video->values["decoderImplementation"], "avdec_h264");
  EXPECT_EQ(video->values["trackIdentifier"], "video-track");
  ASSERT_EQ(video->values["codecId"], "codec-stats-src_0");
  const RtcStats* videoCodec = report.find("codec-stats-src_0");
  ASSERT_NE(videoCodec, nullptr);
  EXPECT_EQ(videoCodec->values["mimeType"], "video/H264");
  EXPECT_EQ(videoCodec->values["clockRate"], 90000);

  const RtcStats* audio = report.find("rtp-inbound-stream-stats_4172482691");
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->values["kind"], "audio");
  EXPECT_FALSE(audio->values.contains("framesDecoded"));
  EXPECT_EQ(report.find("codec-stats-src_1")->values["mimeType"], "audio/OPUS");
  EXPECT_EQ(report.find("codec-stats-src_1")->values["channels"], 2);

  EXPECT_EQ(report.find("ice-candidate-local_1")->type, "local-candidate");
  EXPECT_EQ(report.find("ice-candidate-local_1")->values["candidateType"], "host");
  EXPECT_EQ(report.find("ice-candidate-remote_1")->type, "remote-candidate");
  const RtcStats* pair = report.find("ice-candidate-pair_1");
  EXPECT_EQ(pair->values["state"], "succeeded");
  EXPECT_EQ(pair->values["localCandidateId"], "ice-candidate-local_1");
  // No receiver round-trip time in 1.22; none is invented.
  for (const auto& s : report.stats) EXPECT_FALSE(s.values.contains("roundTripTime")) << s.id;

  narrowToSsrcs(report, {4172482691u});
  EXPECT_EQ(report.find("rtp-inbound-stream-stats_1876065702"), nullptr);
  EXPECT_EQ(report.find("rtp-remote-outbound-stream-stats_1876065702"), nullptr);
  EXPECT_NE(report.find("rtp-inbound-stream-stats_4172482691"), nullptr);
  EXPECT_NE(report.find("codec-stats-src_0"), nullptr);
}

TEST(Stats, StreamsNotYetSeenKeepWhatWebrtcbinSaid) {
  GstStructure* reply = webrtcbinReply();
  auto report = convertStats(reply, {});
  gst_structure_free(reply);
  EXPECT_EQ(report.find("rtp-inbound-stream-stats_1876065702")->values["kind"], "audio");
  EXPECT_FALSE(report.find("codec-stats-src_0")->values.contains("mimeType"));
}

}  // namespace

// Under AddressSanitizer: GLib allocates tables at load time that live as
// long as the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\n"; }
// The library has no frame pointers: only the slow unwinder sees the frame.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
