/*
 * Turns JSON into a checked Settings value and a Settings value back into JSON for display.
 * applySettings walks an object's keys, hands nested members to applyVideo, accountsOf and
 * applyOfferShape, and passes plain values to small readers that check type and range. The dotted
 * name grows on the way down, as in scenario.streaming.video.fps, so that a 400 names the exact
 * member. The readers rely on fail throwing: the line after a failed check uses the value as if it
 * had passed.
 */
#include "devserver/streaming/settings.h"

#include <gst/gst.h>

#include <cstdio>
#include <set>

namespace devserver::streaming {
namespace {

// Asks GStreamer which patterns exist: it makes a throwaway videotestsrc and looks the nick up in
// the enum behind its "pattern" property. If the element cannot be made, no nick is accepted.
bool knownPattern(const std::string& nick) {
  // The scenario is read before the streaming server starts GStreamer.
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  GstElement* source = gst_element_factory_make("videotestsrc", nullptr);
  if (!source) return false;
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(source), "pattern");
  bool known = spec && G_IS_PARAM_SPEC_ENUM(spec) &&
               g_enum_get_value_by_nick(G_PARAM_SPEC_ENUM(spec)->enum_class, nick.c_str()) != nullptr;
  gst_object_unref(source);
  return known;
}

// Both bounds are inclusive. The comparison is done in 64 bits and the value narrowed afterwards,
// so 4294967297 is refused instead of turning into 1. A value written as 30.0 is a float to the
// JSON library and is refused too.
int intIn(const Json& v, const std::string& name, int lo, int hi) {
  if (!v.is_number_integer()) fail(400, name + " must be an integer");
  int64_t n = v.get<int64_t>();
  if (n < lo || n > hi) fail(400, name + " must be " + std::to_string(lo) + " to " + std::to_string(hi));
  return static_cast<int>(n);
}

bool boolOf(const Json& v, const std::string& name) {
  if (!v.is_boolean()) fail(400, name + " must be true or false");
  return v.get<bool>();
}

std::string textOf(const Json& v, const std::string& name) {
  if (!v.is_string()) fail(400, name + " must be a string");
  return v.get<std::string>();
}

// Whole numbers and fractions both pass, 0 and 100 included.
double percentOf(const Json& v, const std::string& name) {
  if (!v.is_number()) fail(400, name + " must be a number");
  double d = v.get<double>();
  if (d < 0 || d > 100) fail(400, name + " must be 0 to 100");
  return d;
}

// Writes into `video` as it goes, so a throw at the third member leaves the first two changed. The
// caller must therefore pass a copy it can discard, as applySettings does. Members that are not
// given keep their value.
void applyVideo(VideoSettings& video, const Json& object, const std::string& where) {
  if (!object.is_object()) fail(400, where + " must be an object");
  for (const auto& [key, v] : object.items()) {
    const std::string name = where + "." + key;
    if (key == "pattern") {
      std::string p = textOf(v, name);
      if (!knownPattern(p)) fail(400, name + " is not a videotestsrc pattern: " + p);
      video.pattern = p;
    } else if (key == "color") {
      video.argb = parseColor(textOf(v, name), name);
    } else if (key == "width") {
      video.width = intIn(v, name, 16, 3840);
    } else if (key == "height") {
      video.height = intIn(v, name, 16, 2160);
    } else if (key == "fps") {
      video.fps = intIn(v, name, 1, 120);
    } else if (key == "stamp") {
      if (!v.is_boolean()) fail(400, name + " must be true or false");
      video.stamp = v.get<bool>();
    } else {
      fail(400, where + " has an unknown member \"" + key + "\"");
    }
  }
}

// Builds a new list that replaces the old one as a whole: an account missing from the request is
// gone, and an empty array leaves no accounts.
std::vector<Account> accountsOf(const Json& v, const std::string& name) {
  if (!v.is_array()) fail(400, name + " must be an array");
  std::vector<Account> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < v.size(); ++i) {
    const std::string item = name + "[" + std::to_string(i) + "]";
    const Json& a = v[i];
    if (!a.is_object()) fail(400, item + " must be an object");
    Account account;
    for (const auto& [key, value] : a.items()) {
      if (key == "username")
        account.username = textOf(value, item + ".username");
      else if (key == "password")
        account.password = textOf(value, item + ".password");
      else
        fail(400, item + " has an unknown member \"" + key + "\"");
    }
    // Also catches an entry with no "username" member, since the field starts out empty.
    if (account.username.empty()) fail(400, item + ".username must not be empty");
    // insert reports false for a name already in the set, so of two equal names the later one is
    // refused, under its own index.
    if (!seen.insert(account.username).second) fail(400, item + ".username repeats \"" + account.username + "\"");
    out.push_back(std::move(account));
  }
  return out;
}

}  // namespace

