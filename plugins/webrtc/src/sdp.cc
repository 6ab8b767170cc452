/*
 * Turns SDP text into a checked GstSDPMessage, describes its media sections, and rewrites messages
 * in place so that older data-channel sections and mismatched bundle credentials take the form
 * webrtcbin works with. normaliseOffer records, by section index, which data-channel sections it
 * converted; legacyDataChannels takes such a map to put an answer back into the older form.
 * modernDataChannels does the same conversion but only counts. Nothing is kept between calls: all
 * state is in the message passed in and the values returned.
 */
#include "sdp.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <sstream>

#include "webrtc/types.h"

namespace webrtc {
namespace {

// GStreamer's getters return null for an absent field, and building a std::string from null is
// undefined; here absent and empty become the same.
std::string str(const char* s) { return s ? s : ""; }

// Splits "a b" attribute values (msid) at the first blank.
std::pair<std::string, std::string> splitPair(const std::string& value) {
  // "s1 t1" gives {"s1", "t1"}, and "s1" alone gives {"s1", ""}, which leaves the caller to find a
  // track id.
  auto blank = value.find(' ');
  if (blank == std::string::npos) return {value, ""};
  return {value.substr(0, blank), value.substr(blank + 1)};
}

}  // namespace

// The caller owns the returned message and releases it with gst_sdp_message_free. Checks that fail
// once it is allocated free it before throwing WebRtcError.
GstSDPMessage* parseSdpMessage(const std::string& text) {
  // The GStreamer parser accepts anything and fills in what it recognises,
  // so structure that webrtcbin would silently take as empty is checked here.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) throw WebRtcError("SDP is empty");
  // rfind from position 0 can match only at the very start, so even a blank line before v= is
  // refused.
  if (text.rfind("v=", 0) != 0) throw WebRtcError("SDP does not start with a version line (v=)");
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()),
                                   message) != GST_SDP_OK) {
    gst_sdp_message_free(message);
    throw WebRtcError("SDP cannot be parsed");
  }
  // Always throws, so code after a failed check never runs and may use the pointers just tested.
  // The reason is a string of its own, which freeing the message does not touch.
  auto fail = [&](const std::string& why) {
    gst_sdp_message_free(message);
    throw WebRtcError("SDP " + why);
  };
  if (str(gst_sdp_message_get_version(message)) != "0") fail("has an unsupported version");
  const GstSDPOrigin* origin = gst_sdp_message_get_origin(message);
  if (!origin || !origin->sess_id || !origin->addr) fail("has no valid origin line (o=)");
  if (!gst_sdp_message_get_session_name(message)) fail("has no session name line (s=)");
  for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(message, i);
    // The parser leaves empty fields rather than failing on a short m= line.
    bool complete = media->media && *media->media && media->proto && *media->proto && gst_sdp_media_formats_len(media) > 0;
    // A counted format can still be an empty string, so each is looked at until the first empty
    // one clears the flag.
    for (guint f = 0; complete && f < gst_sdp_media_formats_len(media); ++f)
      complete = *gst_sdp_media_get_format(media, f) != '\0';
    if (!complete)
      fail("media section " + std::to_string(i) + " is incomplete (m=<media> <port> <proto> <formats>)");
  }
  return message;
}

// Gives one entry per section in message order, rejected ones included, so an entry's position
// equals its m-line index.
std::vector<RemoteMedia> describeMedia(const GstSDPMessage* message) {
  std::vector<RemoteMedia> out;
  for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(message, i);
    RemoteMedia m;
    m.index = i;
    m.kind = str(media->media);
    m.mid = str(gst_sdp_media_get_attribute_val(media, "mid"));
    // In SDP a section without a direction line is sendrecv, so it counts as sending until
    // recvonly or inactive is found.
    bool sends = true;
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
      if (!std::strcmp(attr->key, "recvonly") || !std::strcmp(attr->key, "inactive")) sends = false;
    }
    // Port 0 rejects the section, unless it only rides on the bundle.
    bool rejected = gst_sdp_media_get_port(media) == 0 && !gst_sdp_media_get_attribute_val(media, "bundle-only");
    m.remoteSends = sends && !rejected;
    if (const char* msid = gst_sdp_media_get_attribute_val(media, "msid")) {
      auto [stream, track] = splitPair(msid);
      m.streamId = stream;
      m.trackId = track;
    } else {
      // Older offerers carry the msid on their a=ssrc lines.
      for (guint a = 0; a < gst_sdp_media_attributes_len(media) && m.streamId.empty(); ++a) {
        const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
        if (std::strcmp(attr->key, "ssrc") || !attr->value) continue;
        std::string value = attr->value;
        // For "1234 msid:s1 t1" the match is at 4; skipping the 6 characters of " msid:" leaves
        // "s1 t1" to split.
        auto pos = value.find(" msid:");
        if (pos == std::string::npos) continue;
        auto [stream, track] = splitPair(value.substr(pos + 6));
        m.streamId = stream;
        m.trackId = track;
      }
    }
    // "-" is how msid says that a track belongs to no stream. Such tracks, and those with no msid
    // at all, share one stream id.
    if (m.streamId.empty() || m.streamId == "-") m.streamId = "default";
    // The mid is preferred; without one, a video section at index 1 becomes "video1", the index
    // keeping two sections of one kind apart.
    if (m.trackId.empty()) m.trackId = m.mid.empty() ? m.kind + std::to_string(i) : m.mid;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace webrtc

