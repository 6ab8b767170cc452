/*
 * Turns the structure webrtcbin answers with into a list of reports, then corrects them from what
 * the receiving side knows. convertStats first copies each nested structure into JSON, then
 * collects the ids that candidate pairs and transports refer to, then mends the reports by type,
 * and last fills or adds codec reports. The passes run in that order because a report may refer to
 * one that stands later in the list. Inbound streams are matched by SSRC, codecs by an id built
 * from the pad name. narrowToSsrcs works separately, on a finished report.
 */
#include "stats.h"

#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <map>
#include <set>

namespace webrtc {
namespace {

nlohmann::json structureToJson(const GstStructure* s);

// Answers false, leaving out unset, for a type it has no JSON form for, a null inner structure or
// an enum value without a name. The caller then drops the field.
bool valueToJson(const GValue* v, nlohmann::json& out) {
  GType t = G_VALUE_TYPE(v);
  if (t == G_TYPE_BOOLEAN) out = static_cast<bool>(g_value_get_boolean(v));
  else if (t == G_TYPE_INT) out = g_value_get_int(v);
  else if (t == G_TYPE_UINT) out = g_value_get_uint(v);
  else if (t == G_TYPE_INT64) out = g_value_get_int64(v);
  else if (t == G_TYPE_UINT64) out = g_value_get_uint64(v);
  else if (t == G_TYPE_LONG) out = g_value_get_long(v);
  else if (t == G_TYPE_ULONG) out = g_value_get_ulong(v);
  else if (t == G_TYPE_DOUBLE) out = g_value_get_double(v);
  else if (t == G_TYPE_FLOAT) out = g_value_get_float(v);
  else if (t == G_TYPE_STRING) out = g_value_get_string(v) ? g_value_get_string(v) : "";
  else if (t == GST_TYPE_STRUCTURE) {
    const GstStructure* inner = gst_value_get_structure(v);
    if (!inner) return false;
    out = structureToJson(inner);
  } else if (G_TYPE_IS_ENUM(t)) {
    // Enums become their nick, which is what lets convertStats compare the type field with strings
    // such as "inbound-rtp". The nick is copied into the JSON before the class reference is given
    // back.
    GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(t));
    GEnumValue* ev = g_enum_get_value(klass, g_value_get_enum(v));
    bool ok = ev != nullptr;
    if (ok) out = ev->value_nick;
    g_type_class_unref(klass);
    return ok;
  } else {
    return false;
  }
  return true;
}

nlohmann::json structureToJson(const GstStructure* s) {
  nlohmann::json obj = nlohmann::json::object();
  gint n = gst_structure_n_fields(s);
  for (gint i = 0; i < n; ++i) {
    const gchar* name = gst_structure_nth_field_name(s, i);
    nlohmann::json value;
    if (valueToJson(gst_structure_get_value(s, name), value)) obj[camelCase(name)] = std::move(value);
  }
  return obj;
}

// The first match wins. The pointer leads into the caller's vector, so it holds only while that
// vector is unchanged.
const InboundStreamInfo* findBySsrc(const std::vector<InboundStreamInfo>& inbound, uint64_t ssrc) {
  for (const auto& i : inbound)
    if (i.ssrc == ssrc) return &i;
  return nullptr;
}

// Pad "src_0" gives "codec-stats-src_0". The inbound report's codecId and the search for the codec
// report both use this, so the two stay linked.
std::string codecIdOf(const InboundStreamInfo& info) { return "codec-stats-" + info.padName; }

void fillCodec(RtcStats& codec, const InboundStreamInfo& info) {
  codec.values["mimeType"] = info.kind + "/" + info.encodingName;
  // Payload type 0 is a valid RTP number, so unknown is -1 here, while a clock rate or channel
  // count of 0 means unknown and is left out.
  if (info.payloadType >= 0) codec.values["payloadType"] = info.payloadType;
  if (info.clockRate > 0) codec.values["clockRate"] = info.clockRate;
  if (info.channels > 0) codec.values["channels"] = info.channels;
}

}  // namespace

