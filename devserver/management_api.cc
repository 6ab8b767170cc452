/*
 * Binds the HTTP paths to the simulated World. A typical handler checks the bearer token, reads
 * the JSON body, calls State for the work and wraps the result in a reply; refusals leave through
 * fail, which throws ApiError instead of returning one. Around the handlers, the before hook can
 * answer or delay a request on behalf of the test controls, and the after hook logs it. The
 * lambdas keep world by reference, so it must outlive the server, and handlers ask world.state()
 * anew on each request instead of holding on to a State.
 */
#include "devserver/management_api.h"

#include "devserver/qr_image.h"

namespace devserver {
namespace {

// An explicit null is present but not a string, so it gets the second 400 and is not treated as
// missing.
std::string field(const Json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end()) fail(400, std::string("Field '") + name + "' is required");
  if (!it->is_string()) fail(400, std::string("Field '") + name + "' must be a string");
  return it->get<std::string>();
}

// Only a missing key gives nullopt. A key holding null or a number still goes through field and
// ends in a 400.
std::optional<std::string> optionalField(const Json& body, const char* name) {
  if (!body.contains(name)) return std::nullopt;
  return field(body, name);
}

// Blanks are used for the test only: " ann " passes and is returned with its spaces, while " \t"
// or an empty string is refused.
std::string nonBlankField(const Json& body, const char* name) {
  std::string value = field(body, name);
  if (value.find_first_not_of(" \t\r\n") == std::string::npos)
    fail(400, std::string("Field '") + name + "' must not be empty");
  return value;
}

// Every refusal is a 401, and the returned reference points at the account held by state, not at a
// copy.
const User& requireUser(State& state, const Request& request) {
  std::string token = request.bearer();
  if (token.empty()) fail(401, "Missing access token");
  const User* user = state.userForToken(token);
  if (!user) fail(401, "Invalid or expired access token");
  return *user;
}

Json success(const std::string& message) { return Json{{"success", true}, {"message", message}}; }

// Optional texts that are empty are left out of the object, so a client sees a missing key rather
// than an empty string.
Json userJson(const User& u) {
  Json j = Json::object();
  j["id"] = u.id;
  j["username"] = u.username;
  if (!u.nickname.empty()) j["nickname"] = u.nickname;
  if (!u.email.empty()) j["email"] = u.email;
  if (!u.domain.empty()) j["domain"] = u.domain;
  return j;
}

bool scriptMatches(const ScriptedAnswer& s, const Request& r) {
  return s.path == r.path && (!s.method || *s.method == r.method);
}

}  // namespace

