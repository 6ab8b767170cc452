#include "orvik_webrtc/services/reruvozovid_connection_service_io.h"

#include <glib.h>
#include <libsoup/soup.h>
#include <toolkit/timer.h>

#include <algorithm>
#include <stdexcept>

#include <orvik_log/log_service.h>

#include "orvik_webrtc/services/streaming_settings.h"

namespace orvik_webrtc {
namespace {

std::string takeError(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// Loads the anchors of the private CA setting. An unusable setting fails the
// connection: it never falls back to trusting anything else.
GTlsDatabase* privateTrust() {
  std::string path = StreamingSettings::privateCaFile();
  if (path.empty()) return nullptr;
  if (!g_path_is_absolute(path.c_str()))
    throw std::runtime_error("The private CA setting must be an absolute path: " + path);
  GError* error = nullptr;
  GTlsDatabase* db = g_tls_file_database_new(path.c_str(), &error);
  if (!db) throw std::runtime_error("Cannot read the private CA file " + path + ": " + takeError(error, "unknown error"));
  return db;
}

std::string tooBigText() {
  return "The server sent a message larger than the limit of " + std::to_string(StreamingSettings::maxMessageBytes()) +
         " bytes (setting ORVIK_STREAM_MAX_MESSAGE_BYTES); the signalling link was closed";
}

// The largest message the link takes in: libsoup's default (128 KiB) is
// smaller than a clipboard set of 33 KB of text. A libsoup that also bounds
// a message's frames taken together gets the same bound.
void applyMessageLimit(SoupWebsocketConnection* conn) {
  guint64 limit = StreamingSettings::maxMessageBytes();
  g_object_set(conn, "max-incoming-payload-size", limit, nullptr);
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(conn), "max-total-message-size"))
    g_object_set(conn, "max-total-message-size", limit, nullptr);
}

class SoupSocket : public IOWebSocket, public std::enable_shared_from_this<SoupSocket> {
 public:
  SoupSocket(SoupSession* session, SoupWebsocketConnection* connection)
      : _session(session), _connection(connection) {}

  ~SoupSocket() override {
    g_signal_handlers_disconnect_by_data(_connection, _self);
    delete _self;
    if (soup_websocket_connection_get_state(_connection) == SOUP_WEBSOCKET_STATE_OPEN)
      soup_websocket_connection_close(_connection, SOUP_WEBSOCKET_CLOSE_NO_STATUS, nullptr);
    g_object_unref(_connection);
    g_object_unref(_session);
  }

  // Signals hold a weak reference, so that a listener may drop the last
  // owner from inside a delivery.
  void connectSignals() {
    _self = new std::weak_ptr<SoupSocket>(shared_from_this());
    g_signal_connect(_connection, "message", G_CALLBACK(+[](SoupWebsocketConnection*, gint type, GBytes* message,
                                                             gpointer data) {
                       if (auto self = static_cast<std::weak_ptr<SoupSocket>*>(data)->lock()) {
                         self->heard();
                         gsize size = 0;
                         auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
                         SocketEvent e;
                         e.binary = type == SOUP_WEBSOCKET_DATA_BINARY;
                         e.data.assign(bytes ? bytes : "", size);
                         self->_events.emit(e);
                       }
                     }),
                     _self);
    g_signal_connect(_connection, "error", G_CALLBACK(+[](SoupWebsocketConnection*, GError* error, gpointer data) {
                       if (auto self = static_cast<std::weak_ptr<SoupSocket>*>(data)->lock()) {
                         SocketEvent e;
                         e.kind = SocketEvent::Kind::error;
                         e.error = error && error->message ? error->message : "WebSocket error";
                         // libsoup closes the socket after an over-size message;
                         // the session ends with what happened, not a bare failure.
                         if (error && error->domain == SOUP_WEBSOCKET_ERROR &&
                             error->code == SOUP_WEBSOCKET_CLOSE_TOO_BIG) {
                           e.error = tooBigText();
                           orvik_log::LogService::instance().error("RERUVOzovid: " + e.error);
                         }
                         self->_events.emit(e);
                       }
                     }),
                     _self);
    g_signal_connect(_connection, "closed", G_CALLBACK(+[](SoupWebsocketConnection*, gpointer data) {
                       if (auto self = static_cast<std::weak_ptr<SoupSocket>*>(data)->lock()) self->closed();
                     }),
                     _self);
    g_signal_connect(_connection, "pong", G_CALLBACK(+[](SoupWebsocketConnection*, GBytes*, gpointer data) {
                       if (auto self = static_cast<std::weak_ptr<SoupSocket>*>(data)->lock()) self->heard();
                     }),
                     _self);
    watchSilence();
  }

  toolkit::Subscription listen(std::function<void(const SocketEvent&)> onEvent) override {
    return _events.listen(std::move(onEvent));
  }

  void send(const std::string& text) override {
    if (!isOpen()) throw std::runtime_error("WebSocket is not open");
    // libsoup drops invalid text silently (a critical warning); say so instead.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) ||
        text.find('\0') != std::string::npos)
      throw std::runtime_error("WebSocket text is not valid UTF-8");
    soup_websocket_connection_send_text(_connection, text.c_str());
  }

