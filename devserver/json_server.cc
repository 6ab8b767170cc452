/*
 * Accepts connections, measures each one's request head, and passes those within the limit to
 * libsoup, which calls back with parsed requests. The accept callback starts a Guarded, which
 * reads (after a TLS handshake when there is a certificate) up to the blank line, then either
 * hands the bytes over in a prefixed stream or answers 414 or 431 itself. From libsoup a request
 * goes through handle, the before hook, dispatch and send; a delayed one waits as a Pending in
 * between. The work runs as callbacks on the main loop, and the shared lists have no locks.
 */
#include "devserver/json_server.h"

#include <algorithm>
#include <cstring>
#include <exception>

// ---- An input stream that first gives back bytes already read ---------------
// The guard below reads a connection's request head before libsoup sees it;
// libsoup then reads the connection through this stream, head first. It is
// pollable, as libsoup's non-blocking reads need, when its base is.

G_BEGIN_DECLS
#define DEVSERVER_TYPE_PREFIXED_INPUT (devserver_prefixed_input_get_type())
G_DECLARE_FINAL_TYPE(DevserverPrefixedInput, devserver_prefixed_input, DEVSERVER, PREFIXED_INPUT, GInputStream)
G_END_DECLS

struct _DevserverPrefixedInput {
  GInputStream parent_instance;
  GIOStream* connection;  // the real connection; closed with this stream
  GInputStream* base;     // its input
  // The first `offset` bytes of the prefix have been given out. The offset only grows, so once it
  // reaches the size, reads go to the base for good.
  GBytes* prefix;
  gsize offset;
};

static void devserver_prefixed_input_pollable_init(GPollableInputStreamInterface* iface);

G_DEFINE_FINAL_TYPE_WITH_CODE(DevserverPrefixedInput, devserver_prefixed_input, G_TYPE_INPUT_STREAM,
                              G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM,
                                                    devserver_prefixed_input_pollable_init))

static gsize prefixLeft(DevserverPrefixedInput* self) {
  return self->prefix ? g_bytes_get_size(self->prefix) - self->offset : 0;
}

// Copies at most what is left, so a read can be shorter than asked: with 300 bytes left and a
// count of 4096 it gives 300, and the next read goes to the base. Callers first check that
// something is left, since a return of 0 would mean end of stream.
static gssize takePrefix(DevserverPrefixedInput* self, void* buffer, gsize count) {
  gsize n = std::min(count, prefixLeft(self));
  std::memcpy(buffer, static_cast<const char*>(g_bytes_get_data(self->prefix, nullptr)) + self->offset, n);
  self->offset += n;
  return static_cast<gssize>(n);
}

static gssize prefixedRead(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  auto* self = DEVSERVER_PREFIXED_INPUT(stream);
  if (prefixLeft(self) > 0) return takePrefix(self, buffer, count);
  return g_input_stream_read(self->base, buffer, count, cancellable, error);
}

// Closing the input closes the connection underneath, because the stream libsoup holds is a simple
// pair that knows nothing of the socket or TLS layer.
static gboolean prefixedClose(GInputStream* stream, GCancellable* cancellable, GError** error) {
  auto* self = DEVSERVER_PREFIXED_INPUT(stream);
  return g_io_stream_close(self->connection, cancellable, error);
}

static void prefixedFinalize(GObject* object) {
  auto* self = DEVSERVER_PREFIXED_INPUT(object);
  g_clear_object(&self->base);
  g_clear_object(&self->connection);
  g_clear_pointer(&self->prefix, g_bytes_unref);
  G_OBJECT_CLASS(devserver_prefixed_input_parent_class)->finalize(object);
}

static void devserver_prefixed_input_class_init(DevserverPrefixedInputClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = prefixedFinalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = prefixedRead;
  G_INPUT_STREAM_CLASS(klass)->close_fn = prefixedClose;
}

static void devserver_prefixed_input_init(DevserverPrefixedInput*) {}

static gboolean prefixedCanPoll(GPollableInputStream* stream) {
  auto* self = DEVSERVER_PREFIXED_INPUT(stream);
  return G_IS_POLLABLE_INPUT_STREAM(self->base) &&
         g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(self->base));
}

static gboolean prefixedIsReadable(GPollableInputStream* stream) {
  auto* self = DEVSERVER_PREFIXED_INPUT(stream);
  return prefixLeft(self) > 0 || g_pollable_input_stream_is_readable(G_POLLABLE_INPUT_STREAM(self->base));
}