void installManagementApi(JsonServer& server, World& world) {
  server.before = [&world](Request& request) -> Decision {
    TestControls& c = world.controls;
    // The forced 401s come before the scripts, so a request they consume does not use up a
    // script's count.
    if (c.forceUnauthorized > 0) {
      --c.forceUnauthorized;
      return Decision{Reply::error(401, "Unauthorized"), 0};
    }
    // The first matching script wins, so the order of c.scripts matters when two share a path. A
    // script without a method matches all methods.
    for (auto it = c.scripts.begin(); it != c.scripts.end(); ++it) {
      if (!scriptMatches(*it, request)) continue;
      Decision d;
      d.delayMs = it->delayMs;
      // Without a status the decision carries only the delay and no reply.
      if (it->status) {
        Reply reply;
        reply.status = *it->status;
        reply.body = it->body;
        reply.contentType = it->contentType;
        d.reply = reply;
      }
      // A count of 2 serves two requests and is then erased; a script that starts at 0 is never
      // counted down and stays. The erase invalidates it, which is why d is filled beforehand and
      // the loop is left at once.
      if (it->remaining > 0 && --it->remaining == 0) c.scripts.erase(it);
      return d;
    }
    return {};
  };

  server.after = [&world](const Request& request, const Reply& reply, int64_t ms) {
    TestControls& c = world.controls;
    // Only the presence of an Authorization header is logged, not its value. Sequence numbers keep
    // rising when old entries are dropped, so a reader can tell that the log has lost its
    // beginning.
    c.log.push_back(LogEntry{c.nextSeq++, request.method, request.path, request.rawQuery, reply.status,
                             !request.authorization.empty(), ms});
    while (c.log.size() > TestControls::kLogLimit) c.log.pop_front();
  };

  server.headers = [&world]() {
    std::vector<std::pair<std::string, std::string>> h;
    if (const auto& v = world.state().settings().version) h.emplace_back("X-Server-Version", *v);
    return h;
  };

  server.route("GET", "/api/v1/ping", [&world](Request&) {
    Json j = success("pong");
    if (const auto& v = world.state().settings().version) j["version"] = *v;
    return Reply::json(j);
  });

  server.route("POST", "/api/v1/auth/login", [&world](Request& r) {
    Json body = r.jsonObject();
    std::string username = field(body, "username");
    std::string password = field(body, "password");
    auto loginType = optionalField(body, "loginType");
    State& state = world.state();
    // The reference stays good through issueToken, which adds to the token map and leaves the user
    // list alone.
    const User& user = state.login(username, password, loginType);
    Json data = Json::object();
    data["accessToken"] = state.issueToken(user.username);
    data["user"] = userJson(user);
    if (const auto& v = state.settings().version) data["version"] = *v;
    Json j = success("Login successful");
    j["data"] = data;
    return Reply::json(j);
  });

  server.route("POST", "/api/v1/auth/register", [&world](Request& r) {
    Json body = r.jsonObject();
    std::string username = nonBlankField(body, "username");
    std::string password = nonBlankField(body, "password");
    std::string nickname = nonBlankField(body, "nickname");
    std::string domain = nonBlankField(body, "domain");
    return Reply::json(success(world.state().registerUser(username, password, nickname, domain)));
  });

  // Lists the scenario's domains only; registerUser also accepts "mac" when it is not among them.
  server.route("GET", "/api/v1/domains", [&world](Request&) {
    Json list = Json::array();
    for (const auto& d : world.state().domains()) list.push_back(Json{{"domain", d}});
    return Reply::json(list);
  });

  server.route("GET", "/api/v1/vms", [&world](Request& r) {
    State& state = world.state();
    const User& user = requireUser(state, r);
    Json list = Json::array();
    for (Desktop* d : state.desktopsOf(user)) list.push_back(state.desktopJson(*d));
    return Reply::json(list);
  });

  server.route("GET", "/api/v1/vms/{vmid}/config", [&world](Request& r) {
    State& state = world.state();
    const User& user = requireUser(state, r);
    Desktop& desktop = state.desktopOf(user, r.params["vmid"]);
    std::optional<std::string> kind;
    // A connectType that is present but empty is passed on as a kind, and connectionData refuses
    // it with 400; leaving it out selects the pool's kind.
    if (auto it = r.query.find("connectType"); it != r.query.end()) kind = it->second;
    Json j = success("OK");
    j["data"] = state.connectionData(user, desktop, kind);
    return Reply::json(j);
  });

  server.route("POST", "/api/v1/vms/{vmid}/power", [&world](Request& r) {
    State& state = world.state();
    const User& user = requireUser(state, r);
    // The body is checked before the desktop is looked up, so a missing action gives 400 even for
    // an unknown vmid.
    Json body = r.jsonObject();
    std::string action = field(body, "action");
    Desktop& desktop = state.desktopOf(user, r.params["vmid"]);
    return Reply::json(success(state.powerAction(desktop, action)));
  });

  server.route("GET", "/api/v1/vms/{vmid}/snapshots", [&world](Request& r) {
    State& state = world.state();
    const User& user = requireUser(state, r);
    return Reply::json(state.snapshotList(state.desktopOf(user, r.params["vmid"])));
  });

  server.route("POST", "/api/v1/vms/{vmid}/rollback", [&world](Request& r) {
    State& state = world.state();
    const User& user = requireUser(state, r);
    Json body = r.jsonObject();
    std::string snapshot = field(body, "snapshot");
    Desktop& desktop = state.desktopOf(user, r.params["vmid"]);
    return Reply::json(success(state.rollback(desktop, snapshot)));
  });

  server.route("POST", "/api/v1/user/password", [&world](Request& r) {
    State& state = world.state();
    const User& user = requireUser(state, r);
    Json body = r.jsonObject();
    std::string oldPassword = field(body, "oldPassword");
    std::string newPassword = field(body, "newPassword");
    if (newPassword.empty()) fail(400, "Field 'newPassword' must not be empty");
    // The account is found again by name, because requireUser hands out a const reference that
    // cannot be changed.
    state.changePassword(user.username, oldPassword, newPassword);
    return Reply::json(success("Password changed"));
  });

  server.route("POST", "/api/v1/auth/qr", [&world](Request& r) {
    // The parsed body is not used; the flag lets a request without one through.
    r.jsonObject(/*emptyIsObject=*/true);
    QrSession& session = world.state().newQrSession();
    Json j = success("OK");
    j["data"] = Json{{"sessionId", session.id},
                     {"qrDataUrl", qrDataUrl("orvik-qr-login:" + session.id)},
                     {"expireAt", session.expireAtWallMs}};
    return Reply::json(j);
  });

  // Polled before sign-in, so no bearer token is asked for. The lookup also applies expiry, which
  // is how a poll comes to see "expired".
  server.route("GET", "/api/v1/auth/qr/{sessionId}", [&world](Request& r) {
    QrSession* session = world.state().findQrSession(r.params["sessionId"]);
    // Built by hand instead of with fail, so that the 404 still carries data.status for the
    // polling client.
    if (!session)
      return Reply::json(
          Json{{"success", false}, {"message", "QR session not found"}, {"data", Json{{"status", "invalid"}}}}, 404);
    Json data = Json{{"status", session->status}};
    if (session->status == "confirmed") {
      data["accessToken"] = session->token;
      data["username"] = session->username;
    }
    Json j = success("OK");
    j["data"] = data;
    return Reply::json(j);
  });
}

}  // namespace devserver
