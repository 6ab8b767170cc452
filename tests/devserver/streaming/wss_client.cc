/*
 * Opens a WebSocket through libsoup, trusting the CA file it is given, and turns the library's
 * callbacks into plain fields that a test can read. The constructor starts the handshake and runs
 * the loop until it ends or 10 s pass, then connects the signal handlers. From then on the
 * handlers fill frames, errors, closed and closeCode, and waitFrames and waitClosed run the loop
 * until those fields satisfy them. Sending and closing do nothing unless the socket is open.
 */
#include "wss_client.h"

#include "loop.h"

namespace streamtest {

WssClient::WssClient(const std::string& url, const std::string& caFile) {
  _session = soup_session_new();
  GError* err = nullptr;
  GTlsDatabase* db = g_tls_file_database_new(caFile.c_str(), &err);
  if (!db) {
    error = err ? err->message : "no CA";
    g_clear_error(&err);
    return;
  }
  g_object_set(_session, "tls-database", db, nullptr);
  // The session holds its own reference to the database after the property is set, so the local
  // one is given up here.
  g_object_unref(db);
  SoupMessage* msg = soup_message_new("GET", url.c_str());
  if (!msg) {
    error = "bad URL " + url;
    return;
  }
  bool done = false;
  struct Ctx {
    WssClient* self;
    bool* done;
  } ctx{this, &done};
  soup_session_websocket_connect_async(
      _session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        GError* e = nullptr;
        c->self->_conn = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &e);
        // The finish call returns null on failure, so a null _conn is what marks a failed
        // handshake from here on.
        if (!c->self->_conn) c->self->error = e ? e->message : "handshake failed";
        g_clear_error(&e);
        *c->done = true;
      },
      &ctx);
  if (!runUntil([&] { return done; }, 10000)) error = "handshake timed out";
  status = soup_message_get_status(msg);
  g_object_unref(msg);
  if (!_conn) return;
  g_signal_connect(_conn, "message", G_CALLBACK(+[](SoupWebsocketConnection*, gint type, GBytes* b, gpointer self) {
                     gsize n = 0;
                     const char* p = static_cast<const char*>(g_bytes_get_data(b, &n));
                     // GBytes may give a null pointer for an empty payload, and std::string must
                     // not be built from null; an empty message is still kept as a frame.
                     static_cast<WssClient*>(self)->frames.push_back(
                         Frame{std::string(p ? p : "", n), type == SOUP_WEBSOCKET_DATA_BINARY});
                   }),
                   this);
  g_signal_connect(_conn, "error", G_CALLBACK(+[](SoupWebsocketConnection*, GError* e, gpointer self) {
                     static_cast<WssClient*>(self)->errors.push_back(e && e->message ? e->message : "?");
                   }),
                   this);
  g_signal_connect(_conn, "closed", G_CALLBACK(+[](SoupWebsocketConnection* c, gpointer self) {
                     auto* me = static_cast<WssClient*>(self);
                     me->closed = true;
                     me->closeCode = soup_websocket_connection_get_close_code(c);
                   }),
                   this);
}

WssClient::~WssClient() {
  if (_conn) {
    // The handlers carry this as their data, so they go first: closing below could otherwise call
    // back into a destroyed client.
    g_signal_handlers_disconnect_by_data(_conn, this);
    if (soup_websocket_connection_get_state(_conn) == SOUP_WEBSOCKET_STATE_OPEN)
      soup_websocket_connection_close(_conn, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
    g_object_unref(_conn);
  }
  if (_session) g_object_unref(_session);
}

bool WssClient::isOpen() const {
  return _conn && soup_websocket_connection_get_state(_conn) == SOUP_WEBSOCKET_STATE_OPEN;
}

void WssClient::send(const std::string& text) {
  // Text sent before a successful handshake or once closing has begun is dropped silently.
  if (isOpen()) soup_websocket_connection_send_text(_conn, text.c_str());
}

void WssClient::close() {
  if (isOpen()) soup_websocket_connection_close(_conn, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
}

bool WssClient::waitFrames(size_t count, int timeoutMs) {
  return runUntil([&] { return frames.size() >= count; }, timeoutMs);
}

bool WssClient::waitClosed(int timeoutMs) {
  return runUntil([&] { return closed; }, timeoutMs);
}

}  // namespace streamtest