namespace webrtc {
namespace {

// The getter hands out a const pointer into the message itself, so edits through the cast change
// the message in place.
GstSDPMedia* mediaAt(GstSDPMessage* message, guint i) {
  return const_cast<GstSDPMedia*>(gst_sdp_message_get_media(message, i));
}

// Replaces every attribute of that key with one of that value.
void setAttribute(GstSDPMedia* media, const char* key, const std::string& value) {
  // Goes from the last attribute to the first because a removal shifts the later ones down; going
  // forward would skip the one after each match.
  for (guint a = gst_sdp_media_attributes_len(media); a-- > 0;)
    if (!std::strcmp(gst_sdp_media_get_attribute(media, a)->key, key)) gst_sdp_media_remove_attribute(media, a);
  gst_sdp_media_add_attribute(media, key, value.c_str());
}

void removeAttribute(GstSDPMedia* media, const char* key) {
  for (guint a = gst_sdp_media_attributes_len(media); a-- > 0;)
    if (!std::strcmp(gst_sdp_media_get_attribute(media, a)->key, key)) gst_sdp_media_remove_attribute(media, a);
}

void setOnlyFormat(GstSDPMedia* media, const std::string& format) {
  while (gst_sdp_media_formats_len(media) > 0) gst_sdp_media_remove_format(media, 0);
  gst_sdp_media_add_format(media, format.c_str());
}

// Empty is not a number, so an absent attribute passed through str fails this test too.
bool allDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The section's older data-channel form, if it is written so.
std::optional<LegacySctp> legacyForm(const GstSDPMedia* media) {
  if (str(media->media) != "application" || gst_sdp_media_formats_len(media) != 1) return std::nullopt;
  std::string proto = str(media->proto);
  std::string format = str(gst_sdp_media_get_format(media, 0));
  // The current form may also use UDP/DTLS/SCTP, but its format is the word webrtc-datachannel; a
  // numeric format, the SCTP port, marks the older one.
  if ((proto != "DTLS/SCTP" && proto != "UDP/DTLS/SCTP") || !allDigits(format)) return std::nullopt;
  for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
    const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
    if (std::strcmp(attr->key, "sctpmap") || !attr->value) continue;
    std::istringstream in(attr->value);
    std::string port, protocol, streams;
    in >> port >> protocol >> streams;
    // The sctpmap must describe the port of the m= line. With format 5000, "5000
    // webrtc-datachannel 1024" matches and yields port "5000" and streams "1024".
    if (port != format || protocol != "webrtc-datachannel") continue;
    LegacySctp legacy;
    legacy.port = port;
    // The stream count may be missing from the line; then the default of LegacySctp stays.
    if (allDigits(streams)) legacy.streams = streams;
    return legacy;
  }
  return std::nullopt;
}

void makeModern(GstSDPMedia* media, const LegacySctp& legacy) {
  gst_sdp_media_set_proto(media, "UDP/DTLS/SCTP");
  setOnlyFormat(media, "webrtc-datachannel");
  removeAttribute(media, "sctpmap");
  // An sctp-port already in the section wins over the one from the sctpmap.
  if (!gst_sdp_media_get_attribute_val(media, "sctp-port")) gst_sdp_media_add_attribute(media, "sctp-port", legacy.port.c_str());
}

// The credentials a section's transport uses: its own, else the session's.
const char* credential(const GstSDPMessage* message, const GstSDPMedia* media, const char* key) {
  // The result points into the message and is null if neither level has the key, so callers copy
  // it through str before editing attributes.
  if (const char* v = gst_sdp_media_get_attribute_val(media, key)) return v;
  return gst_sdp_message_get_attribute_val(message, key);
}

}  // namespace