// While prefix bytes remain the socket may stay silent although there is data to read, so an idle
// source, ready at once, stands in for the base's own. Without it a request already read in full
// would wait for bytes that never come.
static GSource* prefixedCreateSource(GPollableInputStream* stream, GCancellable* cancellable) {
  auto* self = DEVSERVER_PREFIXED_INPUT(stream);
  GSource* child = prefixLeft(self) > 0 ? g_idle_source_new()
                                        : g_pollable_input_stream_create_source(G_POLLABLE_INPUT_STREAM(self->base),
                                                                                cancellable);
  GSource* source = g_pollable_source_new_full(stream, child, cancellable);
  g_source_unref(child);
  return source;
}

static gssize prefixedReadNonblocking(GPollableInputStream* stream, void* buffer, gsize count, GError** error) {
  auto* self = DEVSERVER_PREFIXED_INPUT(stream);
  if (prefixLeft(self) > 0) return takePrefix(self, buffer, count);
  return g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(self->base), buffer, count, nullptr, error);
}

static void devserver_prefixed_input_pollable_init(GPollableInputStreamInterface* iface) {
  iface->can_poll = prefixedCanPoll;
  iface->is_readable = prefixedIsReadable;
  iface->create_source = prefixedCreateSource;
  iface->read_nonblocking = prefixedReadNonblocking;
}

namespace devserver {

int64_t monotonicMs() { return g_get_monotonic_time() / 1000; }

// The scheme is matched without regard to case and spaces around the token are dropped: "bearer
// abc " gives "abc". Another scheme, or nothing after the scheme, gives an empty string.
std::string Request::bearer() const {
  static const std::string scheme = "Bearer ";
  if (authorization.size() <= scheme.size()) return "";
  if (g_ascii_strncasecmp(authorization.c_str(), scheme.c_str(), scheme.size()) != 0) return "";
  std::string token = authorization.substr(scheme.size());
  token.erase(0, token.find_first_not_of(' '));
  while (!token.empty() && token.back() == ' ') token.pop_back();
  return token;
}

// Counts open brackets outside strings and stops at the first one too deep: with maxDepth 2,
// "[[1]]" passes and "[[[" fails at its third bracket. It does not check that brackets match; a
// stray closer takes depth below zero, and the parser rejects such text afterwards.
bool nestingWithin(const std::string& text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // A backslash skips the next character, so an escaped quote does not end the string early.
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
  // Without exceptions the parser returns a discarded value for bad syntax, which becomes a 400
  // here instead of the 500 that dispatch gives other exceptions.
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

// A request whose answer is delayed. It holds a reference to the message and its own copy of the
// request, since handle's local one is gone by then. Either its timer or the server's destructor
// frees it, so the timer takes it out of _pending before deleting it.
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
  // With paths already decoded, splitPath would decode a second time and "%2531" would end as "1",
  // so a server made otherwise ends the program here.
  gboolean raw = FALSE;
  g_object_get(_server, "raw-paths", &raw, nullptr);
  if (!raw) g_error("JsonServer needs a SoupServer made with \"raw-paths\" TRUE");
  // A null path makes this the catch-all handler. It holds a bare pointer to this object, which is
  // why the destructor removes it.
  soup_server_add_handler(_server, nullptr, &JsonServer::onRequest, this, nullptr);
}

JsonServer::~JsonServer() {
  // Each timer and signal handler holds a Pending that points back to this object, so both are
  // removed before the Pending is deleted.
  for (Pending* p : _pending) {
    g_source_remove(p->timer);
    g_signal_handler_disconnect(p->msg, p->disconnectHandler);
    g_object_unref(p->msg);
    delete p;
  }
  if (_service) {
    g_socket_service_stop(_service);
    g_socket_listener_close(G_SOCKET_LISTENER(_service));
    g_object_unref(_service);
  }
  g_clear_object(&_certificate);
  soup_server_remove_handler(_server, nullptr);
  g_object_unref(_server);
}

// Empty segments are dropped, as splitPath does for requests, so "/a//b/" and "/a/b" are the same
// pattern. The order of calls matters: dispatch takes the first route that fits.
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
  if (_port) return _port;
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
    // For "/a%2Fb/c" the segments are "a/b" and "c" while joined is "/a/b/c". The joined form no
    // longer shows where an id ends, so routing uses the segments.
    out.emplace_back(decoded);
    g_free(decoded);
    joined += "/" + out.back();
  }
  g_strfreev(parts);
  if (joined.empty()) joined = "/";
  return ok;
}

}  // namespace

