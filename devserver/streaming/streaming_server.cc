/*
 * Plays the streaming server that a client logs in to: a login WebSocket checks credentials and
 * hands out a session URL, and a session WebSocket carries the WebRTC signalling. route judges the
 * HTTP handshake, takes the next script and leaves its finding on the message; onSocket picks that
 * up after the upgrade. A Session starts in waitingSocket, goes on to waitingRequest and from
 * there to accepted, rejected or silent, and can become ended from any of them. The work runs in
 * GLib callbacks, so closed sockets are deleted by reap on a later turn, not inside their own
 * signal handlers.
 */
#include "devserver/streaming/streaming_server.h"

#include "devserver/json_server.h"
#include "devserver/streaming/cursor_image.h"

#include <gst/gst.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <utility>

namespace devserver::streaming {

// The names the control endpoint accepts. "refuse_upgrade" is acted on in route, the others in
// LoginSocket::handle and startSession. An empty action, as in a default LoginScript, means normal
// behaviour and is not listed.
const std::set<std::string> kLoginActions = {"refuse",         "silent",        "missing_ws_url", "not_json",
                                             "socket_error",   "refuse_upgrade", "relative_ws_url"};
// As above for sessions: "refuse_upgrade" belongs to route, the rest to handleConnectRequest. A
// name added without a branch there would behave like a normal session.
const std::set<std::string> kSessionActions = {"reject", "silent", "connected_only", "socket_error", "refuse_upgrade",
                                               "close",  "no_offer", "no_data_channel"};

namespace {

constexpr guint kTicketLifeS = 60;       // an unused session URL
constexpr guint kConnectRequestS = 30;   // a session socket waiting for connect_request
constexpr guint kLoginLifeS = 60;        // a login socket, answered or not
constexpr guint kAnsweredLoginS = 10;    // once request_info has gone out
constexpr guint kRejectedLingerS = 5;    // the client reads the rejection before the close
// Ended sessions stay listed so that tests can still read how they ended; reap drops the oldest
// beyond this number.
constexpr size_t kKeptEndedSessions = 32;
// 64 times 1048576, that is 67108864 bytes.
constexpr guint64 kMaxSessionMessage = 64u << 20;

// The default error handler throws on invalid UTF-8. Callers often run inside GLib callbacks,
// where an exception must not unwind through C code.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A null connection counts as not open, and so does one whose closing handshake has begun. Callers
// can therefore pass a socket that was never attached.
bool socketOpen(SoupWebsocketConnection* conn) {
  return conn && soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN;
}

// A text frame must hold valid UTF-8, so other bytes go out as a binary frame. Validation with an
// explicit length also fails on an embedded NUL, which matters because the text call takes a C
// string and would cut the message there.
void sendText(SoupWebsocketConnection* conn, const std::string& text) {
  if (!socketOpen(conn)) return;
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    soup_websocket_connection_send_text(conn, text.c_str());
  } else {
    GBytes* b = g_bytes_new(text.data(), text.size());
    soup_websocket_connection_send_binary(conn, g_bytes_get_data(b, nullptr), text.size());
    g_bytes_unref(b);
  }
}

// A frame with a reserved opcode: the client's WebSocket reports a protocol
// error, as it would for a broken server or a mangling proxy. Written under
// libsoup, which would never send such a frame itself.
void violateProtocol(SoupWebsocketConnection* conn) {
  if (!socketOpen(conn)) return;
  static const guint8 frame[] = {0x83, 0x00};
  GOutputStream* out = g_io_stream_get_output_stream(soup_websocket_connection_get_io_stream(conn));
  GError* error = nullptr;
  gsize written = 0;
  if (!g_output_stream_write_all(out, frame, sizeof frame, &written, nullptr, &error)) {
    std::cerr << "orvik-devserver: stream: cannot break the socket: " << (error ? error->message : "?") << "\n";
    if (error) g_error_free(error);
  }
  g_output_stream_flush(out, nullptr, nullptr);
}

// Data may be null for an empty message, and null must not reach the string constructor. The size
// is passed along because a frame can contain NUL bytes.
std::string bytesOf(GBytes* message) {
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(message, &size));
  return std::string(data ? data : "", size);
}

// Parses a message that must be one JSON object; answers why not.
std::optional<std::string> parseObject(const std::string& text, Json& out) {
  // Runs on the raw text, so deep nesting is turned away before the parser builds a tree from it.
  if (!nestingWithin(text, kMaxJsonDepth)) return "nested too deeply";
  // The false turns parse exceptions off; a syntax error shows up as a discarded value instead.
  out = Json::parse(text, nullptr, false);
  if (out.is_discarded()) return "not JSON";
  if (!out.is_object()) return "not a JSON object";
  return std::nullopt;
}

// A missing type and one that is not a string both give "", which matches none of the known types.
std::string typeOf(const Json& message) {
  auto it = message.find("type");
  return it != message.end() && it->is_string() ? it->get<std::string>() : "";
}

// CRYPTO_memcmp takes the same time wherever the bytes differ. The sizes must be equal first,
// because it reads a.size() bytes from both sides.
bool equalSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string phaseName(Session::Phase p) {
  switch (p) {
    case Session::Phase::waitingSocket: return "waiting_socket";
    case Session::Phase::waitingRequest: return "waiting_request";
    case Session::Phase::accepted: return "accepted";
    case Session::Phase::rejected: return "rejected";
    case Session::Phase::silent: return "silent";
    case Session::Phase::ended: return "ended";
  }
  return "?";
}

void answer(SoupServerMessage* msg, int status, const std::string& message) {
  std::string body = dump(Json{{"success", false}, {"message", message}});
  soup_server_message_set_status(msg, static_cast<guint>(status), nullptr);
  // The body is a local string, so the message has to take its own copy.
  soup_server_message_set_response(msg, "application/json; charset=utf-8", SOUP_MEMORY_COPY, body.data(),
                                   body.size());
}

}  // namespace

// ---------------------------------------------------------------------------
// Login socket: one post_request, one request_info.

class LoginSocket {
 public:
  // Holds its own reference on the connection and gives `this` to the signal handlers and the
  // timer. The destructor has to undo these three before the memory goes.
  LoginSocket(StreamingServer& server, std::string id, SoupWebsocketConnection* conn, std::string prefix,
              LoginScript script)
      : _server(server), _id(std::move(id)), _conn(SOUP_WEBSOCKET_CONNECTION(g_object_ref(conn))),
        _prefix(std::move(prefix)), _script(std::move(script)) {
    g_signal_connect(_conn, "message", G_CALLBACK(onMessage), this);
    g_signal_connect(_conn, "closed", G_CALLBACK(onClosed), this);
    armTimer(kLoginLifeS);
    _server.log("login " + _id + " opened on " + _prefix + "ws/connect" +
                (_script.action.empty() ? "" : " (control: " + _script.action + ")"));
  }

