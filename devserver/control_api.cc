/*
 * Registers the /control routes through which a client steers the simulated server: it can queue
 * scripted answers, force statuses, edit snapshots, drive QR logins and read the request log. A
 * typical handler parses the body, checks the fields, then changes the shared World and replies
 * with success. Checks report through fail(), and the code after them relies on it not returning.
 * What the handlers store in world.controls and world.state() outlives the request and stays until
 * it is changed or cleared.
 */
#include "devserver/control_api.h"

namespace devserver {
namespace {

Json ok() { return Json{{"success", true}}; }

// Without a fallback a missing field is a 400. The fallback covers absence only: a field that is
// present as null, "5" or 1.0 is still refused.
int64_t intField(const Json& body, const char* name, std::optional<int64_t> fallback = std::nullopt) {
  auto it = body.find(name);
  if (it == body.end()) {
    if (fallback) return *fallback;
    fail(400, std::string("Field '") + name + "' is required");
  }
  if (!it->is_number_integer()) fail(400, std::string("Field '") + name + "' must be an integer");
  return it->get<int64_t>();
}

// With required set, a normal return holds a value, which is why callers dereference the result
// directly. An empty string passes, so callers that mind must test for it.
std::optional<std::string> stringField(const Json& body, const char* name, bool required = false) {
  auto it = body.find(name);
  if (it == body.end()) {
    if (required) fail(400, std::string("Field '") + name + "' is required");
    return std::nullopt;
  }
  if (!it->is_string()) fail(400, std::string("Field '") + name + "' must be a string");
  return it->get<std::string>();
}

// Turns an unknown id into a 404, so handlers can use the reference without a null test. at()
// relies on the route pattern containing {sessionId}.
QrSession& qrSession(World& world, const Request& r) {
  QrSession* s = world.state().findQrSession(r.params.at("sessionId"));
  if (!s) fail(404, "QR session not found");
  return *s;
}

Desktop& desktop(World& world, const Request& r) {
  Desktop* d = world.state().findDesktop(r.params.at("vmid"));
  if (!d) fail(404, "VM not found");
  return *d;
}

}  // namespace

// The handlers keep a reference to world, so it must outlive the routes installed on the server.
void installControlApi(JsonServer& server, World& world) {
  server.route("GET", "/control/state", [&world](Request&) {
    Json j = ok();
    j["state"] = world.state().describe();
    j["forceUnauthorized"] = world.controls.forceUnauthorized;
    j["scripts"] = world.controls.scripts.size();
    return Reply::json(j);
  });

  server.route("POST", "/control/reset", [&world](Request&) {
    world.reset();
    return Reply::json(ok());
  });

  server.route("POST", "/control/unauthorized", [&world](Request& r) {
    int64_t count = intField(r.jsonObject(), "count");
    if (count < 0) fail(400, "Field 'count' must not be negative");
    // Replaces the earlier count instead of adding to it, so posting 0 clears it.
    world.controls.forceUnauthorized = count;
    return Reply::json(ok());
  });

  server.route("POST", "/control/script", [&world](Request& r) {
    Json body = r.jsonObject();
    // Filled and checked in full before it is queued, so a refused request leaves the script list
    // as it was.
    ScriptedAnswer s;
    // Optional: without it the script is stored with no method.
    s.method = stringField(body, "method");
    s.path = *stringField(body, "path", true);
    if (s.path.empty() || s.path.front() != '/') fail(400, "Field 'path' must begin with '/'");
    if (body.contains("status")) {
      int64_t status = intField(body, "status");
      if (status < 100 || status > 599) fail(400, "Field 'status' must be an HTTP status");
      s.status = static_cast<int>(status);
    }
    if (body.contains("body") && body.contains("bodyText")) fail(400, "Give 'body' or 'bodyText', not both");
    if (body.contains("body")) {
      // Any JSON value is accepted here and stored as its serialised text; the content type keeps
      // its default, unlike for bodyText.
      s.body = body["body"].dump();
    } else if (auto text = stringField(body, "bodyText")) {
      s.body = *text;
      s.contentType = "text/plain; charset=utf-8";
    } else if (s.status) {
      // A status alone gets a matching default body: 200 gives success true, 503 gives success
      // false. A script with only a delay is stored without a body.
      s.body = Json{{"success", *s.status < 400}, {"message", "Scripted answer"}}.dump();
    }
    s.delayMs = intField(body, "delayMs", 0);
    if (s.delayMs < 0 || s.delayMs > 600000) fail(400, "Field 'delayMs' must be 0 to 600000");
    s.remaining = intField(body, "count", 1);
    // -1 is the one value below 1 that is let through; 0 and -2 are refused. A missing count means
    // 1.
    if (s.remaining == 0 || s.remaining < -1) fail(400, "Field 'count' must be positive or -1");
    // A delay alone is enough, so a path with delayMs 200 and no status is accepted.
    if (!s.status && s.delayMs == 0) fail(400, "A script needs a 'status' or a 'delayMs'");
    world.controls.scripts.push_back(std::move(s));
    return Reply::json(ok());
  });

  server.route("DELETE", "/control/script", [&world](Request&) {
    world.controls.scripts.clear();
    return Reply::json(ok());
  });

  server.route("POST", "/control/version", [&world](Request& r) {
    Json body = r.jsonObject();
    // An absent version is an error while an explicit null clears the stored one, so the two cases
    // must be kept apart.
    if (!body.contains("version")) fail(400, "Field 'version' is required");
    const Json& v = body["version"];
    if (v.is_null())
      world.state().settings().version.reset();
    else if (v.is_string())
      world.state().settings().version = v.get<std::string>();
    else
      fail(400, "Field 'version' must be a string or null");
    return Reply::json(ok());
  });

  server.route("POST", "/control/power-delay", [&world](Request& r) {
    int64_t ms = intField(r.jsonObject(), "ms");
    if (ms < 0 || ms > 600000) fail(400, "Field 'ms' must be 0 to 600000");
    world.state().settings().powerDelayMs = ms;
    return Reply::json(ok());
  });

  server.route("POST", "/control/vms/{vmid}/status", [&world](Request& r) {
    std::string status = *stringField(r.jsonObject(), "status", true);
    if (status.empty()) fail(400, "Field 'status' must not be empty");
    // Any non-empty text is accepted as a status. The body is checked before the VM is looked up,
    // so a bad body gives 400 even for an unknown vmid.
    world.state().forceStatus(desktop(world, r), status);
    return Reply::json(ok());
  });

  server.route("POST", "/control/vms/{vmid}/snapshots", [&world](Request& r) {
    Json body = r.jsonObject();
    Snapshot s;
    s.name = *stringField(body, "name", true);
    if (s.name.empty() || s.name == "current") fail(400, "Field 'name' must name a snapshot");
    s.description = stringField(body, "description");
    if (body.contains("snaptime")) s.snaptime = intField(body, "snaptime");
    Desktop& d = desktop(world, r);
    // Names stay unique within a desktop. A duplicate gives 409 and leaves the list unchanged, and
    // the delete route below can stop at the first match.
    for (const auto& existing : d.snapshots)
      if (existing.name == s.name) fail(409, "Snapshot already exists");
    d.snapshots.push_back(std::move(s));
    return Reply::json(ok());
  });

  server.route("DELETE", "/control/vms/{vmid}/snapshots/{name}", [&world](Request& r) {
    Desktop& d = desktop(world, r);
    const std::string& name = r.params["name"];
    auto it = std::find_if(d.snapshots.begin(), d.snapshots.end(), [&](const Snapshot& s) { return s.name == name; });
    if (it == d.snapshots.end()) fail(404, "Snapshot not found");
    d.snapshots.erase(it);
    return Reply::json(ok());
  });

  server.route("POST", "/control/qr/{sessionId}/scan", [&world](Request& r) {
    world.state().scanQr(qrSession(world, r));
    return Reply::json(ok());
  });

  server.route("POST", "/control/qr/{sessionId}/confirm", [&world](Request& r) {
    // A missing username becomes "test"; an empty one is passed on as given, and one that is not a
    // string is a 400.
    std::string username = stringField(r.jsonObject(true), "username").value_or("test");
    world.state().confirmQr(qrSession(world, r), username);
    return Reply::json(ok());
  });

  server.route("POST", "/control/qr/{sessionId}/expire", [&world](Request& r) {
    world.state().expireQr(qrSession(world, r));
    return Reply::json(ok());
  });

  server.route("GET", "/control/requests", [&world](Request& r) {
    uint64_t since = 0;
    if (auto it = r.query.find("since"); it != r.query.end()) {
      char* end = nullptr;
      // Parses without regard to the locale and leaves end at the first character not consumed.
      // For "12x" that is the x, so the request is refused; an empty string leaves end at the
      // terminator and needs its own test.
      since = g_ascii_strtoull(it->second.c_str(), &end, 10);
      if (it->second.empty() || *end) fail(400, "'since' must be a number");
    }
    Json list = Json::array();
    for (const LogEntry& e : world.controls.log) {
      // The bound is exclusive: since=5 returns entries from 6 on, so a client can poll by passing
      // the last seq it has seen.
      if (e.seq <= since) continue;
      list.push_back(Json{{"seq", e.seq},
                          {"method", e.method},
                          {"path", e.path},
                          {"query", e.query},
                          {"status", e.status},
                          {"bearer", e.bearer},
                          {"ms", e.ms}});
    }
    Json j = ok();
    j["requests"] = list;
    return Reply::json(j);
  });

  server.route("DELETE", "/control/requests", [&world](Request&) {
    world.controls.log.clear();
    return Reply::json(ok());
  });
}

}  // namespace devserver
