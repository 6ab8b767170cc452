#include "sdp.h"

#include <cstring>
#include <sstream>

#include "webrtc/types.h"

namespace webrtc {
namespace {

std::string str(const char* s) { return s ? s : ""; }

// Splits "a b" attribute values (msid) at the first blank.
std::pair<std::string, std::string> splitPair(const std::string& value) {
  auto blank = value.find(' ');
  if (blank == std::string::npos) return {value, ""};
  return {value.substr(0, blank), value.substr(blank + 1)};
}

}  // namespace

GstSDPMessage* parseSdpMessage(const std::string& text) {
  // The GStreamer parser accepts anything and fills in what it recognises,
  // so structure that webrtcbin would silently take as empty is checked here.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) throw WebRtcError("SDP is empty");
  if (text.rfind("v=", 0) != 0) throw WebRtcError("SDP does not start with a version line (v=)");
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()),
                                   message) != GST_SDP_OK) {
    gst_sdp_message_free(message);
    throw WebRtcError("SDP cannot be parsed");
  }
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
    for (guint f = 0; complete && f < gst_sdp_media_formats_len(media); ++f)
      complete = *gst_sdp_media_get_format(media, f) != '\0';
    if (!complete)
      fail("media section " + std::to_string(i) + " is incomplete (m=<media> <port> <proto> <formats>)");
  }
  return message;
}

std::vector<RemoteMedia> describeMedia(const GstSDPMessage* message) {
  std::vector<RemoteMedia> out;
  for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(message, i);
    RemoteMedia m;
    m.index = i;
    m.kind = str(media->media);
    m.mid = str(gst_sdp_media_get_attribute_val(media, "mid"));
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
        auto pos = value.find(" msid:");
        if (pos == std::string::npos) continue;
        auto [stream, track] = splitPair(value.substr(pos + 6));
        m.streamId = stream;
        m.trackId = track;
      }
    }
    if (m.streamId.empty() || m.streamId == "-") m.streamId = "default";
    if (m.trackId.empty()) m.trackId = m.mid.empty() ? m.kind + std::to_string(i) : m.mid;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace webrtc
