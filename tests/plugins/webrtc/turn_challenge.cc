/*
 * Runs a small UDP responder on a loopback port, with its own thread from construction to
 * destruction. An Allocate request lacking a user name or an integrity attribute gets a 401 with
 * realm and nonce; one with both is checked against the expected password and left unanswered.
 * Results reach the caller's thread through two atomics and a user name behind a mutex.
 */
#include "turn_challenge.h"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace testpeer {
namespace {

constexpr uint16_t kAllocate = 0x0003;
constexpr uint16_t kAllocateError = 0x0113;
constexpr uint16_t kUsername = 0x0006, kIntegrity = 0x0008, kErrorCode = 0x0009, kRealm = 0x0014, kNonce = 0x0015;
constexpr const char* kRealmText = "orvik";
constexpr const char* kNonceText = "n0nce";

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}
// The length field holds the unpadded size, then zeros fill up to a multiple of 4: the 5-byte
// realm takes 4 + 5 + 3 bytes. Padding counts from the start of v, so v must be aligned on entry.
void putAttr(std::vector<uint8_t>& v, uint16_t type, const std::vector<uint8_t>& value) {
  put16(v, type);
  put16(v, uint16_t(value.size()));
  v.insert(v.end(), value.begin(), value.end());
  while (v.size() % 4) v.push_back(0);
}
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

TurnChallenge::TurnChallenge(std::string expectedPassword) : _password(std::move(expectedPassword)) {
  _fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (_fd < 0 || bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot bind the TURN stand-in");
  socklen_t len = sizeof addr;
  // Port 0 in bind let the kernel pick a free one; it is read back before the thread starts.
  getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  _port = ntohs(addr.sin_port);
  _thread = std::thread([this] { serve(); });
}

TurnChallenge::~TurnChallenge() {
  // The thread polls _fd, so it is joined before the socket closes; the poll timeout lets it
  // notice _stop within about 50 ms.
  _stop = true;
  _thread.join();
  close(_fd);
}

std::string TurnChallenge::username() const {
  std::lock_guard lock(_mutex);
  return _username;
}

void TurnChallenge::serve() {
  while (!_stop) {
    pollfd p{_fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 20 || get16(buf) != kAllocate) continue;
    // The smaller of the announced and the received size bounds the walk: a length of 100 in a
    // 60-byte datagram gives end = 60.
    size_t end = std::min<size_t>(20 + get16(buf + 2), size_t(n));
    std::string user;
    size_t integrityAt = 0;
    for (size_t at = 20; at + 4 <= end;) {
      uint16_t type = get16(buf + at), len = get16(buf + at + 2);
      if (at + 4 + len > end) break;
      if (type == kUsername) user.assign(reinterpret_cast<char*>(buf + at + 4), len);
      if (type == kIntegrity && len == 20) integrityAt = at;
      at += 4 + ((len + 3) & ~3u);
    }
    if (!user.empty() && integrityAt) {
      // Long-term credentials: key = MD5(user:realm:password), HMAC-SHA1
      // over the message up to the integrity attribute, with the header's
      // length counting up to the end of that attribute.
      std::string keyText = user + ":" + kRealmText + ":" + _password;
      GChecksum* md5 = g_checksum_new(G_CHECKSUM_MD5);
      g_checksum_update(md5, reinterpret_cast<const guchar*>(keyText.data()), keyText.size());
      guint8 key[16];
      gsize keyLen = sizeof key;
      g_checksum_get_digest(md5, key, &keyLen);
      g_checksum_free(md5);
      std::vector<uint8_t> signedPart(buf, buf + integrityAt);
      // 24 is the attribute's 4-byte header plus its 20-byte digest; the 20 taken off is the
      // message header, which the length leaves out. Integrity at offset 100 gives 104.
      uint16_t lengthForIntegrity = uint16_t(integrityAt + 24 - 20);
      signedPart[2] = uint8_t(lengthForIntegrity >> 8);
      signedPart[3] = uint8_t(lengthForIntegrity);
      GHmac* hmac = g_hmac_new(G_CHECKSUM_SHA1, key, keyLen);
      g_hmac_update(hmac, signedPart.data(), signedPart.size());
      guint8 digest[20];
      gsize digestLen = sizeof digest;
      g_hmac_get_digest(hmac, digest, &digestLen);
      g_hmac_unref(hmac);
      {
        std::lock_guard lock(_mutex);
        _username = user;
      }
      _valid = std::memcmp(digest, buf + integrityAt + 4, 20) == 0;
      // Set last, so a caller that sees true finds the user name and the verdict already stored.
      _authenticated = true;
      continue;  // no allocation: the test only looks at what arrived
    }
    std::vector<uint8_t> reply;
    put16(reply, kAllocateError);
    put16(reply, 0);
    reply.insert(reply.end(), buf + 4, buf + 20);  // cookie and transaction id
    std::vector<uint8_t> error{0, 0, 4, 1};
    auto reason = bytes("Unauthorized");
    error.insert(error.end(), reason.begin(), reason.end());
    putAttr(reply, kErrorCode, error);
    putAttr(reply, kRealm, bytes(kRealmText));
    putAttr(reply, kNonce, bytes(kNonceText));
    // Replaces the 0 written above; padding counts, the 20-byte header does not: 20 + 12 + 12 = 44
    // for the three attributes.
    uint16_t length = uint16_t(reply.size() - 20);
    reply[2] = uint8_t(length >> 8);
    reply[3] = uint8_t(length);
    sendto(_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

}  // namespace testpeer
