#include "devserver/json_server.h"

#include <algorithm>
#include <exception>

namespace devserver {

int64_t monotonicMs() { return g_get_monotonic_time() / 1000; }

std::string Request::bearer() const {
  static const std::string scheme = "Bearer ";
  if (authorization.size() <= scheme.size()) return "";
  if (g_ascii_strncasecmp(authorization.c_str(), scheme.c_str(), scheme.size()) != 0) return "";
  std::string token = authorization.substr(scheme.size());
  token.erase(0, token.find_first_not_of(' '));
  while (!token.empty() && token.back() == ' ') token.pop_back();
  return token;
}

bool nestingWithin(const std::string& text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

Json Request::jsonObject(bool emptyIsObject) const {
  if (body.empty()) {
    if (emptyIsObject) return Json::object();
    fail(400, "Request body is missing (a JSON object is expected)");
  }
  if (body.size() > kMaxBodyBytes) fail(413, "Request body is too large");
  // The JSON library copies and writes nested values recursively; a deep
  // document would exhaust the stack.
  if (!nestingWithin(body, kMaxJsonDepth)) fail(400, "JSON body is nested too deeply");
  Json value = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) fail(400, "Malformed JSON body");
  if (!value.is_object()) fail(400, "Request body must be a JSON object");
  return value;
}

Reply Reply::json(const Json& value, int status) {
  Reply r;
  r.status = status;
  // Invalid UTF-8 taken in from a request is replaced rather than thrown on.
  r.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

Reply Reply::error(int status, const std::string& message) {
  return json(Json{{"success", false}, {"message", message}}, status);
}

struct JsonServer::Pending {
  JsonServer* server;
  SoupServerMessage* msg;
  Request request;
  std::optional<Reply> reply;
  int64_t startedMs;
  gulong disconnectHandler = 0;
  bool disconnected = false;
  guint timer = 0;
};

JsonServer::JsonServer(SoupServer* server) : _server(SOUP_SERVER(g_object_ref(server))) {
  gboolean raw = FALSE;
  g_object_get(_server, "raw-paths", &raw, nullptr);
  if (!raw) g_error("JsonServer needs a SoupServer made with \"raw-paths\" TRUE");
  soup_server_add_handler(_server, nullptr, &JsonServer::onRequest, this, nullptr);
}

JsonServer::~JsonServer() {
  for (Pending* p : _pending) {
    g_source_remove(p->timer);
    g_signal_handler_disconnect(p->msg, p->disconnectHandler);
    g_object_unref(p->msg);
    delete p;
  }
  soup_server_remove_handler(_server, nullptr);
  g_object_unref(_server);
}

void JsonServer::route(const std::string& method, const std::string& pattern, Handler handler) {
  Route r;
  r.method = method;
  gchar** parts = g_strsplit(pattern.c_str(), "/", -1);
  for (gchar** p = parts; *p; ++p)
    if (**p) r.segments.emplace_back(*p);
  g_strfreev(parts);
  r.handler = std::move(handler);
  _routes.push_back(std::move(r));
}

int JsonServer::port() const {
  GSList* uris = soup_server_get_uris(_server);
  int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  return port;
}

void JsonServer::onRequest(SoupServer*, SoupServerMessage* msg, const char*, GHashTable* query, gpointer self) {
  static_cast<JsonServer*>(self)->handle(msg, query);
}

namespace {

// Splits the raw path at "/" first, then decodes each segment once, so that
// "%2F" stays inside its id and "%2531" stays "%31". False for an escape that
// is malformed or decodes to NUL (no id or route can hold one).
bool splitPath(const char* path, std::vector<std::string>& out, std::string& joined) {
  gchar** parts = g_strsplit(path, "/", -1);
  bool ok = true;
  for (gchar** p = parts; *p && ok; ++p) {
    if (!**p) continue;
    gchar* decoded = g_uri_unescape_segment(*p, nullptr, nullptr);
    if (!decoded) {
      ok = false;
      break;
    }
    out.emplace_back(decoded);
    g_free(decoded);
    joined += "/" + out.back();
  }
  g_strfreev(parts);
  if (joined.empty()) joined = "/";
  return ok;
}

}  // namespace

Reply JsonServer::dispatch(Request& request) {
  try {
    const auto& segments = request.segments;
    bool pathMatched = false;
    for (const Route& r : _routes) {
      if (r.segments.size() != segments.size()) continue;
      std::map<std::string, std::string> params;
      bool match = true;
      for (size_t i = 0; i < segments.size() && match; ++i) {
        const std::string& want = r.segments[i];
        if (want.size() > 2 && want.front() == '{' && want.back() == '}')
          params[want.substr(1, want.size() - 2)] = segments[i];
        else
          match = want == segments[i];
      }
      if (!match) continue;
      pathMatched = true;
      if (r.method != request.method) continue;
      request.params = std::move(params);
      return r.handler(request);
    }
    if (pathMatched) return Reply::error(405, "Method not allowed");
    return Reply::error(404, "Not found");
  } catch (const ApiError& e) {
    return Reply::error(e.status, e.message);
  } catch (const std::exception& e) {
    return Reply::error(500, std::string("Internal error: ") + e.what());
  }
}

void JsonServer::handle(SoupServerMessage* msg, GHashTable* query) {
  const int64_t started = monotonicMs();
  Request request;
  request.method = soup_server_message_get_method(msg);
  GUri* uri = soup_server_message_get_uri(msg);
  if (const char* q = g_uri_get_query(uri)) request.rawQuery = q;
  if (query) {
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, query);
    while (g_hash_table_iter_next(&it, &k, &v))
      request.query[static_cast<const char*>(k)] = v ? static_cast<const char*>(v) : "";
  }
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  if (body && body->length > 0) request.body.assign(body->data, static_cast<size_t>(body->length));
  if (const char* auth = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Authorization"))
    request.authorization = auth;

  if (!splitPath(g_uri_get_path(uri), request.segments, request.path)) {
    send(msg, request, Reply::error(400, "Malformed request path: a bad percent escape or an encoded NUL"), started);
    return;
  }

  Decision decision;
  try {
    if (before) decision = before(request);
  } catch (const ApiError& e) {
    decision.reply = Reply::error(e.status, e.message);
  }

  if (decision.delayMs <= 0) {
    send(msg, request, decision.reply ? *decision.reply : dispatch(request), started);
    return;
  }

  // A delayed answer: the message waits paused while the loop serves others.
  auto* pending = new Pending{this, SOUP_SERVER_MESSAGE(g_object_ref(msg)), request, decision.reply, started};
  pending->disconnectHandler = g_signal_connect_swapped(
      msg, "disconnected", G_CALLBACK(+[](Pending* p) { p->disconnected = true; }), pending);
  soup_server_message_pause(msg);
  _pending.push_back(pending);
  pending->timer = g_timeout_add(
      static_cast<guint>(std::min<int64_t>(decision.delayMs, 600000)),
      +[](gpointer data) -> gboolean {
        auto* p = static_cast<Pending*>(data);
        JsonServer* self = p->server;
        self->_pending.erase(std::find(self->_pending.begin(), self->_pending.end(), p));
        g_signal_handler_disconnect(p->msg, p->disconnectHandler);
        if (!p->disconnected) {
          Reply reply = p->reply ? *p->reply : self->dispatch(p->request);
          self->send(p->msg, p->request, reply, p->startedMs);
          soup_server_message_unpause(p->msg);
        }
        g_object_unref(p->msg);
        delete p;
        return G_SOURCE_REMOVE;
      },
      pending);
}

void JsonServer::send(SoupServerMessage* msg, const Request& request, const Reply& reply, int64_t startedMs) {
  SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
  if (headers)
    for (const auto& [name, value] : headers()) soup_message_headers_replace(out, name.c_str(), value.c_str());
  soup_server_message_set_status(msg, static_cast<guint>(reply.status), nullptr);
  soup_server_message_set_response(msg, reply.contentType.c_str(), SOUP_MEMORY_COPY, reply.body.data(),
                                   reply.body.size());
  if (after) after(request, reply, monotonicMs() - startedMs);
}

}  // namespace devserver