  ~LoginSocket() {
    if (_timer) g_source_remove(_timer);
    // Disconnected before the close below, so that the "closed" signal cannot call back into an
    // object that is being destroyed.
    g_signal_handlers_disconnect_by_data(_conn, this);
    if (socketOpen(_conn)) soup_websocket_connection_close(_conn, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    g_object_unref(_conn);
  }

  bool closed() const { return _closed; }

 private:
  static void onMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
    auto* self = static_cast<LoginSocket*>(data);
    std::string bytes = bytesOf(message);
    bool binary = type == SOUP_WEBSOCKET_DATA_BINARY;
    // Recorded before it is judged, so frames that are refused or ignored appear in the record
    // too.
    self->_server.recorder().add("login", self->_id, "", bytes, binary);
    if (self->_answered) {
      self->_server.log("login " + self->_id + ": a frame after the answer, ignored");
      return;
    }
    if (binary) return self->refuse("Malformed post_request: a binary frame, a text frame expected");
    self->handle(bytes);
  }

  // Sets a flag and asks for a reap. Deleting the object here would free it while its own
  // connection is still emitting the signal.
  static void onClosed(SoupWebsocketConnection*, gpointer data) {
    auto* self = static_cast<LoginSocket*>(data);
    self->_closed = true;
    self->_server.log("login " + self->_id + " closed");
    self->_server.scheduleReap();
  }

