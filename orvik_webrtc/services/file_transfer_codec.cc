/*
 * Prepares file chunks for a text message and checks them on return, and makes the ids and target
 * names of transfers. The functions are free ones; the state they share is two lookup tables,
 * built on first use and then only read, and an atomic id counter. Encoder and decoder both work
 * from kAlphabet, so they cannot drift apart. Of these functions firstFreePath alone looks at the
 * file system, and it creates nothing there.
 */
#include "orvik_webrtc/services/file_transfer_codec.h"

#include <glib.h>
#include <sys/stat.h>

#include <array>
#include <atomic>

namespace orvik_webrtc {
namespace {

// The reflected table of 0xEDB88320 and seven more derived from it, so that
// eight bytes go through in one step (slicing by 8); the result is the
// byte-at-a-time register's.
const std::array<std::array<uint32_t, 256>, 8>& crcTables() {
  // A function-local static is built once, even when several threads arrive together.
  static const auto tables = [] {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][n] = c;
    }
    // Row s holds what a byte does to the register once s zero bytes have followed it. Each row
    // needs the one before, and row 0 must be complete because it is indexed by arbitrary bytes.
    for (uint32_t n = 0; n < 256; ++n)
      for (int s = 1; s < 8; ++s) t[s][n] = (t[s - 1][n] >> 8) ^ t[0][t[s - 1][n] & 0xFF];
    return t;
  }();
  return tables;
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const std::array<int8_t, 256>& decodeTable() {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    // The value -1 marks a character outside the alphabet. '=' is one of them, so the decoder has
    // to look for padding before it tests the values.
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  return table;
}

std::atomic<uint64_t> gIdCounter{0};

std::string randomString() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (int i = 0; i < 9; ++i) {
    int64_t u = g_get_real_time() % 1000;
    out.push_back(kChars[(i + u) % 36]);
  }
  return out;
}

std::string makeId(const char* prefix) {
  // The atomic increment gives each call its own number, starting at 1, also across threads.
  return std::string(prefix) + std::to_string(g_get_real_time() / 1000) + "_" + randomString() + "_" +
         std::to_string(++gIdCounter);
}

}  // namespace

// Adding 65535 before dividing rounds up: 65536 bytes give 131071 / 65536 = 1 chunk, 65537 bytes
// give 2.
int64_t chunkCount(int64_t totalSize) { return totalSize <= 0 ? 0 : (totalSize + kChunkSize - 1) / kChunkSize; }

int64_t chunkLength(int64_t totalSize, int64_t index) {
  int64_t begin = index * kChunkSize;
  // Indexes start at 0. Of 100000 bytes chunk 0 has 65536 and chunk 1 the remaining 34464; chunk 2
  // would begin at 131072, past the end, and has 0.
  if (index < 0 || begin >= totalSize) return 0;
  return std::min(kChunkSize, totalSize - begin);
}

uint32_t crc32Of(std::string_view bytes) {
  const auto& t = crcTables();
  uint32_t c = 0xFFFFFFFFu;
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  for (; n >= 8; n -= 8, p += 8) {
    // Assembling the word byte by byte works for unaligned data and either byte order. The cast
    // keeps a top byte of 0x80 or more from being shifted into an int's sign bit.
    uint32_t lo = c ^ (p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
        t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  // Takes the last 0 to 7 bytes. Empty input skips both loops and gives 0.
  for (; n; --n, ++p) c = t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string crc32Text(std::string_view bytes) {
  char buf[9];
  g_snprintf(buf, sizeof buf, "%08x", crc32Of(bytes));
  return buf;
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // The output is written by index, so its full size must be set first: 1 to 3 bytes need 4
  // characters, 4 bytes need 8.
  out.resize((bytes.size() + 2) / 3 * 4);
  size_t o = 0, i = 0;
  auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest) {
    // Missing bytes count as zero bits. The single byte "M" (0x4D) gives the values 19 and 16,
    // hence "TQ==".
    uint32_t v = in[i] << 16 | (rest == 2 ? in[i + 1] << 8 : 0);
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  // Empty text passes this test and decodes to an empty string, not to nullopt.
  if (text.size() % 4) return std::nullopt;
  const auto& t = decodeTable();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int a = t[static_cast<unsigned char>(text[i])], b = t[static_cast<unsigned char>(text[i + 1])];
    char c3 = text[i + 2], c4 = text[i + 3];
    int c = t[static_cast<unsigned char>(c3)], d = t[static_cast<unsigned char>(c4)];
    if (a < 0 || b < 0) return std::nullopt;
    if (last && c4 == '=') {
      if (c3 == '=') {
        // The unused low bits must be zero, so that one byte has one spelling: "TQ==" is taken (16
        // & 15 is 0), "TR==" is refused (17 & 15 is 1).
        if (b & 15) return std::nullopt;
        out.push_back(static_cast<char>((a << 2) | (b >> 4)));
        break;
      }
      if (c < 0 || (c & 3)) return std::nullopt;
      out.push_back(static_cast<char>((a << 2) | (b >> 4)));
      out.push_back(static_cast<char>(((b & 15) << 4) | (c >> 2)));
      break;
    }
    if (c < 0 || d < 0) return std::nullopt;
    uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

std::string makeMessageId() { return makeId("msg_"); }
std::string makeTransferId() { return makeId("transfer_"); }

std::optional<std::string> badFileName(std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (name == "." || name == "..") return "the name is \"" + std::string(name) + "\"";
  if (name.find('\0') != std::string_view::npos) return "the name holds a NUL character";
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return "the name holds a path separator";
  return std::nullopt;
}

std::string numberedName(const std::string& name, int n) {
  size_t dot = name.rfind('.');
  std::string suffix = " (" + std::to_string(n) + ")";
  // Only the last dot counts: "a.tar.gz" becomes "a.tar (1).gz", and ".profile" becomes ".profile
  // (1)".
  if (dot == std::string::npos || dot == 0) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

std::string firstFreePath(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return path;
  for (int n = 1;; ++n) {
    // The number goes into the base name alone, so a dot in a directory's name is not taken for an
    // extension's.
    std::string candidate = dir + numberedName(base, n);
    if (lstat(candidate.c_str(), &st) != 0) return candidate;
  }
}

}  // namespace orvik_webrtc