// Tries the routes in the order they were added. A path that fits with another method only sets a
// flag and the search goes on, since the right method may come later; 405 is the answer when none
// does. The handler runs inside the try block, so an ApiError or standard exception becomes a JSON
// answer instead of passing into libsoup's C code.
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
        // A {name} segment takes any text, while "{}" is too short for that and is compared
        // literally.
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

  // A path that cannot be decoded is answered before the hook runs, because its segments are
  // incomplete.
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
  // If the client leaves during the delay this only sets a flag. The timer still does the clean-up
  // and then skips the route, so the handler's effects do not happen either.
  pending->disconnectHandler = g_signal_connect_swapped(
      msg, "disconnected", G_CALLBACK(+[](Pending* p) { p->disconnected = true; }), pending);
  soup_server_message_pause(msg);
  _pending.push_back(pending);
  // Delays are cut to 600000 ms, which also keeps the 64-bit value within guint. The route runs
  // when the timer fires, so it sees the state of that moment, not that of the request's arrival.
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
          // libsoup may go on writing only now that send has filled in status and body.
          soup_server_message_unpause(p->msg);
        }
        g_object_unref(p->msg);
        delete p;
        return G_SOURCE_REMOVE;
      },
      pending);
}

// ---- The head guard ------------------------------------------------------------

namespace {

// One accepted connection until its head is known: then it goes to libsoup,
// or gets the refusal and is closed.
struct Guarded {
  SoupServer* soup;
  GSocketConnection* socket;
  GIOStream* stream = nullptr;  // the socket, or the TLS connection over it
  GByteArray* head = g_byte_array_new();
  char buffer[16384];
  size_t drained = 0;
  guint drainTimer = 0;
  GCancellable* cancel = g_cancellable_new();

