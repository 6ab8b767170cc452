/*
 * Maps HTTP routes under /control/streaming onto calls to the streaming server, its sessions, its
 * desk and its message recorder. Small readers take the JSON body apart and fail with 400 on a
 * wrong type. Two kinds of control exist: scripts are queued and wait for a later login, session
 * or file operation, while the routes under sessions/{id} act at once on a session that already
 * exists. Replies are built on ok(), which supplies the "success" member.
 */
#include "devserver/streaming/streaming_controls.h"

#include <glib.h>

#include <cstdlib>

namespace devserver::streaming {
namespace {

Json ok() { return Json{{"success", true}}; }

// Answers a pointer into `body`, good only while that value lives unchanged. Null means the member
// is absent; a member holding JSON null gives a real pointer, and textOrNull relies on the
// difference.
const Json* member(const Json& body, const char* name) {
  auto it = body.find(name);
  return it == body.end() ? nullptr : &*it;
}

// An absent member gives nullopt, but an explicit JSON null is refused here, unlike in textOrNull.
std::optional<std::string> textField(const Json& body, const char* name) {
  const Json* v = member(body, name);
  if (!v) return std::nullopt;
  if (!v->is_string()) fail(400, std::string("Field '") + name + "' must be a string");
  return v->get<std::string>();
}

// A text, or null for "leave the member out"; absent means null.
std::optional<std::string> textOrNull(const Json& body, const char* name) {
  const Json* v = member(body, name);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) fail(400, std::string("Field '") + name + "' must be a string or null");
  return v->get<std::string>();
}

// Without the member a script serves once. With -1 it is not used up and stays until the scripts
// are cleared.
int64_t countField(const Json& body) {
  const Json* v = member(body, "count");
  if (!v) return 1;
  if (!v->is_number_integer()) fail(400, "Field 'count' must be an integer");
  int64_t n = v->get<int64_t>();
  // A 0 must not get through: takeLoginScript and takeSessionScript count down values above 0, so
  // a 0 would stay at the front of the queue just as -1 does.
  if (n == 0 || n < -1) fail(400, "Field 'count' must be positive or -1");
  return n;
}

std::string actionField(const Json& body, const std::set<std::string>& known) {
  auto action = textField(body, "action");
  if (!action) fail(400, "Field 'action' is required");
  if (!known.count(*action)) {
    std::string list;
    // The separator goes in front of each name but the first. The set is sorted, so the message
    // lists the names in a stable order.
    for (const auto& a : known) list += (list.empty() ? "" : ", ") + a;
    fail(400, "Field 'action' must be one of: " + list);
  }
  return *action;
}

// The "message" (any JSON, sent compact) or the "text" (sent as it is).
std::string payload(const Json& body) {
  // Tested by pointer, so a "message" of JSON null counts as given and is sent as the text null.
  const Json* message = member(body, "message");
  auto text = textField(body, "text");
  if (message && text) fail(400, "Give 'message' or 'text', not both");
  // The replace handler swaps invalid UTF-8 for a replacement character where the default one
  // would throw.
  if (message) return message->dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text) return *text;
  fail(400, "Field 'message' or 'text' is required");
}

bool binaryField(const Json& body) {
  const Json* v = member(body, "binary");
  if (!v) return false;
  if (!v->is_boolean()) fail(400, "Field 'binary' must be true or false");
  return v->get<bool>();
}

}  // namespace

