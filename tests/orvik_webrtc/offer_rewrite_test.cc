// The offer rewrites the engine makes before webrtcbin sees an offer from
// another WebRTC stack: one set of ICE credentials under BUNDLE, and the
// older data-channel line read in the current form and answered in its own.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>

#include "sdp.h"

using namespace webrtc;

namespace {

// GStreamer returns a newly allocated string that the caller must free, so it is copied first and
// released with g_free.
std::string text(GstSDPMessage* m) {
  gchar* t = gst_sdp_message_as_text(m);
  std::string out = t;
  g_free(t);
  return out;
}

// A missing attribute gives "(none)", since a std::string cannot be built from null. Tests can
// thus compare absence like any other value.
std::string attr(GstSDPMessage* m, guint media, const char* key) {
  const char* v = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(m, media), key);
  return v ? v : "(none)";
}

const std::string kHead = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";

// Builds one media section. A null ufrag leaves out both credential lines, and pwd is then not
// read. Text appended after a section belongs to that section, which is how the tests add sctpmap
// and sctp-port lines.
std::string section(const char* kind, const char* mid, const char* ufrag, const char* pwd,
                    const char* proto = "UDP/TLS/RTP/SAVPF", const char* format = "96") {
  std::string s = std::string("m=") + kind + " 9 " + proto + " " + format + "\r\nc=IN IP4 0.0.0.0\r\na=mid:" + mid + "\r\n";
  if (ufrag) s += std::string("a=ice-ufrag:") + ufrag + "\r\na=ice-pwd:" + pwd + "\r\n";
  return s;
}

// Owns the parsed message and frees it at the end of the scope, also when an ASSERT leaves the
// test early. The rewrites change this message in place.
struct Parsed {
  explicit Parsed(const std::string& sdp) : message(parseSdpMessage(sdp)) {}
  ~Parsed() { gst_sdp_message_free(message); }
  GstSDPMessage* message;
};

TEST(OfferRewrite, SectionsOfTheBundleTakeTheTaggedSectionsCredentials) {
  Parsed p(kHead + "a=group:BUNDLE v a d\r\n" + section("video", "v", "uf0", "pw0pw0pw0pw0pw0pw0pw0pw0") +
           section("audio", "a", "uf1", "pw1pw1pw1pw1pw1pw1pw1pw1") +
           section("application", "d", nullptr, nullptr, "UDP/DTLS/SCTP", "webrtc-datachannel") +
           // Outside the group: its own transport, left alone.
           section("audio", "x", "uf3", "pw3pw3pw3pw3pw3pw3pw3pw3"));
  // Section "v" is named first in the group, so its credentials win. Index 1 has its own replaced,
  // index 2 had none and gets them, and index 3 is not in the group. That makes two changed
  // sections, hence two notes.
  auto rewrite = normaliseOffer(p.message);
  for (guint m : {0u, 1u, 2u}) {
    EXPECT_EQ(attr(p.message, m, "ice-ufrag"), "uf0") << m;
    EXPECT_EQ(attr(p.message, m, "ice-pwd"), "pw0pw0pw0pw0pw0pw0pw0pw0") << m;
  }
  EXPECT_EQ(attr(p.message, 3, "ice-ufrag"), "uf3");
  EXPECT_EQ(rewrite.notes.size(), 2u);
  EXPECT_EQ(text(p.message).find("a=ice-ufrag:uf1"), std::string::npos) << "replaced, not added beside";
}

TEST(OfferRewrite, TheTaggedSectionIsTheFirstMidOfTheGroupAndSessionCredentialsCount) {
  // The group names "a" first; the tagged section's credentials are the
  // session's, since it has none of its own.
  Parsed p(kHead + "a=group:BUNDLE a v\r\na=ice-ufrag:sess\r\na=ice-pwd:sesspwdsesspwdsesspwd00\r\n" +
           section("video", "v", "own", "ownpwdownpwdownpwdownpw") + section("audio", "a", nullptr, nullptr));
  normaliseOffer(p.message);
  // The video section comes first in the offer and has credentials of its own, yet loses them: the
  // order in the group decides, not the order of the sections.
  EXPECT_EQ(attr(p.message, 0, "ice-ufrag"), "sess");
  EXPECT_EQ(attr(p.message, 1, "ice-ufrag"), "sess") << "webrtcbin reads each section's own attributes";
}

