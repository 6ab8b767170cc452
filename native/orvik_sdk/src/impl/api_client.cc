#include "api_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "config_store.h"
#include "crypto_library.h"
#include "curl_library.h"
#include "log.h"

namespace orvik::sdk::impl::api {
namespace {

using Json = nlohmann::ordered_json;
constexpr char kTarget[] = "sdk.api";
constexpr size_t kMaxBody = 16 * 1024 * 1024;

std::atomic<long> gConnectMs{10000};
std::atomic<long> gTotalMs{30000};

struct Client {
  std::mutex mu;
  bool initialized = false;
  std::string given;  // exactly what apiInit received: the client compares it
  std::string base;   // without a trailing '/'
  std::string token;
};

Client& client() {
  static Client* c = new Client;
  return *c;
}

// Left until the first request or address check rather than done at the
// SDK's start: setting up OpenSSL and libcurl costs the client memory before
// the user has even signed in. Throws when libcurl cannot be loaded.
const curl::Library& globalInit() {
  // OpenSSL first: it must be set up the SDK's way (see crypto_library.cc)
  // before libcurl sets it up for itself.
  crypto::library();
  return curl::library();
}

struct Response {
  long status = 0;
  std::string body;
};

// The end of the process abandons running requests: a flag their progress
// callbacks see, and their sockets shut down so that a request waiting for
// its answer wakes at once.
std::atomic<bool> gAbandoned{false};
std::mutex gSocketsMutex;
std::set<curl_socket_t>& openSockets() {
  static auto* sockets = new std::set<curl_socket_t>;
  return *sockets;
}

curl_socket_t onOpenSocket(void*, curlsocktype, struct curl_sockaddr* address) {
  if (gAbandoned.load()) return CURL_SOCKET_BAD;
  curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  std::lock_guard lock(gSocketsMutex);
  openSockets().insert(fd);
  return fd;
}

int onCloseSocket(void*, curl_socket_t fd) {
  {
    std::lock_guard lock(gSocketsMutex);
    openSockets().erase(fd);
  }
  return ::close(fd);
}

int onProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return gAbandoned.load() ? 1 : 0; }

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t len = size * n;
  if (body->size() + len > kMaxBody) return 0;  // aborts the transfer
  body->append(data, len);
  return len;
}

std::string escapeSegment(const std::string& s) {
  const curl::Library& lib = globalInit();
  char* e = lib.easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  lib.free(e);
  return out;
}

struct Snapshot {
  std::string base, token;
};

Snapshot snapshot() {
  Client& c = client();
  std::lock_guard lock(c.mu);
  if (!c.initialized) throw std::runtime_error("Server client not initialised: call apiInit first");
  return {c.base, c.token};
}

// A 401 means the token was refused; a newer token set meanwhile stays.
void dropTokenAfter401(const std::string& used) {
  Client& c = client();
  std::lock_guard lock(c.mu);
  if (c.token == used && !c.token.empty()) {
    c.token.clear();
    log::warn(kTarget, "Server answered 401; access token dropped");
  }
}

Response perform(const std::string& method, const std::string& path, const std::optional<Json>& body) {
  if (gAbandoned.load()) throw std::runtime_error("The SDK is shutting down");
  const curl::Library& lib = globalInit();
  Snapshot snap = snapshot();
  CURL* h = lib.easy_init();
  if (!h) throw std::runtime_error("Cannot create an HTTP request");
  Response resp;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string url = snap.base + path;
  std::string payload = body ? body->dump(-1, ' ', false, Json::error_handler_t::replace) : "";
  struct curl_slist* headers = nullptr;
  headers = lib.slist_append(headers, "Accept: application/json");
  if (body) headers = lib.slist_append(headers, "Content-Type: application/json");
  std::string auth;
  if (!snap.token.empty()) {
    auth = "Authorization: Bearer " + snap.token;
    headers = lib.slist_append(headers, auth.c_str());
  }

  lib.easy_setopt(h, CURLOPT_URL, url.c_str());
  lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, gConnectMs.load());
  lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, gTotalMs.load());
  lib.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  lib.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  lib.easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);
  lib.easy_setopt(h, CURLOPT_USERAGENT, "orvik-sdk/1.0");
  lib.easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  lib.easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  lib.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  lib.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (method == "POST") {
    lib.easy_setopt(h, CURLOPT_POST, 1L);
    lib.easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
    lib.easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }

  if (config::getBool("ignore_ssl", false)) {
    // The user's explicit choice in the advanced settings.
    lib.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    lib.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    lib.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    lib.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // A private CA (an organisation's own, or a test CA) replaces the
    // system's anchors; verification stays on.
    std::string ca = config::getString("ca_file");
    if (!ca.empty() && ca.front() != '/') {
      lib.easy_cleanup(h);
      lib.slist_free_all(headers);
      if (!auth.empty()) std::fill(auth.begin(), auth.end(), '\0');
      // Resolved against whatever the working directory happens to be, it
      // could name another file from one start to the next.
      throw std::runtime_error("The setting ca_file must be an absolute path, not \"" + ca + "\"");
    }
    if (!ca.empty()) {
      lib.easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
      lib.easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
  }

  CURLcode rc = lib.easy_perform(h);
  lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  lib.slist_free_all(headers);
  lib.easy_cleanup(h);
  if (!auth.empty()) std::fill(auth.begin(), auth.end(), '\0');
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : lib.easy_strerror(rc);
    if (!why.empty() && why.back() == '\n') why.pop_back();
    log::error(kTarget, method + " " + path + " failed: " + why);
    throw std::runtime_error(why);
  }
  log::debug(kTarget, method + " " + path + " -> " + std::to_string(resp.status));
  if (resp.status == 401) dropTokenAfter401(snap.token);
  return resp;
}