std::string camelCase(const std::string& kebab) {
  std::string out;
  out.reserve(kebab.size());
  bool upper = false;
  for (char c : kebab) {
    if (c == '-' || c == '_') {
      // A separator at the start raises nothing: "-foo" gives "foo", while "local-candidate-id"
      // gives "localCandidateId". Several separators in a row count as one.
      upper = !out.empty();
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

RtcStatsReport convertStats(const GstStructure* reply, const std::vector<InboundStreamInfo>& inbound) {
  RtcStatsReport report;
  if (!reply) return report;
  gint n = gst_structure_n_fields(reply);
  for (gint i = 0; i < n; ++i) {
    const GValue* v = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
    // Fields that are not structures are no reports and are passed over.
    if (G_VALUE_TYPE(v) != GST_TYPE_STRUCTURE) continue;
    const GstStructure* s = gst_value_get_structure(v);
    RtcStats stats;
    stats.values = structureToJson(s);
    auto& values = stats.values;
    if (values.contains("type") && values["type"].is_string()) stats.type = values["type"].get<std::string>();
    if (values.contains("id") && values["id"].is_string()) stats.id = values["id"].get<std::string>();
    if (values.contains("timestamp") && values["timestamp"].is_number()) stats.timestamp = values["timestamp"].get<double>();
    // These three now live in members of their own, so they are taken out of the values to appear
    // once.
    values.erase("type");
    values.erase("id");
    values.erase("timestamp");
    if (stats.id.empty()) stats.id = gst_structure_nth_field_name(reply, i);
    report.stats.push_back(std::move(stats));
  }

  // Ids are gathered over the whole list before any report is changed, since a candidate may come
  // before the pair that names it.
  std::set<std::string> localIds, remoteIds, selectedPairs;
  for (const auto& s : report.stats) {
    if (s.type == "candidate-pair") {
      if (auto it = s.values.find("localCandidateId"); it != s.values.end() && it->is_string()) localIds.insert(it->get<std::string>());
      if (auto it = s.values.find("remoteCandidateId"); it != s.values.end() && it->is_string()) remoteIds.insert(it->get<std::string>());
    } else if (s.type == "transport") {
      if (auto it = s.values.find("selectedCandidatePairId"); it != s.values.end() && it->is_string())
        selectedPairs.insert(it->get<std::string>());
    }
  }

  std::set<std::string> codecIdsFilled;
  for (auto& s : report.stats) {
    if (s.type == "local-candidate" || s.type == "remote-candidate") {
      // The pairs decide the type whatever the report said. A candidate that no pair names keeps
      // the type it came with.
      if (localIds.count(s.id)) s.type = "local-candidate";
      else if (remoteIds.count(s.id)) s.type = "remote-candidate";
    } else if (s.type == "candidate-pair" && selectedPairs.count(s.id)) {
      s.values["state"] = "succeeded";
      s.values["nominated"] = true;
    } else if (s.type == "inbound-rtp") {
      auto ssrc = s.values.find("ssrc");
      // An unsigned GValue becomes an unsigned JSON number, so a missing SSRC or one of another
      // type leaves the report as it came.
      if (ssrc == s.values.end() || !ssrc->is_number_unsigned()) continue;
      const InboundStreamInfo* info = findBySsrc(inbound, ssrc->get<uint64_t>());
      if (!info) continue;
      s.values["kind"] = info->kind;
      s.values["codecId"] = codecIdOf(*info);
      codecIdsFilled.insert(codecIdOf(*info));
      if (!info->trackId.empty()) s.values["trackIdentifier"] = info->trackId;
      // Without a count at the sink the frame fields stay absent, so that "not known" does not
      // read as zero frames.
      if (info->kind == "video" && info->counted) {
        s.values["framesDecoded"] = info->framesDecoded;
        s.values["framesPerSecond"] = info->framesPerSecond;
        if (info->frameWidth > 0) {
          s.values["frameWidth"] = info->frameWidth;
          s.values["frameHeight"] = info->frameHeight;
        }
        if (!info->decoderImplementation.empty()) s.values["decoderImplementation"] = info->decoderImplementation;
      }
    }
  }

  // Codec reports, filled where webrtcbin left them empty, made where it
  // has none.
  for (const auto& info : inbound) {
    std::string id = codecIdOf(info);
    // Only codecs that an inbound report was just pointed at are filled or made.
    if (!codecIdsFilled.count(id)) continue;
    RtcStats* codec = nullptr;
    for (auto& s : report.stats)
      if (s.id == id) codec = &s;
    if (!codec) {
      RtcStats made;
      made.id = id;
      made.type = "codec";
      made.timestamp = report.stats.empty() ? 0 : report.stats.front().timestamp;
      report.stats.push_back(std::move(made));
      // Taken after push_back, which may move the whole vector and leave earlier pointers
      // dangling.
      codec = &report.stats.back();
    }
    fillCodec(*codec, info);
  }
  return report;
}

void narrowToSsrcs(RtcStatsReport& report, const std::vector<uint32_t>& ssrcs) {
  // Only these two types are tested; other reports stay. One of these without a usable SSRC is
  // removed, and an empty list of SSRCs removes them all.
  std::erase_if(report.stats, [&](const RtcStats& s) {
    if (s.type != "inbound-rtp" && s.type != "remote-outbound-rtp") return false;
    auto it = s.values.find("ssrc");
    if (it == s.values.end() || !it->is_number_unsigned()) return true;
    return std::find(ssrcs.begin(), ssrcs.end(), it->get<uint64_t>()) == ssrcs.end();
  });
}

}  // namespace webrtc
