// A small JSON front over SoupServer: routes by method and path pattern,
// turns thrown ApiErrors into JSON error answers, and lets a hook answer or
// delay a request before it reaches its route (the test controls use that).
//
// Other devserver modules share the same SoupServer through soup(): a
// WebSocket endpoint, for instance, registers its own handler with
// soup_server_add_websocket_handler on its path, which libsoup prefers over
// the catch-all handler installed here.
#pragma once

#include "devserver/state.h"

#include <libsoup/soup.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace devserver {

constexpr size_t kMaxBodyBytes = 1 << 20;
constexpr int kMaxJsonDepth = 64;

// Whether no array or object in `text` lies deeper than `maxDepth`; checked
// without recursion, before the text is parsed.
bool nestingWithin(const std::string& text, int maxDepth);

struct Request {
  std::string method;
  std::string path;                   // decoded, empty segments dropped
  std::vector<std::string> segments;  // its segments
  std::string rawQuery;
  std::map<std::string, std::string> params;  // the pattern's {name} segments
  std::map<std::string, std::string> query;
  std::string body;
  std::string authorization;

  // The bearer token, empty when the request carries none.
  std::string bearer() const;
  // The body as a JSON object; a missing body counts as {} only when
  // `emptyIsObject`. Anything else throws a 400 naming the fault.
  Json jsonObject(bool emptyIsObject = false) const;
};

struct Reply {
  int status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::string body;

  static Reply json(const Json& value, int status = 200);
  static Reply error(int status, const std::string& message);
};

using Handler = std::function<Reply(Request&)>;

// What a hook decides before routing: answer with `reply` (when set) or run
// the route, in both cases after `delayMs`.
struct Decision {
  std::optional<Reply> reply;
  int64_t delayMs = 0;
};

class JsonServer {
 public:
  // Takes a reference to `server`, which must be made with the property
  // "raw-paths" TRUE: the path comes as the client sent it and is decoded
  // here segment by segment, because libsoup's own decoding answers an
  // encoded NUL with a bare 400 and lets an encoded "/" inside an id split it.
  explicit JsonServer(SoupServer* server);
  ~JsonServer();
  JsonServer(const JsonServer&) = delete;
  JsonServer& operator=(const JsonServer&) = delete;

  void route(const std::string& method, const std::string& pattern, Handler handler);

  std::function<Decision(Request&)> before;
  // Runs for every answer sent, with its handling time.
  std::function<void(const Request&, const Reply&, int64_t ms)> after;
  // Extra answer headers (name, value) for every answer.
  std::function<std::vector<std::pair<std::string, std::string>>()> headers;

  SoupServer* soup() const { return _server; }
  // The port listened on (listen below, else the first listening URI of the
  // SoupServer), 0 when not listening.
  int port() const;

  // Listens on `addresses`, all on one port (the first one's; port 0 there:
  // a free one), speaking TLS with `certificate` when one is given. Each
  // connection's first request head is read here before the SoupServer
  // takes the connection over: libsoup drops a head over its 64 KiB limit
  // without an answer, so such a request gets 414 (request line) or 431
  // (header fields) with a JSON error body instead. Answers are sent with
  // "Connection: close", so every request is the first of its connection.
  // False with `error` set when an address cannot be bound.
  bool listen(const std::vector<GInetAddress*>& addresses, int port, GTlsCertificate* certificate, GError** error);

  Reply dispatch(Request& request);

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  struct Pending;

  static void onRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer self);
  void handle(SoupServerMessage* msg, GHashTable* query);
  void send(SoupServerMessage* msg, const Request& request, const Reply& reply, int64_t startedMs);

  SoupServer* _server;
  std::vector<Route> _routes;
  std::vector<Pending*> _pending;
  GSocketService* _service = nullptr;
  GTlsCertificate* _certificate = nullptr;
  int _port = 0;
};

// The longest request head (request line and header fields) libsoup reads.
constexpr size_t kMaxHeadBytes = 64 * 1024;

int64_t monotonicMs();

}  // namespace devserver