  toolkit::Future<void> close() override {
    auto state = soup_websocket_connection_get_state(_connection);
    if (state == SOUP_WEBSOCKET_STATE_CLOSED) return toolkit::Future<void>::ofValue();
    auto future = _closedPromise.future();
    if (state == SOUP_WEBSOCKET_STATE_OPEN)
      soup_websocket_connection_close(_connection, SOUP_WEBSOCKET_CLOSE_NO_STATUS, nullptr);
    return future;
  }

  bool isOpen() const override {
    return soup_websocket_connection_get_state(_connection) == SOUP_WEBSOCKET_STATE_OPEN;
  }

 private:
  // Every server answers WebSocket pings (a control frame of the protocol
  // itself), so a socket that hears nothing, neither an answer nor a
  // message, for the silence limit has a server that stopped: its process
  // frozen, its host cut off. The TCP connection alone would stay up for as
  // long as the peer's kernel answers.
  void watchSilence() {
    unsigned limit = StreamingSettings::linkSilenceMs();
    soup_websocket_connection_set_keepalive_interval(_connection, std::max(1u, limit / 4000));
    heard();
    _silenceWatch.start(std::min(1000u, limit / 4), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->checkSilence();
    });
  }

  void heard() { _lastHeardUs = g_get_monotonic_time(); }

  void checkSilence() {
    if (!isOpen()) {
      _silenceWatch.cancel();
      return;
    }
    unsigned limit = StreamingSettings::linkSilenceMs();
    if (g_get_monotonic_time() - _lastHeardUs <= static_cast<gint64>(limit) * 1000) return;
    _silenceWatch.cancel();
    SocketEvent e;
    e.kind = SocketEvent::Kind::error;
    e.error = "The server stopped answering: no reply to WebSocket pings for " + std::to_string(limit / 1000) + " s";
    orvik_log::LogService::instance().error("RERUVOzovid: " + e.error);
    // Keeps this socket alive while the listeners run: one of them may drop it.
    auto keep = shared_from_this();
    _events.emit(e);
    // The closing handshake cannot finish with a silent server; libsoup
    // ends the connection after its own close time-out.
    if (isOpen()) soup_websocket_connection_close(_connection, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
  }

  void closed() {
    _silenceWatch.cancel();
    _closedPromise.setValue();
    SocketEvent e;
    e.kind = SocketEvent::Kind::closed;
    _events.emit(e);
  }

  SoupSession* _session;
  SoupWebsocketConnection* _connection;
  std::weak_ptr<SoupSocket>* _self = nullptr;
  toolkit::Broadcast<SocketEvent> _events;
  toolkit::Promise<void> _closedPromise;
  toolkit::PeriodicTimer _silenceWatch;
  gint64 _lastHeardUs = 0;
};

struct PendingConnect {
  toolkit::Promise<std::shared_ptr<IOWebSocket>> promise;
  SoupSession* session = nullptr;
};

}  // namespace

std::string bytesAsCharacters(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

toolkit::Future<std::shared_ptr<IOWebSocket>> connectIOWebSocket(std::string url) {
  auto* pending = new PendingConnect;
  auto future = pending->promise.future();
  try {
    // libsoup builds the handshake from an HTTP(S) address.
    std::string httpUrl = url;
    if (httpUrl.rfind("wss://", 0) == 0) httpUrl.replace(0, 3, "https");
    else if (httpUrl.rfind("ws://", 0) == 0) httpUrl.replace(0, 2, "http");
    GError* error = nullptr;
    GUri* uri = g_uri_parse(httpUrl.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), &error);
    if (!uri) throw std::runtime_error(takeError(error, "Invalid URL"));
    SoupMessage* msg = soup_message_new_from_uri("GET", uri);
    g_uri_unref(uri);
    if (!msg) throw std::runtime_error("Invalid WebSocket URL");

    GTlsDatabase* trust = nullptr;
    try {
      trust = privateTrust();
    } catch (...) {
      g_object_unref(msg);
      throw;
    }
    pending->session = trust ? soup_session_new_with_options("tls-database", trust, nullptr) : soup_session_new();
    if (trust) g_object_unref(trust);

    soup_session_websocket_connect_async(
        pending->session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<PendingConnect> p(static_cast<PendingConnect*>(data));
          GError* err = nullptr;
          SoupWebsocketConnection* conn = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &err);
          if (!conn) {
            g_object_unref(p->session);
            p->promise.setError(std::make_exception_ptr(std::runtime_error(takeError(err, "WebSocket connection failed"))));
            return;
          }
          applyMessageLimit(conn);
          auto socket = std::make_shared<SoupSocket>(p->session, conn);
          socket->connectSignals();
          p->promise.setValue(std::static_pointer_cast<IOWebSocket>(socket));
        },
        pending);
    g_object_unref(msg);
  } catch (...) {
    if (pending->session) g_object_unref(pending->session);
    pending->promise.setError(std::current_exception());
    delete pending;
  }
  return future;
}

toolkit::Future<std::shared_ptr<IOWebSocket>> connectWebSocket(std::string url) {
  return connectIOWebSocket(std::move(url));
}

}  // namespace orvik_webrtc
