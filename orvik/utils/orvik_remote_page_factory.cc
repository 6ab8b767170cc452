/*
 * Turns a loosely typed JSON payload into the parameters of a streaming session page, and then
 * into the page itself. The helpers in remote_page_factory absorb the looseness: they look values
 * up without throwing and give a default for what is absent, null or empty.
 * orvikRemotePageParamsFromPayload applies them to the payload and takes what depends on the
 * process from its context argument. buildOrvikRemotePageFromPayload gathers that context from the
 * configuration and the fallback passwords, after applying the configured CA.
 */
#include "orvik/utils/orvik_remote_page_factory.h"

#include <gtkmm/object.h>

#include <cstdlib>
#include <optional>

#include <orvik_sdk/api/config.h>

#include "orvik/services/config_service.h"
#include "orvik_webrtc/pages/reruvozovid_remote_page.h"
#include "orvik_webrtc/services/streaming_settings.h"

namespace orvik {

using nlohmann::json;

namespace remote_page_factory {

json asMap(const json& v) { return v.is_object() ? v : json::object(); }

// Takes a map directly or as JSON text. Parsing runs with exceptions off, so text that is broken,
// or that decodes to a list or a number, ends as an empty map.
json jsonMap(const json& v) {
  if (v.is_object()) return v;
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) {
    json decoded = json::parse(v.get_ref<const std::string&>(), nullptr, false);
    if (!decoded.is_discarded()) return asMap(decoded);
  }
  return json::object();
}

// Returns a pointer into map, not a copy, so it is valid only while map lives unchanged. With no
// keys it is map itself. A map stored as JSON text is not decoded and stops the walk.
const json* nested(const json& map, const std::vector<std::string>& keys) {
  const json* cur = &map;
  for (const auto& k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::string textOf(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string stringValue(const json* v, const std::string& fallback) {
  // Numbers and booleans count as values: 30 gives "30" and false gives "false", while an empty
  // string takes the fallback as null does.
  if (!v || v->is_null()) return fallback;
  std::string text = textOf(*v);
  return text.empty() ? fallback : text;
}

std::string nestedString(const json& map, const std::vector<std::string>& keys, const std::string& fallback) {
  return stringValue(nested(map, keys), fallback);
}

std::vector<std::string> stringList(const json* v) {
  std::vector<std::string> out;
  if (!v) return out;
  auto fromList = [&](const json& list) {
    for (const auto& e : list) out.push_back(textOf(e));
  };
  if (v->is_array()) {
    fromList(*v);
  } else if (v->is_string() && !v->get_ref<const std::string&>().empty()) {
    json decoded = json::parse(v->get_ref<const std::string&>(), nullptr, false);
    // Text that is not JSON is itself the single entry, so "turn.local" gives one item and the
    // text ["a","b"] gives two. Text that decodes to something other than a list adds nothing.
    if (decoded.is_discarded()) out.push_back(v->get<std::string>());
    else if (decoded.is_array()) fromList(decoded);
  }
  return out;
}

}  // namespace remote_page_factory

namespace {

namespace f = remote_page_factory;

// Holds no value until the first read or set. The setter replaces whatever is here, and once a
// value is present the environment is no longer consulted.
std::optional<std::string>& sessionPassword() {
  static std::optional<std::string> v;
  return v;
}

const json* member(const json& map, const char* key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

bool isTrue(const json* v) { return v && v->is_boolean() && v->get<bool>(); }
bool isFalse(const json* v) { return v && v->is_boolean() && !v->get<bool>(); }

}  // namespace

std::string OrvikRemotePageSettings::sessionFallbackPassword() {
  if (!sessionPassword()) {
    const char* env = std::getenv("ORVIK_SESSION_FALLBACK_PASSWORD");
    sessionPassword() = env && *env ? env : kBuiltInSessionPassword;
  }
  return *sessionPassword();
}

void OrvikRemotePageSettings::setSessionFallbackPassword(std::string password) {
  sessionPassword() = std::move(password);
}

std::string OrvikRemotePageSettings::turnFallbackPassword() {
  return orvik_webrtc::StreamingSettings::defaultTurnPassword();
}

OrvikRemotePageContext OrvikRemotePageSettings::current() {
  auto& config = ConfigService::instance();
  return {config.getServerHost(), config.thinMode(), sessionFallbackPassword(), turnFallbackPassword()};
}

std::string buildSpiceConfig(const json& spriceInfo) {
  auto value = [&](const char* key) {
    const json* v = member(spriceInfo, key);
    return v ? f::textOf(*v) : std::string();
  };
  std::string ca;
  // Each key takes one line, so line breaks in the certificate are written as a backslash and an
  // n, and carriage returns are dropped. A certificate of three lines still gives a single ca=
  // line.
  for (char c : value("ca")) {
    if (c == '\r') continue;
    if (c == '\n') ca += "\\n";
    else ca += c;
  }
  const json* toggle = member(spriceInfo, "toggle-fullscreen");
  std::string toggleText = toggle && !toggle->is_null() ? f::textOf(*toggle) : "ctrl+alt+f";
  std::string out = "[virt-viewer]";
  auto line = [&](const std::string& l) { out += "\n" + l; };
  line("ca=" + ca);
  line("host=" + value("host"));
  line("host-subject=" + value("host-subject"));
  line("password=" + value("password"));
  line("proxy=" + value("proxy"));
  line("release-cursor=" + value("release-cursor"));
  line("secure-attention=" + value("secure-attention"));
  line("title=orvik");
  line("tls-port=" + value("tls-port"));
  line("toggle-fullscreen=" + toggleText);
  line("type=spice");
  return out;
}

orvik_webrtc::ReruvozovidRemotePageParams orvikRemotePageParamsFromPayload(const json& payload,
                                                                          const OrvikRemotePageContext& context) {
  const json empty = json::object();
  const json& root = payload.is_object() ? payload : empty;
  json d = f::asMap(member(root, "data") ? *member(root, "data") : json());
  const json* resource = f::nested(d, {"pool", "pool", "resource"});
  json res = f::jsonMap(resource ? *resource : json());

  std::string ip = f::stringValue(member(d, "ip"), "127.0.0.1");
  std::string server = f::stringValue(member(root, "server"), "");
  bool proxied = isTrue(member(root, "orvik_external_mode")) || !server.empty() || ip == "127.0.0.1";

  orvik_webrtc::ReruvozovidRemotePageParams p;
  p.serverAddress = proxied ? (server.empty() ? context.serverHost : server) : ip + ":9923";
  p.path = proxied ? f::stringValue(member(d, "proxy"), "/ws") : "/";
  p.username = f::nestedString(d, {"pool", "pool", "orvik", "user"}, "administrator");
  p.password = f::nestedString(d, {"pool", "pool", "orvik", "pass"}, context.sessionFallbackPassword);
  p.bitrate = f::stringValue(member(root, "bitrate"), "auto");
  p.fps = f::stringValue(member(root, "fps"), "auto");
  p.launchSource = "deeplink";
  p.thinMode = context.thinMode;
  // The clipboard, USB and drive switches stay on unless the payload holds a boolean false;
  // useTurn below is the reverse and needs a boolean true.
  p.enableClipboard = !isFalse(member(res, "clipboard"));
  // "server" or "client" opens one direction, "all" or a missing value opens both, and other text
  // opens neither.
  std::string clipboardData = f::stringValue(member(res, "clipboardData"), "all");
  p.clipboardToServer = clipboardData == "all" || clipboardData == "server";
  p.clipboardToClient = clipboardData == "all" || clipboardData == "client";
  p.enableUsbRedirect = !isFalse(member(res, "usbs"));
  p.enableDrives = !isFalse(member(res, "drives"));
  p.spiceConfig = buildSpiceConfig(f::asMap(member(d, "spriceInfo") ? *member(d, "spriceInfo") : json()));
  p.useTurn = isTrue(member(root, "useTurn"));
  p.turnServers = f::stringList(member(root, "turnServers"));
  if (p.turnServers.empty()) p.turnServers = {"0.0.0.0"};
  p.turnUser = f::stringValue(member(root, "turnUser"), "administrator");
  p.turnPassword = f::stringValue(member(root, "turnPassword"), context.turnFallbackPassword);
  return p;
}

void OrvikRemotePageSettings::trustConfiguredCa() {
  try {
    std::string ca = orvik_sdk::configGetString("ca_file");
    if (!ca.empty()) orvik_webrtc::StreamingSettings::setPrivateCaFile(ca);
  } catch (...) {
    // Without the SDK there is no configured CA: the system's store stays.
  }
}

orvik_webrtc::ReruvozovidRemotePage* buildOrvikRemotePageFromPayload(const json& payload) {
  OrvikRemotePageSettings::trustConfiguredCa();
  // A managed widget belongs to the container it is added to, so the caller must not delete it.
  return Gtk::make_managed<orvik_webrtc::ReruvozovidRemotePage>(
      orvikRemotePageParamsFromPayload(payload, OrvikRemotePageSettings::current()));
}

orvik_webrtc::ReruvozovidRemotePage* buildOrvikRemotePageFromPayload(const nlohmann::ordered_json& payload) {
  // ordered_json is a separate type, so the payload passes through text. Losing the key order does
  // no harm, since values are looked up by name.
  return buildOrvikRemotePageFromPayload(json::parse(payload.dump(-1, ' ', false, json::error_handler_t::replace)));
}

}  // namespace orvik