// Shifts in four bits a digit. "#00ff00" gives 0x0000ff00 and, having no alpha digits, is made
// opaque: 0xff00ff00. "#8000ff00" keeps its own alpha. Eight digits fill the 32 bits exactly, so
// nothing is shifted out.
uint32_t parseColor(const std::string& text, const std::string& name) {
  auto bad = [&]() { fail(400, name + " must be \"#rrggbb\" or \"#aarrggbb\""); };
  if ((text.size() != 7 && text.size() != 9) || text[0] != '#') bad();
  uint32_t value = 0;
  for (size_t i = 1; i < text.size(); ++i) {
    int d = g_ascii_xdigit_value(text[i]);
    if (d < 0) bad();
    value = (value << 4) | static_cast<uint32_t>(d);
  }
  return text.size() == 7 ? 0xff000000u | value : value;
}

// Writes eight digits, leading zeros and alpha included, so parseColor reads the same value back:
// 0xff00ff00 becomes "#ff00ff00".
std::string colorText(uint32_t argb) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%08x", argb);
  return buf;
}

static void applyOfferShape(OfferShape& shape, const Json& v, const std::string& where) {
  if (!v.is_object()) fail(400, where + " must be an object");
  // Maps a pair of words to a flag, the first word being false and the second true. describe holds
  // the same pairs and must be kept in step.
  auto choice = [&](const Json& value, const std::string& name, const char* no, const char* yes) {
    std::string text = textOf(value, name);
    if (text != no && text != yes) fail(400, name + " must be \"" + no + "\" or \"" + yes + "\"");
    return text == yes;
  };
  for (const auto& [key, value] : v.items()) {
    const std::string name = where + "." + key;
    if (key == "iceCredentials")
      shape.perSectionIce = choice(value, name, "shared", "per-section");
    else if (key == "dataChannelLine")
      shape.legacyDataChannel = choice(value, name, "current", "legacy");
    else if (key == "tcpCandidates")
      shape.tcpCandidates = boolOf(value, name);
    else if (key == "candidates")
      shape.candidatesAfterOffer = choice(value, name, "trickle", "after-offer");
    else
      fail(400, where + " has an unknown member \"" + key + "\"");
  }
}

// Merges: members that are not given keep their present value, also inside "video" and
// "offerShape". An unknown key is refused, so a misspelt setting does not pass unnoticed.
void applySettings(Settings& settings, const Json& object, const std::string& where) {
  if (!object.is_object()) fail(400, where + " must be an object");
  // Checked on a copy so that a refused change leaves nothing half applied.
  Settings s = settings;
  for (const auto& [key, v] : object.items()) {
    const std::string name = where + "." + key;
    if (key == "accounts")
      s.accounts = accountsOf(v, name);
    else if (key == "video")
      applyVideo(s.video, v, name);
    else if (key == "audio")
      s.audio = boolOf(v, name);
    else if (key == "dataChannelLabel")
      s.dataChannelLabel = textOf(v, name);
    else if (key == "cursorOnOpen")
      s.cursorOnOpen = boolOf(v, name);
    else if (key == "answerGetInfo")
      s.answerGetInfo = boolOf(v, name);
    else if (key == "cpuUsage")
      s.cpuUsage = percentOf(v, name);
    else if (key == "memoryUsage")
      s.memoryUsage = percentOf(v, name);
    else if (key == "maxSessions")
      s.maxSessions = intIn(v, name, 1, 16);
    else if (key == "offerShape")
      applyOfferShape(s.offerShape, v, name);
    else
      fail(400, where + " has an unknown member \"" + key + "\"");
  }
  settings = std::move(s);
}

Settings takeScenarioSettings(Json& scenario) {
  Settings settings;
  if (!scenario.is_object() || !scenario.contains("streaming")) return settings;
  // Moving the value out leaves a null under the key, so the erase is still needed. It comes
  // before applySettings, so the member is gone from the scenario even when the settings are
  // refused.
  Json member = std::move(scenario["streaming"]);
  scenario.erase("streaming");
  applySettings(settings, member, "scenario.streaming");
  return settings;
}

// Uses the key names and words that applySettings reads. A new setting needs an entry in both
// places, or it can be set but not seen.
Json describe(const Settings& s) {
  Json accounts = Json::array();
  for (const auto& a : s.accounts) accounts.push_back(Json{{"username", a.username}});
  return Json{{"accounts", accounts},
              {"video",
               {{"pattern", s.video.pattern},
                {"color", colorText(s.video.argb)},
                {"width", s.video.width},
                {"height", s.video.height},
                {"fps", s.video.fps},
                {"stamp", s.video.stamp}}},
              {"audio", s.audio},
              {"dataChannelLabel", s.dataChannelLabel},
              {"cursorOnOpen", s.cursorOnOpen},
              {"answerGetInfo", s.answerGetInfo},
              {"cpuUsage", s.cpuUsage},
              {"memoryUsage", s.memoryUsage},
              {"maxSessions", s.maxSessions},
              {"offerShape",
               {{"iceCredentials", s.offerShape.perSectionIce ? "per-section" : "shared"},
                {"dataChannelLine", s.offerShape.legacyDataChannel ? "legacy" : "current"},
                {"tcpCandidates", s.offerShape.tcpCandidates},
                {"candidates", s.offerShape.candidatesAfterOffer ? "after-offer" : "trickle"}}}};
}

}  // namespace devserver::streaming