[[noreturn]] void unexpected(const Response& r, const Json& parsed) {
  std::string m;
  if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string())
    m = parsed["message"].get<std::string>();
  if (m.empty()) m = parsed.is_discarded() ? "the answer is not JSON" : "unexpected answer";
  throw std::runtime_error("HTTP " + std::to_string(r.status) + ": " + m);
}

// The body unchanged when it is a JSON object; otherwise the call fails.
std::string objectCall(const std::string& method, const std::string& path, const std::optional<Json>& body) {
  Response r = perform(method, path, body);
  Json parsed = Json::parse(r.body, nullptr, false);
  if (!parsed.is_object()) unexpected(r, parsed);
  return r.body;
}

std::string listCall(const std::string& path) {
  Response r = perform("GET", path, std::nullopt);
  // A long list is only checked here, not built: building it would cost
  // milliseconds of CPU and a heap's worth of small blocks per call, which
  // the caller decodes again anyway. Only a refusal is read in full.
  const size_t first = r.body.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || r.body[first] != '[' || !Json::accept(r.body))
    unexpected(r, Json::parse(r.body, nullptr, false));
  return r.body;
}

bool headerSafe(const std::string& value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto u = static_cast<unsigned char>(ch);
    return u < 0x20 || u == 0x7F;
  });
}

std::string vmPath(const std::string& vmId, const std::string& rest) {
  return "/api/v1/vms/" + escapeSegment(vmId) + rest;
}

}  // namespace

std::string init(const std::string& baseUrl) {
  const curl::Library* loaded = nullptr;
  try {
    loaded = &globalInit();
  } catch (const std::exception& e) {
    log::error(kTarget, e.what());
    return e.what();
  }
  const curl::Library& lib = *loaded;
  const std::string& url = baseUrl;
  std::string prefix = url.substr(0, 8);
  for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string error, shown;
  // Without a scheme curl would guess one; the address must say it.
  if (prefix.rfind("http://", 0) != 0 && prefix.rfind("https://", 0) != 0) {
    error = "Invalid server address: it must begin with http:// or https://";
  } else {
    CURLU* u = lib.url();
    CURLUcode rc = lib.url_set(u, CURLUPART_URL, url.c_str(), 0);
    char* host = nullptr;
    if (rc != CURLUE_OK) error = "Invalid server address: " + std::string(lib.url_strerror(rc));
    else if (lib.url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || !host || !*host)
      error = "Invalid server address: no host";
    else {
      // For the log: an address may carry a user and password.
      char* port = nullptr;
      lib.url_get(u, CURLUPART_PORT, &port, 0);
      shown = std::string(prefix.rfind("https", 0) == 0 ? "https://" : "http://") + host + (port ? std::string(":") + port : "");
      lib.free(port);
    }
    lib.free(host);
    lib.url_cleanup(u);
  }
  if (!error.empty()) {
    log::warn(kTarget, error);
    return error;
  }
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  Client& c = client();
  std::lock_guard lock(c.mu);
  c.initialized = true;
  c.given = baseUrl;
  c.base = base;
  c.token.clear();
  log::info(kTarget, "Server client for " + shown);
  return "";
}