  // Keeps at most one timer: arming again replaces the running one. An answer thus swaps the 60
  // seconds of the login for 10.
  void armTimer(guint seconds) {
    if (_timer) g_source_remove(_timer);
    _timer = g_timeout_add_seconds(
        seconds,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<LoginSocket*>(data);
          // Returning G_SOURCE_REMOVE destroys the source, so the id is cleared first. Otherwise
          // the destructor would try to remove a source that no longer exists.
          self->_timer = 0;
          if (socketOpen(self->_conn)) soup_websocket_connection_close(self->_conn, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // From here on further frames are only recorded, and the client has kAnsweredLoginS seconds to
  // close the socket before the timer does.
  void reply(const Json& message) {
    _answered = true;
    sendText(_conn, dump(message));
    armTimer(kAnsweredLoginS);
  }

  // Without an error the message carries no "error" member at all, which is how a script whose
  // error is null tests a refusal without a reason.
  void refuse(const std::optional<std::string>& error) {
    Json m = Json::object();
    m["type"] = "request_info";
    m["success"] = false;
    if (error) m["error"] = *error;
    reply(m);
    _server.log("login " + _id + " refused" + (error ? ": " + *error : ""));
  }

  // Checks the form of the request before looking at the script. A malformed post_request is
  // therefore refused with its real reason even when a script is waiting.
  void handle(const std::string& text) {
    Json request;
    if (auto why = parseObject(text, request)) return refuse("Malformed post_request: " + *why);
    std::string type = typeOf(request);
    if (type != "post_request") return refuse("Expected a post_request, got " + (type.empty() ? "no type" : type));
    // An absent member is read as JSON null, so the one type check below covers both missing and
    // wrong. The same pattern is used for the other optional members in these handlers.
    const Json& kind = request.contains("connection_type") ? request["connection_type"] : Json();
    if (!kind.is_string()) return refuse("Malformed post_request: connection_type must be a string");
    if (kind != "host") return refuse("Unsupported connection_type: " + kind.get<std::string>());
    const Json& auth = request.contains("auth") ? request["auth"] : Json();
    if (!auth.is_object() || !auth.contains("username") || !auth["username"].is_string() ||
        !auth.contains("password") || !auth["password"].is_string())
      return refuse("Malformed post_request: auth.username and auth.password must be strings");

    const std::string& action = _script.action;
    if (action == "refuse") return refuse(_script.error);
    if (action == "silent") {
      // The timer is not touched, so the socket still closes when the 60 seconds from its opening
      // are over.
      _answered = true;
      _server.log("login " + _id + ": left unanswered by a test control");
      return;
    }
    if (action == "missing_ws_url") return reply(Json{{"type", "request_info"}, {"success", true}});
    if (action == "not_json") {
      _answered = true;
      sendText(_conn, "this is not JSON");
      armTimer(kAnsweredLoginS);
      return;
    }
    if (action == "socket_error") {
      _answered = true;
      _server.log("login " + _id + ": broken by a test control");
      violateProtocol(_conn);
      return;
    }

    // The scripted answers above return without looking at the credentials. "relative_ws_url" does
    // come this far, so it needs a valid login like an unscripted one.
    std::string user = auth["username"].get<std::string>();
    std::string vmid;
    if (auto refusal = _server.checkLogin(user, auth["password"].get<std::string>(), vmid)) return refuse(*refusal);
    std::string wsUrl;
    Session* session = _server.startSession(user, vmid, _prefix, action == "relative_ws_url", wsUrl);
    if (!session) return refuse("No free session on this server");
    reply(Json{{"type", "request_info"}, {"success", true}, {"ws_url", wsUrl}});
    _server.log("login " + _id + " accepted for " + user + " as session " + session->id());
  }

  StreamingServer& _server;
  std::string _id;
  SoupWebsocketConnection* _conn;
  std::string _prefix;
  LoginScript _script;
  guint _timer = 0;
  bool _answered = false;
  bool _closed = false;
};

// ---------------------------------------------------------------------------
// Session: the session socket and its offerer.

Session::Session(StreamingServer& server, std::string id, std::string ticket, std::string user, std::string vmid,
                 std::string expectedPath)
    : _server(server), _id(std::move(id)), _ticket(std::move(ticket)), _user(std::move(user)), _vmid(std::move(vmid)),
      _expectedPath(std::move(expectedPath)) {
  // The session exists from the login on, before any socket does, and already counts against
  // maxSessions. If its URL is not opened within 60 seconds it ends itself and gives the place
  // back; attach clears this timer.
  _timer = g_timeout_add_seconds(
      kTicketLifeS,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Session*>(data);
        self->_timer = 0;
        if (self->_phase == Phase::waitingSocket) self->end("its URL was not opened in time");
        return G_SOURCE_REMOVE;
      },
      this);
}

Session::~Session() {
  clearTimer();
  // The offerer goes first because its event callbacks hold `this` and send over _conn.
  _offerer.reset();
  if (_conn) {
    g_signal_handlers_disconnect_by_data(_conn, this);
    if (socketOpen(_conn)) soup_websocket_connection_close(_conn, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    g_object_unref(_conn);
  }
}

// One _timer serves in turn for the unopened URL, the awaited connect_request and the delay after
// a rejection. Zeroing it on removal makes a second call do nothing.
void Session::clearTimer() {
  if (_timer) g_source_remove(std::exchange(_timer, 0));
}

// Called at the handshake, before the socket exists. route skips claimed sessions, so a URL opens
// once. If the upgrade then never completes, the timer from the constructor is still running and
// ends the session.
void Session::claim(SessionScript script) {
  _claimed = true;
  _script = std::move(script);
}

// Starts the second stage: the 60 seconds for opening the URL are over, and the client now has 30
// to send its connect_request.
void Session::attach(SoupWebsocketConnection* conn) {
  clearTimer();
  _conn = SOUP_WEBSOCKET_CONNECTION(g_object_ref(conn));
  // Clipboard sets write four bytes a content byte: far past libsoup's 128 KiB.
  g_object_set(_conn, "max-incoming-payload-size", guint64{kMaxSessionMessage}, nullptr);
  // Not every libsoup has this property, and setting an unknown one makes GObject print a warning,
  // so it is looked up first.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(_conn), "max-total-message-size"))
    g_object_set(_conn, "max-total-message-size", guint64{kMaxSessionMessage}, nullptr);
  g_signal_connect(_conn, "message", G_CALLBACK(onMessage), this);
  g_signal_connect(_conn, "closed", G_CALLBACK(onClosed), this);
  g_signal_connect(_conn, "error", G_CALLBACK(onError), this);
  _phase = Phase::waitingRequest;
  _server.log("session " + _id + " socket opened" +
              (_script.action.empty() ? "" : " (control: " + _script.action + ")"));
  _timer = g_timeout_add_seconds(
      kConnectRequestS,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Session*>(data);
        self->_timer = 0;
        // The phase is checked because accept and reject replace the timer but the silent scripts
        // leave it running.
        if (self->_phase == Phase::waitingRequest && socketOpen(self->_conn)) {
          self->_server.log("session " + self->_id + ": no connect_request in time");
          soup_websocket_connection_close(self->_conn, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "no connect_request");
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

// The first reason wins. The phase is set before the socket is closed because the close leads to
// onClosed, which calls end again and must return at once. The object itself stays in the server's
// list and can still be described. _conn may be null here, when the URL was never opened.
void Session::end(const std::string& why) {
  if (_phase == Phase::ended) return;
  _phase = Phase::ended;
  _endReason = why;
  clearTimer();
  _offerer.reset();
  _desk.reset();
  if (socketOpen(_conn)) soup_websocket_connection_close(_conn, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
  _server.log("session " + _id + " ended: " + why);
  _server.scheduleReap();
}

// A file chunk as the record keeps it: its data replaced by its length, so
// that a large transfer neither fills the record nor costs a copy a chunk.
std::string forRecord(const std::string& bytes) {
  // A chunk is recognised by its exact opening bytes; the same members in another order or with
  // spaces are recorded whole. {"type":"file_chunk","data":"QUJD"} is kept as
  // {"type":"file_chunk","data":"<4 characters>"}, because the tail copied from `end` begins with
  // the closing quote.
  static const std::string kChunk = "{\"type\":\"file_chunk\"";
  static const std::string kData = "\"data\":\"";
  if (bytes.compare(0, kChunk.size(), kChunk) != 0) return bytes;
  size_t at = bytes.find(kData);
  if (at == std::string::npos) return bytes;
  size_t begin = at + kData.size();
  size_t end = bytes.find('"', begin);
  if (end == std::string::npos) return bytes;
  return bytes.substr(0, begin) + "<" + std::to_string(end - begin) + " characters>" + bytes.substr(end);
}

void Session::onMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
  auto* self = static_cast<Session*>(data);
  std::string bytes = bytesOf(message);
  // Only the record gets the shortened text; handleText below works on the full bytes.
  self->_server.recorder().add("session", self->_id, "", forRecord(bytes), type == SOUP_WEBSOCKET_DATA_BINARY);
  // A binary frame is read as text, as the client reads the server's.
  self->handleText(bytes);
}

void Session::onClosed(SoupWebsocketConnection* conn, gpointer data) {
  auto* self = static_cast<Session*>(data);
  gushort code = soup_websocket_connection_get_close_code(conn);
  // A close from either side arrives here. If end has already run, its reason stays and this call
  // does nothing.
  self->end("socket closed (code " + std::to_string(code) + ")");
}

void Session::onError(SoupWebsocketConnection*, GError* error, gpointer data) {
  auto* self = static_cast<Session*>(data);
  // Noted for describe, nothing more: the session is ended by onClosed, not here.
  self->_lastError = error && error->message ? error->message : "unknown error";
  self->_server.warn("session " + self->_id + " socket error: " + self->_lastError);
}

// The result is never null, so callers use it unchecked. The 409 becomes the answer of the control
// request that asked.
SoupWebsocketConnection* Session::liveSocket() {
  if (!socketOpen(_conn)) fail(409, "Session " + _id + " has no open socket");
  return _conn;
}

// Null inside means the session was not accepted, was scripted as "no_offer", was rejected or has
// ended. These cases all give the same 409.
Offerer& Session::offerer() {
  if (!_offerer) fail(409, "Session " + _id + " streams no media");
  return *_offerer;
}

void Session::send(const Json& message) { sendText(_conn, dump(message)); }

// Tells the client and leaves the session running, so a better message may still follow.
void Session::sendError(const std::string& text, const std::string& code) {
  _server.warn("session " + _id + ": " + text);
  send(Json{{"type", "error"}, {"message", text}, {"code", code}});
}

// The phase decides what a message may do. Before acceptance only connect_request counts; after a
// rejection, under a silent script or after the end, messages are logged and otherwise left alone.
// The signalling types are handled here and the rest is offered to the desk.
void Session::handleText(const std::string& text) {
  Json message;
  if (auto why = parseObject(text, message)) {
    _server.warn("session " + _id + ": dropped a message that is " + *why);
    return;
  }
  const std::string type = typeOf(message);
  if (_phase == Phase::waitingRequest) {
    if (type == "connect_request") return handleConnectRequest(message);
    _server.warn("session " + _id + ": dropped \"" + type + "\" before connect_request");
    return;
  }
  if (_phase != Phase::accepted) {
    _server.log("session " + _id + ": \"" + type + "\" while " + phaseName(_phase) + ", recorded only");
    return;
  }
  if (type == "answer") return handleAnswer(message);
  if (type == "ice") return handleIce(message);
  if (type == "error") {
    // A client that cannot answer says why (recorded as well).
    const Json& text = message.contains("message") ? message["message"] : Json();
    _lastError = "client: " + (text.is_string() ? text.get<std::string>() : std::string("(no message)"));
    _server.warn("session " + _id + ": " + _lastError);
    return;
  }
  // The desk answers true for a message it has dealt with; the others fall through to the log
  // line.
  if (_desk && _desk->handle(type, message)) return;
  // Keep-alive, clipboard and file transfer: recorded, for the tests to read.
  _server.log("session " + _id + ": \"" + type + "\" recorded");
}

// Validates the whole request first and looks at the script last, so even a scripted rejection
// needs a well-formed request.
void Session::handleConnectRequest(const Json& request) {
  auto reject = [&](const std::string& why) {
    _server.warn("session " + _id + ": connect_request refused: " + why);
    // The lambda has the same name as the method, hence the explicit this->. The lambda adds a
    // warning and a prefix, while the method sends its reason as given.
    this->reject("Malformed connect_request: " + why);
  };
  const Json& kind = request.contains("connection_type") ? request["connection_type"] : Json();
  if (!kind.is_string()) return reject("connection_type must be a string");
  if (kind != "host") return reject("unsupported connection_type " + kind.get<std::string>());
  const Json& info = request.contains("client_info") ? request["client_info"] : Json();
  if (!info.is_object()) return reject("client_info must be an object");
  // A client that lists no codecs is let through; one that does list them must include h264.
  if (info.contains("video_codecs")) {
    const Json& codecs = info["video_codecs"];
    if (!codecs.is_array()) return reject("client_info.video_codecs must be an array");
    if (std::find(codecs.begin(), codecs.end(), Json("h264")) == codecs.end())
      return reject("the client decodes no codec this server sends (h264)");
  }
  const Json& params = request.contains("connection_params") ? request["connection_params"] : Json();
  if (!params.is_object()) return reject("connection_params must be an object");
  int bitrateMbps = 10;
  if (params.contains("video_bitrate")) {
    const Json& b = params["video_bitrate"];
    if (!b.is_number_integer() || b.get<int64_t>() < 1 || b.get<int64_t>() > 100)
      return reject("connection_params.video_bitrate must be an integer from 1 to 100");
    bitrateMbps = b.get<int>();
  }
  _fps = _server.settings().video.fps;
  if (params.contains("video_fps")) {
    const Json& f = params["video_fps"];
    if (!f.is_number_integer() || f.get<int64_t>() < 1 || f.get<int64_t>() > 120)
      return reject("connection_params.video_fps must be an integer from 1 to 120");
    _fps = f.get<int>();
  }
  // An empty object from here on, even if the client sends no "turn". It is null before a
  // connect_request, and describe leaves it out then.
  _turn = Json::object();
  if (params.contains("turn")) {
    const Json& t = params["turn"];
    if (!t.is_object()) return reject("connection_params.turn must be an object");
    if (t.contains("useTurn")) _turn["useTurn"] = t["useTurn"];
    if (t.contains("turnServers") && t["turnServers"].is_array()) {
      // An entry may carry "#user#credential"; only the address is kept.
      Json servers = Json::array();
      // "host#user#credential" is kept as "host". Without a '#', find gives npos and substr keeps
      // the whole text. An entry that is not a string is noted as "?".
      for (const auto& s : t["turnServers"])
        servers.push_back(s.is_string() ? s.get<std::string>().substr(0, s.get<std::string>().find('#')) : "?");
      _turn["turnServers"] = servers;
    }
    if (t.contains("turnuser")) _turn["turnuser"] = t["turnuser"];
  }
  _clientInfo = info;
  // The client asks in Mbit/s and the rest of the session counts in kbit/s: 20 becomes 20000, and
  // the default of 10 becomes 10000.
  _bitrateKbps = bitrateMbps * 1000;

  const std::string& action = _script.action;
  if (action == "reject") return this->reject(_script.reason);
  if (action == "silent") {
    // Leaving waitingRequest also takes the effect from the connect_request timer: it still fires
    // but finds another phase, so the socket stays open without an answer.
    _phase = Phase::silent;
    _server.log("session " + _id + ": connect_request left unanswered by a test control");
    return;
  }
  if (action == "connected_only") {
    _phase = Phase::silent;
    send(Json{{"type", "connected"}, {"width", _server.settings().video.width},
              {"height", _server.settings().video.height}});
    return;
  }
  if (action == "socket_error") {
    _phase = Phase::silent;
    violateProtocol(_conn);
    return;
  }
  if (action == "close") {
    _phase = Phase::silent;
    // The session is not ended here; onClosed does that when the close has gone through.
    soup_websocket_connection_close(_conn, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
    return;
  }
  // With no script both arguments are true. "no_offer" accepts the session but builds no offerer,
  // and "no_data_channel" streams without a channel.
  accept(action != "no_offer", action != "no_data_channel");
}

void Session::accept(bool offer, bool dataChannel) {
  clearTimer();
  const Settings& s = _server.settings();
  if (offer) {
    // The values are copied into the offerer's configuration, so later changes to pattern, size,
    // label or offer shape reach the next session and not this one. Frame rate and bitrate come
    // from the client's request instead.
    OffererConfig c;
    c.pattern = s.video.pattern;
    c.argb = s.video.argb;
    c.width = s.video.width;
    c.height = s.video.height;
    c.fps = _fps;
    c.bitrateKbps = _bitrateKbps;
    c.audio = s.audio;
    c.dataChannel = dataChannel;
    c.label = s.dataChannelLabel;
    c.shape = s.offerShape;
    c.stamp = s.video.stamp;
    Offerer::Events ev;
    // The callbacks hold a bare `this`, so the offerer must not outlive the session. end and the
    // destructor both drop it.
    ev.offer = [this](const std::string& sdp) { send(Json{{"type", "offer"}, {"sdp", sdp}}); };
    ev.candidate = [this](int mline, const std::string& candidate) {
      ++_candidatesSent;
      send(Json{{"type", "ice"}, {"candidate", candidate}, {"mline_index", mline}});
    };
    ev.channelState = [this](const ChannelInfo& c) {
      _server.log("session " + _id + ": data channel " + std::to_string(c.index) + " \"" + c.label + "\" " + c.state);
      // Runs on each opening, so a channel opened later through the control endpoint gets a cursor
      // as well. The setting is read at that moment.
      if (c.state != "open" || !_server.settings().cursorOnOpen) return;
      // As a desktop shows its pointer at once; a failure here must not
      // unwind into GLib.
      try {
        sendCursor(Json::object());
      } catch (const ApiError& e) {
        _server.warn("session " + _id + ": no first cursor: " + e.message);
      } catch (const std::exception& e) {
        _server.warn("session " + _id + ": no first cursor: " + e.what());
      }
    };
    ev.channelMessage = [this](const ChannelInfo& c, const std::string& bytes, bool binary) {
      _server.recorder().add("data", _id, c.label, bytes, binary);
      // Binary messages on a data channel are recorded but not parsed, unlike binary frames on the
      // session socket.
      if (!binary) handleDataMessage(c, bytes);
    };
    ev.peerState = [this](const std::string& what, const std::string& state) {
      _server.log("session " + _id + ": " + what + " " + state);
    };
    ev.error = [this](const std::string& text) {
      _lastError = text;
      _server.warn("session " + _id + ": " + text);
    };
    try {
      // If the offerer cannot be built, _offerer stays null and the client gets a rejection with
      // the reason instead of an accepted session that shows nothing.
      _offerer = std::make_unique<Offerer>(c, std::move(ev));
    } catch (const std::exception& e) {
      _server.warn("session " + _id + ": " + e.what());
      return reject(std::string("The streaming server cannot stream: ") + e.what());
    }
  }
  _phase = Phase::accepted;
  SessionDesk::Link link;
  link.send = [this](const std::string& text) { sendText(_conn, text); };
  // Out of the desk's own call: the close may run the session's end.
  link.cut = [this] {
    _server.log("session " + _id + ": socket cut by a test control");
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Session*>(data);
          if (socketOpen(self->_conn))
            soup_websocket_connection_close(self->_conn, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, "cut by a test control");
          return G_SOURCE_REMOVE;
        },
        this);
  };
  link.log = [this](const std::string& line) { _server.log("session " + _id + ": " + line); };
  _desk = std::make_unique<SessionDesk>(_server.desk(), std::move(link));
  // These two messages go out before the offerer starts, so the client hears that it is accepted,
  // and at what size, before an offer.
  send(Json{{"type", "connection_accepted"}, {"session_id", _id}});
  send(Json{{"type", "connected"}, {"width", s.video.width}, {"height", s.video.height}});
  _server.log("session " + _id + " accepted (" + std::to_string(_bitrateKbps) + " kbit/s, " + std::to_string(_fps) +
              " fps)");
  // Started last: the offerer's callbacks send on this socket, and the phase must already be
  // accepted for the client's answer to be handled.
  if (_offerer) _offerer->start();
}

void Session::reject(const std::optional<std::string>& reason) {
  // Called for its 409 alone, so that nothing below changes when there is no socket to send on.
  liveSocket();
  Json m = Json::object();
  m["type"] = "connection_rejected";
  if (reason) m["reason"] = *reason;
  send(m);
  // A session can be rejected after it was accepted, so a running stream is dropped here. The new
  // phase keeps later answers and candidates from being handled.
  _offerer.reset();
  _phase = Phase::rejected;
  clearTimer();
  // Closed a little later: the client reads the rejection before the close.
  _timer = g_timeout_add_seconds(
      kRejectedLingerS,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Session*>(data);
        self->_timer = 0;
        if (socketOpen(self->_conn)) soup_websocket_connection_close(self->_conn, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
        return G_SOURCE_REMOVE;
      },
      this);
}

// Problems with an answer are reported to the client, because without a valid one the stream
// cannot start. The session stays accepted, so the client may send another.
void Session::handleAnswer(const Json& message) {
  if (!_offerer) return sendError("This session streams no media: no answer is expected", "unexpected_answer");
  const Json& sdp = message.contains("sdp") ? message["sdp"] : Json();
  if (!sdp.is_string()) return sendError("Malformed answer: sdp must be a string", "bad_answer");
  if (auto why = _offerer->setAnswer(sdp.get<std::string>())) return sendError("Malformed answer: " + *why, "bad_answer");
  _server.log("session " + _id + ": answer applied");
}

// Unlike a bad answer, a bad candidate is dropped with a warning and no word to the client: others
// may still connect the peers. The counter at the end includes only those the offerer took.
void Session::handleIce(const Json& message) {
  if (!_offerer) return;
  const Json& c = message.contains("candidate") ? message["candidate"] : Json();
  const Json& m = message.contains("mline_index") ? message["mline_index"] : Json();
  if (!c.is_string() || !m.is_number_integer()) {
    _server.warn("session " + _id + ": dropped an ice message without a candidate text and an integer mline_index");
    return;
  }
  if (auto why = _offerer->addCandidate(m.get<int>(), c.get<std::string>())) {
    _server.warn("session " + _id + ": dropped a candidate: " + *why);
    return;
  }
  ++_candidatesReceived;
}

void Session::handleDataMessage(const ChannelInfo&, const std::string& text) {
  Json message;
  if (auto why = parseObject(text, message)) {
    _server.warn("session " + _id + ": dropped a data-channel message that is " + *why);
    return;
  }
  const std::string type = typeOf(message);
  if (type == "get_info") {
    // Read for each message, so a test can switch the replies off while a session is running.
    if (!_server.settings().answerGetInfo) return;
    const Settings& s = _server.settings();
    Json r = Json::object();
    r["type"] = "info_response";
    // Echoed as it came, whatever its JSON type, so the client can match the reply to its request.
    if (message.contains("request_id")) r["request_id"] = message["request_id"];
    r["cpu_usage"] = s.cpuUsage;
    r["memory_usage"] = s.memoryUsage;
    // The offerer's own figure is preferred; the stored one stands in where there is no offerer.
    r["video_bitrate"] = _offerer ? _offerer->bitrateKbps() : _bitrateKbps;
    r["audio_bitrate"] = s.audio ? 64 : 0;
    r["codec"] = "H264";
    r["fps"] = _fps;
    if (_offerer) _offerer->send(dump(r));
  } else if (type == "set_cursor_visible") {
    Json r = Json::object();
    r["type"] = "cursor_visible_updated";
    if (message.contains("visible") && message["visible"].is_boolean()) {
      r["success"] = true;
      r["visible"] = message["visible"];
    } else {
      // A missing or non-boolean "visible" gets a reply that says so, instead of silence.
      r["success"] = false;
      r["error"] = "visible must be true or false";
    }
    if (_offerer) _offerer->send(dump(r));
  }
  // "input" and anything else: recorded only.
}

void Session::closeSocket(int code, const std::string& reason) {
  // An empty reason is passed as null, so the close frame carries the code alone. The session ends
  // when "closed" arrives.
  soup_websocket_connection_close(liveSocket(), static_cast<gushort>(code), reason.empty() ? nullptr : reason.c_str());
}

void Session::breakSocket() { violateProtocol(liveSocket()); }

void Session::sendRaw(const std::string& bytes, bool binary) {
  SoupWebsocketConnection* conn = liveSocket();
  if (binary)
    soup_websocket_connection_send_binary(conn, bytes.data(), bytes.size());
  else
    sendText(conn, bytes);
}

void Session::closeDataChannel() {
  if (!offerer().closeChannel()) fail(409, "Session " + _id + " has no open data channel");
}

void Session::openDataChannel(const std::string& label) { offerer().openChannel(label); }

void Session::closePeer(const std::string& how) {
  // The offerer object is kept after the peer is closed, so describe can still report its state
  // and channels.
  if (auto why = offerer().closePeer(how)) fail(409, "Session " + _id + ": " + *why);
  _server.log("session " + _id + ": peer connection closed (" + how + ") by a test control; the socket stays");
}

void Session::sendOnDataChannel(const std::string& text) {
  if (!offerer().send(text)) fail(409, "Session " + _id + " has no open data channel");
}

// Builds one cursor message, sends it on the data channel and returns it. The request may be
// empty: that gives the arrow with its own hotspot and size, which is what a newly opened channel
// receives.
Json Session::sendCursor(const Json& request) {
  Offerer& o = offerer();
  const ChannelInfo* channel = o.currentChannel();
  // Checked before the fields, so a session without a channel answers 409 whatever the request
  // holds. The channel can still close before the send, which is why that result is tested again
  // at the end.
  if (!channel || channel->state != "open") fail(409, "Session " + _id + " has no open data channel");
  auto field = [&](const char* name) -> const Json* {
    auto it = request.find(name);
    return it == request.end() ? nullptr : &*it;
  };
  Json m = Json::object();
  m["type"] = "cursor";
  const Json* override = field("override_type");
  if (override) {
    if (!override->is_string()) fail(400, "Field 'override_type' must be a string");
    m["override_type"] = *override;
  }
  const Json* shape = field("shape");
  const Json* png = field("png_data");
  // The image is left out in one case: "override_type" given with neither "shape" nor "png_data".
  // An empty request has no override, so it gets an image; an override together with a shape gets
  // both.
  if (shape || png || !override) {
    std::string name = "arrow";
    if (shape) {
      if (!shape->is_string()) fail(400, "Field 'shape' must be a string");
      name = shape->get<std::string>();
    }
    // Needed even when the caller supplies "png_data", because the named shape still provides the
    // default hotspot and size.
    CursorImage image = cursorImage(name);
    if (image.png.empty()) fail(400, "Field 'shape' must be \"arrow\" or \"cross\"");
    if (png) {
      if (!png->is_string()) fail(400, "Field 'png_data' must be a string");
      m["png_data"] = *png;
    } else {
      gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(image.png.data()), image.png.size());
      m["png_data"] = b64;
      g_free(b64);
    }
    // Starts from the image's values and overwrites those the request gives: a hotspot of {"x": 3}
    // changes x and keeps the image's y. Other members are ignored.
    auto pair = [&](const char* name, const char* a, const char* b, int da, int db) {
      Json out = Json{{a, da}, {b, db}};
      if (const Json* given = field(name)) {
        if (!given->is_object()) fail(400, std::string("Field '") + name + "' must be an object");
        for (const char* k : {a, b})
          if (given->contains(k)) {
            if (!(*given)[k].is_number()) fail(400, std::string("Field '") + name + "." + k + "' must be a number");
            out[k] = (*given)[k];
          }
      }
      return out;
    };
    m["hotspot"] = pair("hotspot", "x", "y", image.hotspotX, image.hotspotY);
    m["original_size"] = pair("size", "width", "height", image.width, image.height);
  }
  // An explicit null sends no serial, and a number is sent as given. The counter only moves up: if
  // it stands at 4, a given 10 lifts it to 10 and the next automatic serial is 11, while a given 2
  // leaves it at 4. A message with an override alone gets no automatic serial, since it carries no
  // image.
  if (const Json* serial = field("serial")) {
    if (!serial->is_null()) {
      if (!serial->is_number_integer()) fail(400, "Field 'serial' must be an integer or null");
      m["serial"] = *serial;
      _cursorSerial = std::max(_cursorSerial, serial->get<int64_t>());
    }
  } else if (m.contains("png_data")) {
    m["serial"] = ++_cursorSerial;
  }
  if (!o.send(dump(m))) fail(409, "Session " + _id + " has no open data channel");
  return m;
}

// Announces a bitrate change on the data channel, the session socket or both. With "success" false
// the stream is left alone and the client merely told of a failure, so a test can rehearse the
// refusal.
Json Session::changeBitrate(const Json& request) {
  auto it = request.find("bitrate");
  if (it == request.end() || !it->is_number_integer() || it->get<int64_t>() < 1 || it->get<int64_t>() > 1000000)
    fail(400, "Field 'bitrate' must be an integer from 1 to 1000000 (kbit/s)");
  int kbps = it->get<int>();
  bool success = true;
  if (request.contains("success")) {
    if (!request["success"].is_boolean()) fail(400, "Field 'success' must be true or false");
    success = request["success"].get<bool>();
  }
  std::string target = "video";
  if (request.contains("target")) {
    if (!request["target"].is_string()) fail(400, "Field 'target' must be a string");
    target = request["target"].get<std::string>();
  }
  std::string via = "data";
  if (request.contains("via")) {
    if (!request["via"].is_string()) fail(400, "Field 'via' must be a string");
    via = request["via"].get<std::string>();
    if (via != "data" && via != "session" && via != "both") fail(400, "Field 'via' must be \"data\", \"session\" or \"both\"");
  }
  Json m = Json::object();
  m["type"] = "bitrate_updated";
  m["target"] = target;
  m["bitrate"] = kbps;
  m["success"] = success;
  if (success) {
    // steady_clock cannot jump with the system time, so the difference is not negative. It covers
    // the setBitrate call and nothing else.
    auto started = std::chrono::steady_clock::now();
    if (_offerer) _offerer->setBitrate(kbps);
    _bitrateKbps = kbps;
    m["latency_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                          .count();
  } else {
    std::string error = "Bitrate change refused by a test control";
    if (request.contains("error")) {
      if (!request["error"].is_string()) fail(400, "Field 'error' must be a string");
      error = request["error"].get<std::string>();
    }
    m["error"] = error;
  }
  // "session" skips this line and so works without an offerer; "data" skips the next one. For
  // "both" the data channel goes first, and a failure there means nothing is sent on the socket.
  if (via != "session" && !offerer().send(dump(m))) fail(409, "Session " + _id + " has no open data channel");
  if (via != "data") sendText(liveSocket(), dump(m));
  return m;
}

void Session::setColor(uint32_t argb) { offerer().setColor(argb); }

Json Session::stampedFrames(int64_t after) {
  // There is a stamper only if video.stamp was on when this session was accepted; turning it on
  // later does not help a running one.
  const auto& stamper = offerer().stamper();
  if (!stamper) fail(409, "Session " + _id + " streams no frame stamp (setting video.stamp)");
  Json frames = Json::array();
  // Each row is a pair, the frame's number followed by the time it was made.
  for (const auto& f : stamper->framesAfter(after)) frames.push_back(Json::array({f.frame, f.madeUs}));
  return Json{{"clock", "monotonic"}, {"stamped", stamper->stamped()}, {"frames", std::move(frames)}};
}

Json Session::sendClipboard(const Json& request) {
  liveSocket();
  // The desk is created in accept and dropped in end, so a session still waiting for its
  // connect_request gets this 409 although its socket is open.
  if (!_desk) fail(409, "Session " + _id + " is not accepted");
  return _desk->sendClipboard(request);
}

Json Session::describeTransfers() const { return _desk ? _desk->describe() : Json::array(); }

// Members with nothing to tell are left out instead of sent empty, so a missing "ended" means the
// session is still running. The connection states and channels come from the offerer and disappear
// when it is dropped.
Json Session::describe() const {
  Json j = Json::object();
  j["id"] = _id;
  j["user"] = _user;
  if (!_vmid.empty()) j["vmid"] = _vmid;
  // The ticket is the session's key: shown to nobody.
  j["path"] = _expectedPath.substr(0, _expectedPath.rfind('/') + 1) + "<ticket>";
  j["phase"] = phaseName(_phase);
  if (!_script.action.empty()) j["control"] = _script.action;
  if (!_endReason.empty()) j["ended"] = _endReason;
  if (!_clientInfo.is_null()) j["clientInfo"] = _clientInfo;
  if (!_turn.is_null()) j["turn"] = _turn;
  j["bitrate"] = _bitrateKbps;
  j["fps"] = _fps;
  if (_offerer) {
    j["connectionState"] = _offerer->connectionState();
    j["iceConnectionState"] = _offerer->iceState();
    j["offers"] = _offerer->offersMade();
    Json channels = Json::array();
    for (const auto& c : _offerer->channels())
      channels.push_back(Json{{"index", c.index},
                              {"label", c.label},
                              {"id", c.id},
                              {"state", c.state},
                              {"received", c.received},
                              {"sent", c.sent}});
    j["dataChannels"] = channels;
  }
  j["candidatesSent"] = _candidatesSent;
  j["candidatesReceived"] = _candidatesReceived;
  if (_offerer) j["peerClosed"] = _offerer->peerClosed();
  j["cursorSerial"] = _cursorSerial;
  if (!_lastError.empty()) j["lastError"] = _lastError;
  return j;
}

// ---------------------------------------------------------------------------
// The server.

StreamingServer::StreamingServer(SoupServer* server, World& world, Settings settings, bool verbose)
    : _server(SOUP_SERVER(g_object_ref(server))), _world(world), _startSettings(settings),
      _settings(std::move(settings)), _verbose(verbose) {
  // A repeated gst_init does nothing, so it does not matter whether knownPattern has already
  // called it.
  gst_init(nullptr, nullptr);
  // Both handlers sit on "/ws". The plain one sees the handshake first and can refuse it by
  // setting a status; if it sets none, libsoup completes the upgrade and calls the WebSocket
  // handler.
  soup_server_add_handler(_server, "/ws", &StreamingServer::onRequest, this, nullptr);
  soup_server_add_websocket_handler(_server, "/ws", nullptr, nullptr, &StreamingServer::onSocket, this, nullptr);
}

StreamingServer::~StreamingServer() {
  // Handlers first, so no request can reach a half-destroyed server. Sessions are cleared before
  // drainTeardowns, because dropping their offerers is what leaves pipelines to wait for.
  soup_server_remove_handler(_server, "/ws");
  if (_reapSource) g_source_remove(_reapSource);
  _logins.clear();
  _sessions.clear();
  // The main loop has stopped: the pipelines are waited for here.
  Offerer::drainTeardowns();
  g_object_unref(_server);
}

void StreamingServer::log(const std::string& line) const {
  if (_verbose) std::cerr << "orvik-devserver: stream: " << line << "\n";
}

void StreamingServer::warn(const std::string& line) const { std::cerr << "orvik-devserver: stream: " << line << "\n"; }

void StreamingServer::onRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
  static_cast<StreamingServer*>(self)->route(msg, path ? path : "");
}

// Returning without a status lets the upgrade go on; answer sets one and so stops it. Whatever
// onSocket needs later is attached to the message.
void StreamingServer::route(SoupServerMessage* msg, const std::string& path) {
  const char* upgrade = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Upgrade");
  if (!upgrade || g_ascii_strcasecmp(upgrade, "websocket") != 0)
    return answer(msg, 400, "This path takes a WebSocket connection");

  static const std::string kLogin = "/ws/connect";
  static const std::string kSession = "/ws/session/";
  // Compares the end of the path, so a login may sit below a prefix. "/ws/connect" has 11
  // characters and gives the prefix "/"; "/ws/a/ws/connect" has 16, and 16 - 11 + 1 = 6 characters
  // give "/ws/a/".
  if (path.size() >= kLogin.size() && path.compare(path.size() - kLogin.size(), kLogin.size(), kLogin) == 0) {
    LoginScript script = takeLoginScript();
    if (script.action == "refuse_upgrade") {
      log("login socket refused at the handshake by a test control");
      return answer(msg, 403, "Login refused by a test control");
    }
    // Everything before "ws/connect", its trailing "/" included.
    auto* pending = new std::pair<std::string, LoginScript>(path.substr(0, path.size() - kLogin.size() + 1), script);
    // The message owns the pair from here on and deletes it when it is freed, also when the
    // upgrade never completes.
    g_object_set_data_full(G_OBJECT(msg), "orvik-stream-login", pending,
                           [](gpointer d) { delete static_cast<std::pair<std::string, LoginScript>*>(d); });
    return;
  }
  auto at = path.rfind(kSession);
  if (at != std::string::npos) {
    std::string ticket = path.substr(at + kSession.size());
    Session* found = nullptr;
    // The ticket alone is not enough: the whole path has to match too, so a URL opened under
    // another prefix than the login's is a miss. Ended and claimed sessions are passed over.
    for (auto& s : _sessions)
      if (!s->ended() && !s->claimed() && equalSecret(s->ticket(), ticket) && s->expectedPath() == path) found = s.get();
    // One answer for every kind of miss: a URL does not tell what it missed.
    if (!found) return answer(msg, 404, "No such session");
    // Taken after the match, so a wrong URL does not use up a count of the script.
    SessionScript script = takeSessionScript();
    if (script.action == "refuse_upgrade") {
      // Claimed before it is ended, so that describe can show which control refused it.
      found->claim(script);
      found->end("its socket was refused by a test control");
      return answer(msg, 403, "Session refused by a test control");
    }
    found->claim(script);
    // Stores the id and not a pointer: the session may end or be deleted before the socket is
    // ready, so onSocket looks it up again.
    g_object_set_data_full(G_OBJECT(msg), "orvik-stream-session", g_strdup(found->id().c_str()), g_free);
    return;
  }
  answer(msg, 404, "Not found");
}

void StreamingServer::onSocket(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* conn,
                               gpointer data) {
  auto* self = static_cast<StreamingServer*>(data);
  if (auto* pending =
          static_cast<std::pair<std::string, LoginScript>*>(g_object_get_data(G_OBJECT(msg), "orvik-stream-login"))) {
    self->_logins.push_back(std::make_unique<LoginSocket>(*self, "l" + std::to_string(self->_nextLogin++), conn,
                                                          pending->first, pending->second));
    return;
  }
  if (auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(msg), "orvik-stream-session"))) {
    for (auto& s : self->_sessions)
      if (s->id() == id && !s->ended()) return s->attach(conn);
  }
  // Reached when the session ended between the handshake and the finished upgrade, or when no
  // finding was attached to the message.
  soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "no session");
}

// Serves scripts in the order they were queued; an empty queue gives a default script, which means
// normal behaviour. A count of 2 goes to 1 on the first call, reaches 0 on the second and is
// popped. A count of -1 is never lowered, so it hides the scripts behind it until they are
// cleared.
LoginScript StreamingServer::takeLoginScript() {
  if (_loginScripts.empty()) return {};
  LoginScript s = _loginScripts.front();
  if (_loginScripts.front().remaining > 0 && --_loginScripts.front().remaining == 0) _loginScripts.pop_front();
  return s;
}

// The same countdown on a queue of its own, so login and session scripts do not use each other up.
SessionScript StreamingServer::takeSessionScript() {
  if (_sessionScripts.empty()) return {};
  SessionScript s = _sessionScripts.front();
  if (_sessionScripts.front().remaining > 0 && --_sessionScripts.front().remaining == 0) _sessionScripts.pop_front();
  return s;
}

void StreamingServer::clearScripts() {
  _loginScripts.clear();
  _sessionScripts.clear();
}

Json StreamingServer::describeScripts() const {
  Json login = Json::array(), session = Json::array();
  for (const auto& s : _loginScripts) {
    // "count" is what remains, not what was asked for: a script queued for 3 and used once shows
    // 2.
    Json j = Json{{"action", s.action}, {"count", s.remaining}};
    if (s.error) j["error"] = *s.error;
    login.push_back(j);
  }
  for (const auto& s : _sessionScripts) {
    Json j = Json{{"action", s.action}, {"count", s.remaining}};
    if (s.reason) j["reason"] = *s.reason;
    session.push_back(j);
  }
  return Json{{"login", login}, {"session", session}};
}

Json StreamingServer::describeSessions() const {
  Json list = Json::array();
  for (const auto& s : _sessions) list.push_back(s->describe());
  return list;
}

Session& StreamingServer::session(const std::string& id) {
  // New sessions are appended, so searching from the back finds the newest one still running. The
  // reference is good only until the session is reaped or the server reset, so callers should not
  // keep it.
  if (id == "current") {
    for (auto it = _sessions.rbegin(); it != _sessions.rend(); ++it)
      if (!(*it)->ended()) return **it;
    fail(404, "No session is running");
  }
  for (auto& s : _sessions)
    if (s->id() == id) return *s;
  fail(404, "Session not found");
}

// Nullopt means accepted. A configured account decides by itself: if its password is wrong, a
// minted login of the same name is not tried. The minted kind sets `vmid`; for an account it stays
// as the caller passed it.
std::optional<std::string> StreamingServer::checkLogin(const std::string& user, const std::string& password,
                                                       std::string& vmid) {
  static const std::string kRefused = "Invalid username or password";
  for (const auto& a : _settings.accounts)
    if (a.username == user) return equalSecret(a.password, password) ? std::nullopt : std::optional(kRefused);
  const StreamLogin* minted = _world.state().findStreamLogin(user);
  // The password is checked before the name is marked as used, so a mistyped one does not spend
  // the login.
  if (!minted || _usedLogins.count(user) || !equalSecret(minted->pass, password)) return kRefused;
  // A login minted with a connection answer serves one session.
  _usedLogins.insert(user);
  vmid = minted->vmid;
  return std::nullopt;
}

// Sessions whose URL has not been opened yet are counted too, so an abandoned login holds its
// place until its ticket runs out.
int StreamingServer::liveSessions() const {
  return static_cast<int>(std::count_if(_sessions.begin(), _sessions.end(), [](const auto& s) { return !s->ended(); }));
}

Session* StreamingServer::startSession(const std::string& user, const std::string& vmid, const std::string& prefix,
                                       bool relativeUrl, std::string& wsUrl) {
  if (liveSessions() >= _settings.maxSessions) {
    warn("no free session (" + std::to_string(_settings.maxSessions) + " in use)");
    return nullptr;
  }
  std::string ticket = randomHex(16);
  // ws_url is read relative to the path the client logged in on.
  std::string tail = "ws/session/" + ticket;
  // For a login on prefix "/ws/a/" the client is told "ws/session/" plus the ticket when
  // `relativeUrl` is set, and the same with a leading "/" otherwise. The path expected later is
  // the prefix plus the tail in both cases.
  wsUrl = relativeUrl ? tail : "/" + tail;
  _sessions.push_back(std::make_unique<Session>(*this, "s" + std::to_string(_nextSession++), ticket, user, vmid,
                                                prefix + tail));
  // The list keeps ownership; the caller gets a borrowed pointer for immediate use.
  return _sessions.back().get();
}

void StreamingServer::scheduleReap() {
  // Several sockets closing in the same turn share one pending reap.
  if (_reapSource) return;
  _reapSource = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* self = static_cast<StreamingServer*>(data);
        // Cleared before reap runs, so that a close during the reap can schedule another one.
        self->_reapSource = 0;
        self->reap();
        return G_SOURCE_REMOVE;
      },
      this);
}

