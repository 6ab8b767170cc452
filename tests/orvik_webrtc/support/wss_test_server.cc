/*
 * Runs an HTTPS WebSocket server on IPv4 loopback and lets tests script its replies. route()
 * stores the callbacks of a path and registers onWebsocket with libsoup; an accepted socket
 * becomes a Peer kept in _peers, with the route's text callback attached as a second message
 * handler. The Peer's own handler is attached first, so received already holds a frame when the
 * script sees it. The callbacks run from the main loop, so a test must keep the loop turning to
 * get a reply. routeStandardLogin() builds a two-step login from two such routes.
 */
#include "wss_test_server.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace streamtest {
namespace {
// Data of one route handler: onText is a heap copy freed together with the binding, while peer is
// only borrowed.
struct RouteBinding {
  WssTestServer::OnText* onText;
  Peer* peer;
};
}  // namespace

Peer::Peer(SoupWebsocketConnection* connection, std::string p, std::string q)
    : path(std::move(p)), query(std::move(q)), _connection(SOUP_WEBSOCKET_CONNECTION(g_object_ref(connection))) {
  g_signal_connect(_connection, "message", G_CALLBACK(+[](SoupWebsocketConnection*, gint type, GBytes* message,
                                                           gpointer self) {
                     // Binary frames are not recorded, so received counts text frames alone.
                     if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
                     gsize size = 0;
                     auto* data = static_cast<const char*>(g_bytes_get_data(message, &size));
                     static_cast<Peer*>(self)->received.emplace_back(data, size);
                   }),
                   this);
  g_signal_connect(_connection, "closed", G_CALLBACK(+[](SoupWebsocketConnection*, gpointer self) {
                     static_cast<Peer*>(self)->closed = true;
                   }),
                   this);
}

Peer::~Peer() {
  // This removes the two handlers connected with this as their data. The route handler carries a
  // RouteBinding instead, so it must be removed by its id; otherwise it could call a script with a
  // destroyed Peer.
  g_signal_handlers_disconnect_by_data(_connection, this);
  if (routeHandler) g_signal_handler_disconnect(_connection, routeHandler);
  if (open()) soup_websocket_connection_close(_connection, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
  g_object_unref(_connection);
}

bool Peer::open() const { return soup_websocket_connection_get_state(_connection) == SOUP_WEBSOCKET_STATE_OPEN; }

void Peer::sendText(const std::string& text) {
  // The text is passed as a C string and so ends at the first zero byte; sendBinary passes a
  // length and has no such limit.
  if (open()) soup_websocket_connection_send_text(_connection, text.c_str());
}

void Peer::sendBinary(const std::string& bytes) {
  if (open()) soup_websocket_connection_send_binary(_connection, bytes.data(), bytes.size());
}

void Peer::sendRaw(const std::string& bytes) {
  GOutputStream* out = g_io_stream_get_output_stream(soup_websocket_connection_get_io_stream(_connection));
  GError* error = nullptr;
  gsize written = 0;
  // Blocks until the bytes are written or the stream fails. A failure is dropped, so the caller
  // learns of it only through what the other end does.
  g_output_stream_write_all(out, bytes.data(), bytes.size(), &written, nullptr, &error);
  if (error) g_error_free(error);
  g_output_stream_flush(out, nullptr, nullptr);
}

void Peer::close() {
  if (open()) soup_websocket_connection_close(_connection, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
}

WssTestServer::WssTestServer(const TestCertificates& certs) {
  GError* error = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_files(certs.certFile.c_str(), certs.keyFile.c_str(), &error);
  if (!cert) throw std::runtime_error(std::string("test certificate: ") + (error ? error->message : "?"));
  _server = SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "tls-certificate", cert, nullptr));
  g_object_unref(cert);
  // Port 0 lets the system pick a free port, which is read back below; several servers can thus
  // run at once.
  if (!soup_server_listen_local(_server, 0,
                                static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_HTTPS | SOUP_SERVER_LISTEN_IPV4_ONLY),
                                &error))
    throw std::runtime_error(std::string("listen: ") + (error ? error->message : "?"));
  GSList* uris = soup_server_get_uris(_server);
  _port = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