// Edits the offer in two passes: data-channel sections first, then the ICE credentials of the
// bundle. The early returns end only the second pass, so conversions already recorded still reach
// the caller.
OfferRewrite normaliseOffer(GstSDPMessage* offer) {
  OfferRewrite out;
  for (guint i = 0; i < gst_sdp_message_medias_len(offer); ++i) {
    GstSDPMedia* media = mediaAt(offer, i);
    if (auto legacy = legacyForm(media)) {
      makeModern(media, *legacy);
      out.legacy[i] = *legacy;
      out.notes.push_back("media " + std::to_string(i) + ": the older data-channel form (sctpmap " + legacy->port +
                          ") read as the current one");
    }
  }

  std::vector<std::string> mids;
  // Stops at the first BUNDLE group that lists a mid; "BUNDLE 0 1" gives "0" and "1". Groups of
  // other semantics are passed over.
  for (guint a = 0; a < gst_sdp_message_attributes_len(offer) && mids.empty(); ++a) {
    const GstSDPAttribute* attr = gst_sdp_message_get_attribute(offer, a);
    if (std::strcmp(attr->key, "group") || !attr->value) continue;
    std::istringstream in(attr->value);
    std::string semantics, mid;
    in >> semantics;
    if (semantics != "BUNDLE") continue;
    while (in >> mid) mids.push_back(mid);
  }
  if (mids.empty()) return out;
  auto midOf = [&](guint i) { return str(gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(offer, i), "mid")); };
  // The tagged section is the one whose mid comes first in the group, which need not be the first
  // section of the message.
  const GstSDPMedia* tagged = nullptr;
  for (guint i = 0; i < gst_sdp_message_medias_len(offer) && !tagged; ++i)
    if (midOf(i) == mids.front()) tagged = gst_sdp_message_get_media(offer, i);
  if (!tagged) return out;
  // Copied now because the loop below may replace the very attributes these values were read from.
  std::string ufrag = str(credential(offer, tagged, "ice-ufrag"));
  std::string pwd = str(credential(offer, tagged, "ice-pwd"));
  if (ufrag.empty() || pwd.empty()) return out;
  for (guint i = 0; i < gst_sdp_message_medias_len(offer); ++i) {
    GstSDPMedia* media = mediaAt(offer, i);
    std::string mid = midOf(i);
    // A section outside the group has a transport of its own and keeps its credentials.
    if (mid.empty() || std::find(mids.begin(), mids.end(), mid) == mids.end()) continue;
    // webrtcbin compares the sections' own attributes: a section that
    // leaves them to the session level must carry them too.
    const char* ownUfrag = gst_sdp_media_get_attribute_val(media, "ice-ufrag");
    const char* ownPwd = gst_sdp_media_get_attribute_val(media, "ice-pwd");
    // Only the section's own lines count here, so even the tagged section is rewritten when it
    // inherits from the session level. A section that already matches gets no note.
    if (ownUfrag && ownPwd && ufrag == ownUfrag && pwd == ownPwd) continue;
    setAttribute(media, "ice-ufrag", ufrag);
    setAttribute(media, "ice-pwd", pwd);
    out.notes.push_back("media " + std::to_string(i) + " (mid " + mid + "): the ICE credentials of the bundle's " +
                        "tagged section " + mids.front() + (media == tagged ? ", written in it" : " in place of its own"));
  }
  return out;
}

// Returns how many sections were converted. A second run returns 0, since a converted section's
// format is no longer numeric.
int modernDataChannels(GstSDPMessage* message) {
  int changed = 0;
  for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
    GstSDPMedia* media = mediaAt(message, i);
    if (auto legacy = legacyForm(media)) {
      makeModern(media, *legacy);
      ++changed;
    }
  }
  return changed;
}

// Undoes makeModern on an answer, for the sections recorded by index, and so relies on the answer
// keeping the offer's section order. Port 5000 with streams "1024" becomes format 5000 and
// "sctpmap:5000 webrtc-datachannel 1024".
void legacyDataChannels(GstSDPMessage* answer, const std::map<unsigned, LegacySctp>& legacy) {
  for (const auto& [index, form] : legacy) {
    if (index >= gst_sdp_message_medias_len(answer)) continue;
    GstSDPMedia* media = mediaAt(answer, index);
    if (str(media->media) != "application" || gst_sdp_media_formats_len(media) != 1 ||
        str(gst_sdp_media_get_format(media, 0)) != "webrtc-datachannel")
      continue;
    // The answer's own port goes first, the offer's being only the fallback. It has to be read
    // before sctp-port is removed below.
    std::string port = str(gst_sdp_media_get_attribute_val(media, "sctp-port"));
    if (!allDigits(port)) port = form.port;
    gst_sdp_media_set_proto(media, "DTLS/SCTP");
    setOnlyFormat(media, port);
    removeAttribute(media, "sctp-port");
    gst_sdp_media_add_attribute(media, "sctpmap", (port + " webrtc-datachannel " + form.streams).c_str());
  }
}

}  // namespace webrtc