bool isInitialized() {
  Client& c = client();
  std::lock_guard lock(c.mu);
  return c.initialized;
}

std::string baseUrl() {
  Client& c = client();
  std::lock_guard lock(c.mu);
  return c.initialized ? c.given : "";
}

void setToken(const std::string& token) {
  // The token goes into a header line as it is: a line break would let
  // whoever supplied it add headers to every later request.
  if (!headerSafe(token))
    throw std::invalid_argument("Access token refused: it holds a line break or another control character");
  Client& c = client();
  std::lock_guard lock(c.mu);
  c.token = token;
}

std::string token() {
  Client& c = client();
  std::lock_guard lock(c.mu);
  return c.token;
}

void clearToken() { setToken(""); }

void abandonRequests() {
  gAbandoned.store(true);
  std::lock_guard lock(gSocketsMutex);
  for (curl_socket_t fd : openSockets()) ::shutdown(fd, SHUT_RDWR);
}

void shutdown() {
  Client& c = client();
  std::lock_guard lock(c.mu);
  c.initialized = false;
  c.given.clear();
  c.base.clear();
  c.token.clear();
}

void setTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
  gConnectMs = static_cast<long>(connect.count());
  gTotalMs = static_cast<long>(total.count());
}

std::string login(const std::string& username, const std::string& password,
                  const std::optional<std::string>& loginType) {
  Json body = {{"username", username}, {"password", password}};
  if (loginType) body["loginType"] = *loginType;
  std::string answer = objectCall("POST", "/api/v1/auth/login", body);
  Json j = Json::parse(answer, nullptr, false);
  if (j.is_object() && j.contains("success") && j["success"].is_boolean() && j["success"].get<bool>() &&
      j.contains("data") && j["data"].is_object()) {
    const Json& d = j["data"];
    if (d.contains("accessToken") && d["accessToken"].is_string() &&
        !d["accessToken"].get<std::string>().empty()) {
      const std::string& given = d["accessToken"].get_ref<const std::string&>();
      if (!headerSafe(given)) {
        // No token of the earlier session survives a sign-in that failed.
        clearToken();
        log::warn(kTarget, "Sign-in answer refused: its access token holds a control character");
        throw std::runtime_error(
            "The server's sign-in answer was refused: its access token holds a line break or another control "
            "character");
      }
      setToken(given);
    }
  }
  return answer;
}

std::string registerUser(const std::string& username, const std::string& password,
                         const std::string& nickname, const std::string& domain) {
  return objectCall("POST", "/api/v1/auth/register",
                    Json{{"username", username}, {"password", password}, {"nickname", nickname}, {"domain", domain}});
}

std::string domainList() { return listCall("/api/v1/domains"); }
std::string vmList() { return listCall("/api/v1/vms"); }

std::string vmConfig(const std::string& vmId, const std::optional<std::string>& connectType) {
  std::string path = vmPath(vmId, "/config");
  // An empty kind means "the pool's", as an absent one does.
  if (connectType && !connectType->empty()) path += "?connectType=" + escapeSegment(*connectType);
  return objectCall("GET", path, std::nullopt);
}

std::string vmPowerAction(const std::string& vmId, const std::string& action) {
  return objectCall("POST", vmPath(vmId, "/power"), Json{{"action", action}});
}

std::string snapshotList(const std::string& vmId) { return listCall(vmPath(vmId, "/snapshots")); }

std::string rollbackSnapshot(const std::string& vmId, const std::string& snapshot) {
  return objectCall("POST", vmPath(vmId, "/rollback"), Json{{"snapshot", snapshot}});
}

std::string changePassword(const std::string& oldPassword, const std::string& newPassword) {
  return objectCall("POST", "/api/v1/user/password",
                    Json{{"oldPassword", oldPassword}, {"newPassword", newPassword}});
}

std::string qrGenerate() { return objectCall("POST", "/api/v1/auth/qr", Json::object()); }

std::string qrStatus(const std::string& sessionId) {
  return objectCall("GET", "/api/v1/auth/qr/" + escapeSegment(sessionId), std::nullopt);
}

bool testConnection() {
  try {
    Response r = perform("GET", "/api/v1/ping", std::nullopt);
    return r.status >= 200 && r.status < 300;
  } catch (const std::exception& e) {
    return false;
  }
}

}  // namespace orvik::sdk::impl::api