  Guarded(SoupServer* s, GSocketConnection* c)
      : soup(SOUP_SERVER(g_object_ref(s))), socket(G_SOCKET_CONNECTION(g_object_ref(c))) {}
  ~Guarded() {
    // When draining ends before the timer fires, the timer must go too, or it would run with a
    // freed Guarded.
    if (drainTimer) g_source_remove(drainTimer);
    g_object_unref(cancel);
    if (stream) g_object_unref(stream);
    g_object_unref(socket);
    g_object_unref(soup);
    g_byte_array_unref(head);
  }
  GInputStream* in() const { return g_io_stream_get_input_stream(stream); }
  GOutputStream* out() const { return g_io_stream_get_output_stream(stream); }
};

// No read may be outstanding here, since its callback would get the freed Guarded. The stream is
// null when TLS could not be set up, and then the socket is closed directly.
void closeAndFree(Guarded* g) {
  g_io_stream_close(g->stream ? g->stream : G_IO_STREAM(g->socket), nullptr, nullptr);
  delete g;
}

// Where the head ends (just past its blank line), or 0 while it goes on.
size_t headEnd(const GByteArray* head) {
  const char* d = reinterpret_cast<const char*>(head->data);
  // Lines may end in "\n" or "\r\n". In "GET / HTTP/1.1\r\n\r\n" the first "\n" is at index 15 and
  // "\r\n" follows, so the result is 18, the full length. A blank line cut off by the end of the
  // data gives 0 and is found on a later call.
  for (size_t i = 0; i + 1 < head->len; ++i) {
    if (d[i] != '\n') continue;
    if (d[i + 1] == '\n') return i + 2;
    if (d[i + 1] == '\r' && i + 2 < head->len && d[i + 2] == '\n') return i + 3;
  }
  return 0;
}

// Gives the connection to libsoup and frees the Guarded. The head buffer may also hold the start
// of the body, and all of it goes into the prefix. Both addresses are passed along because a plain
// GIOStream cannot supply them.
void handOver(Guarded* g) {
  GError* error = nullptr;
  GSocketAddress* local = g_socket_connection_get_local_address(g->socket, &error);
  GSocketAddress* remote = local ? g_socket_connection_get_remote_address(g->socket, &error) : nullptr;
  if (!local || !remote) {
    g_clear_error(&error);
    g_clear_object(&local);
    closeAndFree(g);
    return;
  }
  auto* input = static_cast<DevserverPrefixedInput*>(g_object_new(DEVSERVER_TYPE_PREFIXED_INPUT, nullptr));
  input->connection = G_IO_STREAM(g_object_ref(g->stream));
  input->base = G_INPUT_STREAM(g_object_ref(g->in()));
  // The extra reference is the one this call consumes: the bytes move out and g->head stays
  // behind, empty, for the destructor to release.
  input->prefix = g_byte_array_free_to_bytes(g_byte_array_ref(g->head));
  GIOStream* joined = g_simple_io_stream_new(G_INPUT_STREAM(input), g->out());
  g_object_unref(input);
  if (!soup_server_accept_iostream(g->soup, joined, local, remote, &error)) {
    g_warning("orvik-devserver: a connection was not taken: %s", error->message);
    g_clear_error(&error);
  }
  g_object_unref(joined);
  g_object_unref(local);
  g_object_unref(remote);
  delete g;
}

// After the refusal, what the client still sends is read and dropped for a
// moment, so that closing does not reset the connection before the client
// has read the answer.
void drain(Guarded* g);

void onDrained(GObject* source, GAsyncResult* result, gpointer data) {
  auto* g = static_cast<Guarded*>(data);
  gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
  // Stops at end of stream, error or cancellation, or once more than 4 MiB has been dropped, so
  // that a long upload does not keep the connection open.
  if (n <= 0 || (g->drained += static_cast<size_t>(n)) > (4u << 20)) {
    closeAndFree(g);
    return;
  }
  drain(g);
}

void drain(Guarded* g) {
  g_input_stream_read_async(g->in(), g->buffer, sizeof g->buffer, G_PRIORITY_DEFAULT, g->cancel, onDrained, g);
}

// libsoup has not seen this connection, so the response is written out by hand, with the same JSON
// error body as other answers. No Request exists yet, so no hook or route is involved.
void refuse(Guarded* g, bool lineTooLong) {
  Reply r = lineTooLong ? Reply::error(414, "Request line over 64 KiB (path too long)")
                        : Reply::error(431, "Request header fields over 64 KiB");
  std::string text = std::string("HTTP/1.1 ") +
                     (lineTooLong ? "414 URI Too Long" : "431 Request Header Fields Too Large") +
                     "\r\nServer: orvik-devserver\r\nContent-Type: " + r.contentType +
                     "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  g_output_stream_write_bytes_async(
      g->out(), bytes, G_PRIORITY_DEFAULT, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* g = static_cast<Guarded*>(data);
        g_output_stream_write_bytes_finish(G_OUTPUT_STREAM(source), result, nullptr);
        g_output_stream_flush(g->out(), nullptr, nullptr);
        // Limits draining to 2000 ms. Whichever comes first, this timer, the byte limit or the
        // client's close, leads to closeAndFree in onDrained.
        g->drainTimer = g_timeout_add(
            2000,
            +[](gpointer data) -> gboolean {
              auto* g = static_cast<Guarded*>(data);
              // The id is cleared because returning G_SOURCE_REMOVE ends this source, and the
              // destructor must not remove it again.
              g->drainTimer = 0;
              // The pending read ends cancelled, and its callback closes
              // and frees the connection.
              g_cancellable_cancel(g->cancel);
              return G_SOURCE_REMOVE;
            },
            g);
        drain(g);
      },
      g);
  g_bytes_unref(bytes);
}

void readHead(Guarded* g);

void onHeadRead(GObject* source, GAsyncResult* result, gpointer data) {
  auto* g = static_cast<Guarded*>(data);
  gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
  if (n <= 0) {
    closeAndFree(g);
    return;
  }
  g_byte_array_append(g->head, reinterpret_cast<const guint8*>(g->buffer), static_cast<guint>(n));
  size_t end = headEnd(g->head);
  // A finished head is tested before the total length, because the buffer may already contain body
  // bytes: a 60000-byte head with 8000 bytes of body makes 68000, over 65536, and is still handed
  // over.
  if (end != 0 && end <= kMaxHeadBytes) {
    handOver(g);
    return;
  }
  if (g->head->len > kMaxHeadBytes) {
    // No line break in the first 65536 bytes means the request line alone is too long, hence 414;
    // otherwise it is 431. The search stays in bounds because len is above the limit here.
    const void* firstBreak = std::memchr(g->head->data, '\n', kMaxHeadBytes);
    refuse(g, firstBreak == nullptr);
    return;
  }
  readHead(g);
}

// One read is outstanding at a time, since they share g->buffer; onHeadRead appends the bytes and
// comes back here while the head is incomplete.
void readHead(Guarded* g) {
  g_input_stream_read_async(g->in(), g->buffer, sizeof g->buffer, G_PRIORITY_DEFAULT, nullptr, onHeadRead, g);
}

