/*
 * Turns connect links into JSON payloads and back. Decoding trims and checks the link, splits its
 * query by hand, then either parses the plain payload or opens the sealed one with the key from
 * the environment; both routes end in the same JSON check. Decoding answers a refused link with an
 * error object, while the sealing functions throw. A sealed link opens only when the key, the
 * additional data and the order of nonce, ciphertext and tag are the same on both sides.
 */
#include "deeplink.h"

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

#include "crypto_library.h"
#include "util.h"

namespace orvik::sdk::impl::deeplink {
namespace {

using Json = nlohmann::ordered_json;

// Far above any real payload, far below what could hurt.
constexpr size_t kMaxLinkBytes = 256 * 1024;
// Authenticated with a sealed payload but not carried in the link. Changing this text makes links
// sealed before the change fail to open.
constexpr char kAad[] = "orvik-link-v1";
constexpr size_t kNonceLen = crypto::kGcmNonceLen, kTagLen = crypto::kGcmTagLen;

Json fail(const std::string& why) { return Json{{"error", why}}; }

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Gives nothing when a % is not followed by two hex digits: "%2B" becomes "+", while "%2" is
// refused. A literal + stays a +, not a space, as standard base64 text needs.
std::optional<std::string> percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The text must decode to exactly 32 bytes, because aes256gcm() takes a bare pointer and has no
// length to check.
std::optional<std::vector<uint8_t>> keyFromText(const std::string& text) {
  auto raw = base64Decode(text);
  if (!raw || raw->size() != 32) return std::nullopt;
  return std::vector<uint8_t>(raw->begin(), raw->end());
}

std::optional<std::string> gcm(bool encrypt, const std::vector<uint8_t>& key, const uint8_t* nonce,
                               const std::string& in, uint8_t* tag) {
  return crypto::aes256gcm(encrypt, key.data(), nonce, std::string_view(kAad, sizeof kAad - 1), in, tag);
}

Json parsePayloadText(const std::string& text) {
  if (!isValidUtf8(text)) return fail("payload is not UTF-8 text");
  // With exceptions turned off, a syntax error comes back as a discarded value, which must be
  // tested before the value is used.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("payload is not valid JSON");
  if (!j.is_object()) return fail("payload is not a JSON object");
  return j;
}

}  // namespace

Json decode(const std::string& urlIn) {
  std::string url = urlIn;
  auto notSpace = [](char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; };
  while (!url.empty() && !notSpace(url.back())) url.pop_back();
  size_t start = 0;
  while (start < url.size() && !notSpace(url[start])) ++start;
  url.erase(0, start);
  if (url.empty()) return fail("empty link");
  if (url.size() > kMaxLinkBytes) return fail("link is too long");

  auto sep = url.find("://");
  if (sep == std::string::npos) return fail("not a link");
  std::string scheme = lower(url.substr(0, sep));
  if (scheme != "orvik" && scheme != "reruvozovid") return fail("unknown link scheme");
  std::string rest = url.substr(sep + 3);
  auto hash = rest.find('#');
  if (hash != std::string::npos) rest.resize(hash);
  auto q = rest.find('?');
  std::string host = rest.substr(0, q);
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (lower(host) != "connect") return fail("unknown link action");
  if (q == std::string::npos) return fail("link carries no payload");

  std::optional<std::string> payload, sealed;
  std::string query = rest.substr(q + 1);
  size_t pos = 0;
  // Each value is decoded, even one that is then ignored, so bad percent-encoding in any parameter
  // refuses the link. A repeated name keeps its last value.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = part.find('=');
    std::string name = part.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : part.substr(eq + 1);
    auto decoded = percentDecode(value);
    if (!decoded) return fail("malformed percent-encoding in link");
    if (name == "payload") payload = *decoded;
    else if (name == "sealed") sealed = *decoded;
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }

  // A plain payload takes precedence when both are given, even an empty one, and the sealed one is
  // then not looked at.
  if (payload) {
    auto raw = base64Decode(*payload);
    if (!raw) return fail("payload is not base64");
    return parsePayloadText(*raw);
  }
  if (sealed) {
    const char* keyText = std::getenv(kKeyEnv);
    if (!keyText || !*keyText) return fail("sealed link without its key");
    auto key = keyFromText(keyText);
    if (!key) return fail("the link key is malformed");
    auto raw = base64Decode(*sealed);
    // At least 12 + 16 = 28 bytes are needed, or the length subtraction below would wrap around. A
    // 40-byte blob splits into a 12-byte nonce, 12 bytes of ciphertext and a 16-byte tag.
    if (!raw || raw->size() < kNonceLen + kTagLen) return fail("sealed payload is malformed");
    auto* p = reinterpret_cast<const uint8_t*>(raw->data());
    uint8_t tag[kTagLen];
    std::copy(p + raw->size() - kTagLen, p + raw->size(), tag);
    std::string ct = raw->substr(kNonceLen, raw->size() - kNonceLen - kTagLen);
    auto plain = gcm(false, *key, p, ct, tag);
    if (!plain) return fail("sealed payload cannot be opened with this key");
    return parsePayloadText(*plain);
  }
  return fail("link carries no payload");
}

std::string encode(const std::string& scheme, const Json& payload) {
  return scheme + "://connect?payload=" + base64Encode(payload.dump(), /*url=*/true);
}

std::string newKey() {
  uint8_t key[32];
  if (ossl().RAND_bytes(key, sizeof key) != 1) throw std::runtime_error("no random bytes for a link key");
  return base64Encode(key, sizeof key, true);
}

std::string encodeSealed(const std::string& scheme, const Json& payload, const std::string& keyText) {
  auto key = keyFromText(keyText);
  if (!key) throw std::runtime_error("malformed link key");
  uint8_t nonce[kNonceLen], tag[kTagLen];
  // GCM needs a new nonce for each message under one key: a repeated one would expose relations
  // between payloads and weaken the tag.
  if (ossl().RAND_bytes(nonce, kNonceLen) != 1) throw std::runtime_error("no random bytes for a link");
  auto ct = gcm(true, *key, nonce, payload.dump(), tag);
  if (!ct) throw std::runtime_error("cannot seal the link");
  std::string blob(reinterpret_cast<char*>(nonce), kNonceLen);
  blob += *ct;
  blob.append(reinterpret_cast<char*>(tag), kTagLen);
  return scheme + "://connect?sealed=" + base64Encode(blob, true);
}

}  // namespace orvik::sdk::impl::deeplink