// Gone sockets are dropped out of their own signal handlers, on the next turn
// of the loop.
void StreamingServer::reap() {
  // Closed login sockets go at once, while ended sessions are kept up to a limit. With 34 ended
  // and a limit of 32, the loop erases the two that stand earliest in the list and steps over
  // running ones.
  std::erase_if(_logins, [](const auto& l) { return l->closed(); });
  size_t ended = std::count_if(_sessions.begin(), _sessions.end(), [](const auto& s) { return s->ended(); });
  for (auto it = _sessions.begin(); it != _sessions.end() && ended > kKeptEndedSessions;) {
    if ((*it)->ended()) {
      it = _sessions.erase(it);
      --ended;
    } else {
      ++it;
    }
  }
}

// Brings the server back to its state at start, ids included: the next login is "l1" and the next
// session "s1". Sessions go before the desk, because each accepted one holds a SessionDesk built
// on it. Open sockets are closed by the destructors, with their handlers already disconnected, so
// no closing message is handled afterwards.
void StreamingServer::reset() {
  _logins.clear();
  _sessions.clear();
  clearScripts();
  _recorder.reset();
  _desk.reset();
  _usedLogins.clear();
  _settings = _startSettings;
  _nextLogin = 1;
  _nextSession = 1;
}

}  // namespace devserver::streaming
