/*
 * Checks the client's ICE servers and rewrites them as the URIs webrtcbin takes. toWebrtcbin() has
 * parseUrl() split and validate each URL, then rebuilds it with an explicit port and, for TURN,
 * the escaped credentials. The first bad entry throws, so no partial result is returned.
 */
#include "ice_config.h"

#include <glib.h>

#include <algorithm>
#include <cctype>

namespace webrtc {
namespace {

// After parseUrl() the scheme is lower case, an IPv6 host keeps its brackets, the port is filled
// in, and an empty transport means none was named.
struct Url {
  std::string scheme, host, port, transport;
};

// Repeats the URL in the message, so it may only be called once the '@' check has passed.
[[noreturn]] void bad(const std::string& url, const std::string& why) {
  throw WebRtcError("ICE server URL \"" + url + "\" " + why);
}

// "scheme:host[:port][?transport=udp|tcp]", host possibly a bracketed IPv6.
Url parseUrl(const std::string& url) {
  // Never echoed: whatever precedes the '@' would be a credential.
  if (url.find('@') != std::string::npos)
    throw WebRtcError("an ICE server URL carries credentials; give them as username and credential");
  Url u;
  // The first colon ends the scheme, so a bare "host:3478" reads as scheme "host" and is refused
  // later as unknown.
  auto colon = url.find(':');
  if (colon == std::string::npos) bad(url, "has no scheme");
  u.scheme = url.substr(0, colon);
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string rest = url.substr(colon + 1);
  if (rest.rfind("//", 0) == 0) rest.erase(0, 2);
  std::string query;
  // Cut off before the host is split, or the query would end up in the port.
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.erase(q);
  }
  // Colons inside the brackets belong to the address, so a port is looked for only after the
  // closing one.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) bad(url, "has an unclosed IPv6 address");
    u.host = rest.substr(0, close + 1);
    rest.erase(0, close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') bad(url, "has text after its address");
      u.port = rest.substr(1);
    }
  } else {
    auto p = rest.find(':');
    u.host = rest.substr(0, p);
    if (p != std::string::npos) u.port = rest.substr(p + 1);
  }
  if (u.host.empty()) bad(url, "has no host");
  // A trailing colon with nothing after it also gets the default. The limit of five digits comes
  // before std::stoi, which therefore cannot overflow: "70000" is converted and refused by range,
  // "123456" by length.
  if (u.port.empty()) {
    u.port = u.scheme == "turns" ? "5349" : "3478";
  } else if (u.port.size() > 5 || !std::all_of(u.port.begin(), u.port.end(), [](unsigned char c) { return std::isdigit(c); }) ||
             std::stoi(u.port) == 0 || std::stoi(u.port) > 65535) {
    bad(url, "has a bad port");
  }
  // A lone '?' counts as no query, but "transport=" without a value is refused.
  if (!query.empty()) {
    if (query.rfind("transport=", 0) != 0) bad(url, "has an unknown query");
    u.transport = query.substr(10);
    if (u.transport != "udp" && u.transport != "tcp") bad(url, "has an unknown transport");
  }
  return u;
}

// For example "a:b@c" becomes "a%3Ab%40c".
std::string escape(const std::string& s) {
  // Everything outside the unreserved set is percent-encoded, so ':' and '@'
  // in a user name or password cannot be mistaken for URI separators.
  char* e = g_uri_escape_string(s.c_str(), nullptr, FALSE);
  std::string out = e;
  g_free(e);
  return out;
}

}  // namespace

WebrtcbinIceServers toWebrtcbin(const std::vector<IceServer>& servers) {
  WebrtcbinIceServers out;
  for (const auto& server : servers) {
    if (server.urls.empty()) throw WebRtcError("ICE server without URLs");
    for (const auto& url : server.urls) {
      Url u = parseUrl(url);
      if (u.scheme == "stun" || u.scheme == "stuns") {
        if (u.scheme == "stuns") bad(url, "uses stuns, which libnice does not offer");
        if (!u.transport.empty()) bad(url, "has a transport, which STUN does not take");
        std::string s = "stun://" + u.host + ":" + u.port;
        // Only one STUN server is kept, the first across all entries; later ones are listed as the
        // client wrote them.
        if (out.stunServer.empty()) out.stunServer = s;
        else out.ignoredStun.push_back(url);
      } else if (u.scheme == "turn" || u.scheme == "turns") {
        if (server.username.empty() || server.credential.empty()) bad(url, "needs a username and a credential");
        std::string s = u.scheme + "://" + escape(server.username) + ":" + escape(server.credential) + "@" + u.host + ":" + u.port;
        if (!u.transport.empty()) s += "?transport=" + u.transport;
        // Both lists grow together, so an index names the same server in each; turnUrls holds the
        // form without credentials.
        out.turnServers.push_back(std::move(s));
        out.turnUrls.push_back(url);
      } else {
        bad(url, "has an unknown scheme");
      }
    }
  }
  return out;
}

}  // namespace webrtc