// The handlers keep a reference to `streaming`, not a copy, so it must live as long as `server`
// can still call them.
void installStreamingControls(JsonServer& server, StreamingServer& streaming) {
  auto& s = streaming;
  server.route("GET", "/control/streaming", [&s](Request&) {
    Json j = ok();
    j["settings"] = describe(s.settings());
    j["scripts"] = s.describeScripts();
    j["sessions"] = s.describeSessions();
    return Reply::json(j);
  });

  server.route("POST", "/control/streaming/reset", [&s](Request&) {
    s.reset();
    return Reply::json(ok());
  });

  server.route("GET", "/control/streaming/settings", [&s](Request&) {
    Json j = ok();
    j["settings"] = describe(s.settings());
    return Reply::json(j);
  });

  // Changes the live settings in place and answers with the full result. Values take effect where
  // they are next read, so a running session may go on with what it copied when it was accepted.
  server.route("POST", "/control/streaming/settings", [&s](Request& r) {
    applySettings(s.settings(), r.jsonObject(), "settings");
    Json j = ok();
    j["settings"] = describe(s.settings());
    return Reply::json(j);
  });

  // Queues a script for a login socket still to come. It is taken at the handshake, so a login
  // socket that is already open is not affected.
  server.route("POST", "/control/streaming/login", [&s](Request& r) {
    Json body = r.jsonObject();
    LoginScript script;
    script.action = actionField(body, kLoginActions);
    script.error = textOrNull(body, "error");
    script.remaining = countField(body);
    s.pushLoginScript(std::move(script));
    return Reply::json(ok());
  });

  // Like the login script, but taken when a session URL is opened. Between login and that moment
  // the session can be seen without a "control" member.
  server.route("POST", "/control/streaming/session", [&s](Request& r) {
    Json body = r.jsonObject();
    SessionScript script;
    script.action = actionField(body, kSessionActions);
    script.reason = textOrNull(body, "reason");
    script.remaining = countField(body);
    s.pushSessionScript(std::move(script));
    return Reply::json(ok());
  });

  server.route("DELETE", "/control/streaming/scripts", [&s](Request&) {
    s.clearScripts();
    return Reply::json(ok());
  });

  server.route("GET", "/control/streaming/sessions", [&s](Request&) {
    Json j = ok();
    j["sessions"] = s.describeSessions();
    return Reply::json(j);
  });

  server.route("GET", "/control/streaming/sessions/{id}", [&s](Request& r) {
    Json j = ok();
    // The id may also be "current", which session() resolves to the newest session that has not
    // ended. An ended session can still be read by its own id while it is kept.
    j["session"] = s.session(r.params["id"]).describe();
    return Reply::json(j);
  });

  server.route("POST", "/control/streaming/sessions/{id}/close", [&s](Request& r) {
    Json body = r.jsonObject(true);
    int code = SOUP_WEBSOCKET_CLOSE_NORMAL;
    if (const Json* c = member(body, "code")) {
      // The range is checked on the 64-bit value, so the narrowing to int below cannot change it.
      if (!c->is_number_integer() || c->get<int64_t>() < 1000 || c->get<int64_t>() > 4999)
        fail(400, "Field 'code' must be a close code from 1000 to 4999");
      code = c->get<int>();
    }
    s.session(r.params["id"]).closeSocket(code, textField(body, "reason").value_or(""));
    return Reply::json(ok());
  });

  server.route("POST", "/control/streaming/sessions/{id}/socket-error", [&s](Request& r) {
    s.session(r.params["id"]).breakSocket();
    return Reply::json(ok());
  });

  server.route("POST", "/control/streaming/sessions/{id}/reject", [&s](Request& r) {
    Json body = r.jsonObject(true);
    // Also works on a session that was accepted earlier: its stream is dropped and the rejection
    // sent over the open socket.
    s.session(r.params["id"]).reject(textOrNull(body, "reason"));
    return Reply::json(ok());
  });

  server.route("POST", "/control/streaming/sessions/{id}/send", [&s](Request& r) {
    Json body = r.jsonObject();
    // Goes out whatever phase the session is in; an open socket is enough.
    s.session(r.params["id"]).sendRaw(payload(body), binaryField(body));
    return Reply::json(ok());
  });

  server.route("POST", "/control/streaming/sessions/{id}/data-channel/close", [&s](Request& r) {
    s.session(r.params["id"]).closeDataChannel();
    return Reply::json(ok());
  });

  server.route("POST", "/control/streaming/sessions/{id}/data-channel/open", [&s](Request& r) {
    Json body = r.jsonObject(true);
    // Without a label the channel gets the one in the current settings, which may have changed
    // since the session was accepted.
    s.session(r.params["id"]).openDataChannel(textField(body, "label").value_or(s.settings().dataChannelLabel));
    return Reply::json(ok());
  });

  server.route("POST", "/control/streaming/sessions/{id}/peer/close", [&s](Request& r) {
    Json body = r.jsonObject(true);
    std::string how = textField(body, "how").value_or("both");
    if (how != "both" && how != "sctp" && how != "dtls") fail(400, "Field 'how' must be one of: both, dtls, sctp");
    s.session(r.params["id"]).closePeer(how);
    return Reply::json(ok());
  });

  server.route("POST", "/control/streaming/sessions/{id}/data-channel/send", [&s](Request& r) {
    s.session(r.params["id"]).sendOnDataChannel(payload(r.jsonObject()));
    return Reply::json(ok());
  });

  server.route("POST", "/control/streaming/sessions/{id}/cursor", [&s](Request& r) {
    Json j = ok();
    // "sent" holds the message as it went out, defaults and serial filled in, so a test can
    // compare it with what the client received.
    j["sent"] = s.session(r.params["id"]).sendCursor(r.jsonObject(true));
    return Reply::json(j);
  });

  server.route("POST", "/control/streaming/sessions/{id}/bitrate", [&s](Request& r) {
    Json j = ok();
    j["sent"] = s.session(r.params["id"]).changeBitrate(r.jsonObject());
    return Reply::json(j);
  });

  server.route("POST", "/control/streaming/sessions/{id}/video", [&s](Request& r) {
    auto color = textField(r.jsonObject(), "color");
    if (!color) fail(400, "Field 'color' is required");
    // Recolours the running stream. The colour in the settings, which later sessions start with,
    // stays as it was.
    s.session(r.params["id"]).setColor(parseColor(*color, "color"));
    return Reply::json(ok());
  });

  server.route("GET", "/control/streaming/sessions/{id}/frames", [&s](Request& r) {
    int64_t after = -1;
    if (auto it = r.query.find("after"); it != r.query.end()) {
      char* end = nullptr;
      after = std::strtoll(it->second.c_str(), &end, 10);
      // A nonzero *end means leftover characters, as in "12x". The empty text needs its own test
      // because there strtoll stops at the terminator and looks successful.
      if (it->second.empty() || *end || after < -1) fail(400, "Query 'after' must be a frame number or -1");
    }
    Json j = s.session(r.params["id"]).stampedFrames(after);
    j["success"] = true;
    return Reply::json(j);
  });

  server.route("GET", "/control/streaming/desk", [&s](Request&) {
    Json j = ok();
    j["desk"] = s.desk().describe();
    return Reply::json(j);
  });

  server.route("POST", "/control/streaming/desk/script", [&s](Request& r) {
    Json body = r.jsonObject();
    FileScript script;
    auto op = textField(body, "op");
    // The null test must come first, since an absent "op" has no value to look up.
    if (!op || !kFileOps.count(*op)) fail(400, "Field 'op' must be one of: clipboard, download, info, list, upload");
    script.op = *op;
    script.action = actionField(body, kFileActions);
    if (const Json* a = member(body, "after")) {
      // Without "after" the script keeps the default of its FileScript. Zero is allowed, a
      // negative count is not.
      if (!a->is_number_integer() || a->get<int64_t>() < 0) fail(400, "Field 'after' must be a count of chunks (0 or more)");
      script.after = a->get<int64_t>();
    }
    script.reason = textOrNull(body, "reason");
    script.remaining = countField(body);
    s.desk().pushScript(std::move(script));
    return Reply::json(ok());
  });

  server.route("DELETE", "/control/streaming/desk/scripts", [&s](Request&) {
    s.desk().clearScripts();
    return Reply::json(ok());
  });

  server.route("POST", "/control/streaming/desk/clipboard-echo", [&s](Request& r) {
    Json body = r.jsonObject();
    const Json* echo = member(body, "echo");
    // "echo" has no default: a body without it is refused, so the flag does not change by
    // accident.
    if (!echo || !echo->is_boolean()) fail(400, "Field 'echo' must be true or false");
    s.desk().echoClipboard = echo->get<bool>();
    return Reply::json(ok());
  });

  server.route("POST", "/control/streaming/sessions/{id}/clipboard", [&s](Request& r) {
    Json j = ok();
    j["sent"] = s.session(r.params["id"]).sendClipboard(r.jsonObject(true));
    return Reply::json(j);
  });

  server.route("GET", "/control/streaming/sessions/{id}/transfers", [&s](Request& r) {
    Json j = ok();
    j["transfers"] = s.session(r.params["id"]).describeTransfers();
    return Reply::json(j);
  });

  server.route("GET", "/control/streaming/messages", [&s](Request& r) {
    uint64_t since = 0;
    if (auto it = r.query.find("since"); it != r.query.end()) {
      char* end = nullptr;
      since = g_ascii_strtoull(it->second.c_str(), &end, 10);
      if (it->second.empty() || *end) fail(400, "'since' must be a number");
    }
    // Filters left out stay nullopt, which is not the same as an empty one given as "channel=".
    std::optional<std::string> channel, peer;
    if (auto it = r.query.find("channel"); it != r.query.end()) channel = it->second;
    if (auto it = r.query.find("peer"); it != r.query.end()) peer = it->second;
    Json j = ok();
    j["messages"] = s.recorder().list(since, channel, peer);
    return Reply::json(j);
  });

  server.route("DELETE", "/control/streaming/messages", [&s](Request&) {
    s.recorder().clear();
    return Reply::json(ok());
  });
}

}  // namespace devserver::streaming