gboolean onIncoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto* server = static_cast<JsonServer*>(data);
  auto* certificate =
      static_cast<GTlsCertificate*>(g_object_get_data(G_OBJECT(server->soup()), "orvik-guard-certificate"));
  auto* g = new Guarded(server->soup(), connection);
  if (!certificate) {
    g->stream = G_IO_STREAM(g_object_ref(connection));
    readHead(g);
    return TRUE;
  }
  GError* error = nullptr;
  GIOStream* tls = g_tls_server_connection_new(G_IO_STREAM(connection), certificate, &error);
  if (!tls) {
    g_warning("orvik-devserver: no TLS for a connection: %s", error->message);
    g_clear_error(&error);
    closeAndFree(g);
    return TRUE;
  }
  // Lets a peer that closes without a TLS close notice count as a normal end instead of an error.
  g_object_set(tls, "require-close-notify", FALSE, nullptr);
  g->stream = tls;
  // Asynchronous, so that a slow client does not hold up the loop. A failed handshake, for
  // instance when the client does not trust the certificate, just ends the connection.
  g_tls_connection_handshake_async(
      G_TLS_CONNECTION(tls), G_PRIORITY_DEFAULT, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* g = static_cast<Guarded*>(data);
        if (!g_tls_connection_handshake_finish(G_TLS_CONNECTION(source), result, nullptr)) {
          closeAndFree(g);
          return;
        }
        readHead(g);
      },
      g);
  return TRUE;
}

}  // namespace

bool JsonServer::listen(const std::vector<GInetAddress*>& addresses, int port, GTlsCertificate* certificate,
                        GError** error) {
  if (!_service) {
    // Made inactive and started once every address is added: a service that
    // is already accepting restarts its accept when an address is added, and
    // a connection that arrives during the restart is dropped unseen.
    _service = G_SOCKET_SERVICE(g_object_new(G_TYPE_SOCKET_SERVICE, "active", FALSE, nullptr));
    g_signal_connect(_service, "incoming", G_CALLBACK(onIncoming), this);
  } else {
    g_socket_service_stop(_service);
  }
  if (certificate) {
    // The data set on the SoupServer is a bare pointer, so this reference is what keeps the
    // certificate alive for onIncoming.
    _certificate = G_TLS_CERTIFICATE(g_object_ref(certificate));
    g_object_set_data(G_OBJECT(_server), "orvik-guard-certificate", _certificate);
  }
  // A free port of the first address may be taken on another (IPv6
  // loopback): then all of them are tried again on a new one.
  const bool anyPort = port == 0;
  for (int attempt = 0;; ++attempt) {
    int chosen = port;
    GError* failure = nullptr;
    for (size_t i = 0; i < addresses.size() && !failure; ++i) {
      GSocketAddress* at = g_inet_socket_address_new(addresses[i], static_cast<guint16>(chosen));
      GSocketAddress* effective = nullptr;
      if (g_socket_listener_add_address(G_SOCKET_LISTENER(_service), at, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP,
                                        nullptr, &effective, &failure)) {
        // With port 0 the system picks a port for the first address, say 40000, and the remaining
        // addresses are then bound to 40000 too.
        if (chosen == 0) chosen = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective));
        g_object_unref(effective);
      } else if (i > 0 && g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)) {
        g_clear_error(&failure);  // no IPv6 on this machine
      }
      g_object_unref(at);
    }
    if (!failure) {
      port = chosen;
      break;
    }
    g_socket_listener_close(G_SOCKET_LISTENER(_service));
    if (!anyPort || attempt >= 10 || !g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE)) {
      g_propagate_error(error, failure);
      return false;
    }
    g_clear_error(&failure);
  }
  _port = port;
  g_socket_service_start(_service);
  return true;
}

// Connection is set after the headers hook has run, so the hook cannot override it. The body is
// copied, because the Reply may be gone before libsoup writes it.
void JsonServer::send(SoupServerMessage* msg, const Request& request, const Reply& reply, int64_t startedMs) {
  SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
  if (headers)
    for (const auto& [name, value] : headers()) soup_message_headers_replace(out, name.c_str(), value.c_str());
  // Every request opens its own connection, so the guard sees every head.
  soup_message_headers_replace(out, "Connection", "close");
  soup_server_message_set_status(msg, static_cast<guint>(reply.status), nullptr);
  soup_server_message_set_response(msg, reply.contentType.c_str(), SOUP_MEMORY_COPY, reply.body.data(),
                                   reply.body.size());
  // The response is set but not yet written, so the time covers handling and any delay, not the
  // transfer to the client.
  if (after) after(request, reply, monotonicMs() - startedMs);
}

}  // namespace devserver