WssTestServer::~WssTestServer() {
  // Peers go before the server, so a socket that is still open is closed by its Peer's destructor.
  // A Peer that a test still holds outlives this.
  _peers.clear();
  soup_server_disconnect(_server);
  g_object_unref(_server);
}

void WssTestServer::route(const std::string& path, OnText onText, OnOpen onOpen) {
  // Routing a known path again only swaps the callbacks; the libsoup handler is registered once
  // per path. Sockets already open keep the text callback they were given.
  bool known = _routes.count(path) != 0;
  _routes[path] = Route{std::move(onText), std::move(onOpen)};
  if (!known)
    soup_server_add_websocket_handler(_server, path.c_str(), nullptr, nullptr, &WssTestServer::onWebsocket, this,
                                      nullptr);
}

std::shared_ptr<Peer> WssTestServer::lastPeer(const std::string& path) const {
  // Searches from the newest socket back, so after a reconnect the latest one on the path is
  // found.
  for (auto it = _peers.rbegin(); it != _peers.rend(); ++it)
    if ((*it)->path == path) return *it;
  return nullptr;
}

void WssTestServer::onWebsocket(SoupServer*, SoupServerMessage* msg, const char* path,
                                SoupWebsocketConnection* connection, gpointer data) {
  auto* self = static_cast<WssTestServer*>(data);
  GUri* uri = soup_server_message_get_uri(msg);
  const char* query = g_uri_get_query(uri);
  auto peer = std::make_shared<Peer>(connection, path, query ? query : "");
  self->_peers.push_back(peer);
  auto it = self->_routes.find(path);
  // A libsoup handler also serves deeper paths: a socket at /a/b can arrive through the handler of
  // /a. It has no exact entry here, so it is closed, yet it stays listed in _peers.
  if (it == self->_routes.end()) {
    peer->close();
    return;
  }
  // A copy, so a callback that calls route() for the same path does not replace the functions in
  // use here.
  Route route = it->second;
  Peer* raw = peer.get();
  if (route.onText) {
    auto* holder = new WssTestServer::OnText(route.onText);
    raw->routeHandler = g_signal_connect_data(connection, "message",
                          G_CALLBACK(+[](SoupWebsocketConnection*, gint type, GBytes* message, gpointer d) {
                            if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
                            auto* h = static_cast<RouteBinding*>(d);
                            gsize size = 0;
                            auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
                            (*h->onText)(*h->peer, std::string(bytes, size));
                          }),
                          new RouteBinding{holder, raw},
                          [](gpointer d, GClosure*) {
                            // Called by GObject when the handler is disconnected or the connection
                            // goes away, which frees the binding exactly once.
                            auto* h = static_cast<RouteBinding*>(d);
                            delete h->onText;
                            delete h;
                          },
                          GConnectFlags(0));
  }
  // Runs after the text handler is attached, so a reply to whatever the script sends now is not
  // missed.
  if (route.onOpen) route.onOpen(*raw);
}

void routeStandardLogin(WssTestServer& server, const std::string& prefix, const std::string& wsUrl,
                        const std::string& sessionRoute) {
  server.route(prefix + "ws/connect", [wsUrl](Peer& peer, const std::string& text) {
    // With exceptions turned off, malformed text parses to a discarded value, which is not an
    // object and gets no answer.
    auto m = nlohmann::json::parse(text, nullptr, false);
    if (m.is_object() && m.value("type", "") == "post_request")
      peer.sendText(nlohmann::json{{"type", "request_info"}, {"success", true}, {"ws_url", wsUrl}}.dump());
  });
  // The separate sessionRoute serves a wsUrl that is not itself a plain path, such as one with a
  // query.
  server.route(sessionRoute.empty() ? wsUrl : sessionRoute, [](Peer& peer, const std::string& text) {
    auto m = nlohmann::json::parse(text, nullptr, false);
    if (m.is_object() && m.value("type", "") == "connect_request")
      peer.sendText(R"({"type":"connection_accepted","connection_id":"c1"})");
  });
}

}  // namespace streamtest