TEST(OfferRewrite, OffersThatAgreeOrHaveNoBundleAreLeftAlone) {
  for (const std::string& group : {std::string("a=group:BUNDLE v a\r\n"), std::string()}) {
    // Without a group the sections are given different ufrags, as separate transports may have.
    // With one they already agree, so neither case needs a rewrite.
    const char* second = group.empty() ? "uf1" : "uf0";
    std::string sdp = kHead + group + section("video", "v", "uf0", "pw0pw0pw0pw0pw0pw0pw0pw0") +
                      section("audio", "a", second, "pw0pw0pw0pw0pw0pw0pw0pw0");
    Parsed p(sdp);
    // Taken from the parsed message, not from the input string, so that a difference in how
    // GStreamer writes SDP is not mistaken for a rewrite.
    std::string before = text(p.message);
    auto rewrite = normaliseOffer(p.message);
    EXPECT_TRUE(rewrite.notes.empty()) << group;
    EXPECT_EQ(text(p.message), before) << group;
  }
}

TEST(OfferRewrite, TheOlderDataChannelLineIsReadCurrentAndAnsweredInItsOwnForm) {
  Parsed offer(kHead + section("application", "d", "uf", "pwpwpwpwpwpwpwpwpwpwpwpw", "DTLS/SCTP", "5000") +
               "a=sctpmap:5000 webrtc-datachannel 256\r\n");
  auto rewrite = normaliseOffer(offer.message);
  // The record is keyed by the section's index. This must stop the test on failure, because the []
  // below would otherwise insert an empty entry.
  ASSERT_EQ(rewrite.legacy.count(0), 1u);
  EXPECT_EQ(rewrite.legacy[0].streams, "256");
  const GstSDPMedia* m = gst_sdp_message_get_media(offer.message, 0);
  EXPECT_STREQ(gst_sdp_media_get_proto(m), "UDP/DTLS/SCTP");
  EXPECT_STREQ(gst_sdp_media_get_format(m, 0), "webrtc-datachannel");
  // In the older form the port stands as the format of the m= line and is described by sctpmap. It
  // moves to sctp-port, and the sctpmap line goes.
  EXPECT_EQ(attr(offer.message, 0, "sctp-port"), "5000");
  EXPECT_EQ(attr(offer.message, 0, "sctpmap"), "(none)");

  // webrtcbin's answer, in the current form, goes back in the older one.
  Parsed answer(kHead + section("application", "d", "au", "apapapapapapapapapapapap", "UDP/DTLS/SCTP",
                                "webrtc-datachannel") +
                "a=sctp-port:5000\r\n");
  // The record made from the offer is applied to the answer. The answer does not mention 256
  // streams, so that number in the written sctpmap can come only from the record.
  legacyDataChannels(answer.message, rewrite.legacy);
  std::string written = text(answer.message);
  EXPECT_NE(written.find("m=application 9 DTLS/SCTP 5000\r\n"), std::string::npos) << written;
  EXPECT_NE(written.find("a=sctpmap:5000 webrtc-datachannel 256\r\n"), std::string::npos) << written;
  EXPECT_EQ(written.find("sctp-port"), std::string::npos) << written;

  // Handed back as the local description, it is read current again.
  EXPECT_EQ(modernDataChannels(answer.message), 1);
  EXPECT_EQ(attr(answer.message, 0, "sctp-port"), "5000");
  EXPECT_EQ(modernDataChannels(answer.message), 0) << "the current form is left alone";
}

}  // namespace
