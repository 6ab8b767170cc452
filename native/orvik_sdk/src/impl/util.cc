/*
 * Supplies directory lookup, file reading and replacement, base64, UTF-8 checks and log escaping
 * to the rest of the library. The file functions throw through fail with the path and the errno
 * text, while tightenMode ignores its failures and the decoders answer with nullopt or false.
 * writeFileAtomic calls makeDirs first, so its callers need not create the directory. Nothing here
 * keeps state between calls.
 */
#include "util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace orvik::sdk::impl {
namespace {

// An unset or relative HOME falls back to /tmp, so the result is an absolute path.
std::string homeDir() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  return "/tmp";
}

std::string xdgDir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  std::string base = (v && v[0] == '/') ? std::string(v) : homeDir() + "/" + fallback;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/orvik";
}

// Takes the error number as an argument, because clean-up calls made before it may overwrite
// errno.
[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(err));
}

}  // namespace

std::string configDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }
std::string stateDir() { return xdgDir("XDG_STATE_HOME", ".local/state"); }

void makeDirs(const std::string& path) {
  if (path.empty()) return;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw std::runtime_error("not a directory: " + path);
    return;
  }
  auto slash = path.find_last_of('/');
  // "/a/b/c" first makes "/a/b", which makes "/a"; the test for slash > 0 ends the recursion at
  // the root.
  if (slash != std::string::npos && slash > 0) makeDirs(path.substr(0, slash));
  // EEXIST is accepted because another process may create the directory after the stat above.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create directory", path, errno);
}

void tightenMode(const std::string& path, unsigned mode) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  // Bits are taken away and none added: 0444 with mode 0600 becomes 0400, and 0500 with mode 0700
  // stays untouched.
  mode_t now = st.st_mode & 07777;
  if ((now & ~static_cast<mode_t>(mode)) == 0) return;
  ::chmod(path.c_str(), now & static_cast<mode_t>(mode));
}

void writeFileAtomic(const std::string& path, std::string_view contents) {
  auto slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  makeDirs(dir);
  // Placed beside the target because rename cannot cross file systems. mkstemp replaces the X
  // characters in tmp itself, so later steps use the real name.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());  // creates with mode 0600
  if (fd < 0) fail("cannot create", tmp, errno);
  // Does not return, since fail throws. errno is saved first because close and unlink may change
  // it.
  auto cleanup = [&](const char* what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    fail(what, tmp, err);
  };
  if (::fchmod(fd, 0600) != 0) cleanup("cannot set mode of");
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from done; an interrupted call is
  // repeated.
  while (done < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      cleanup("cannot write");
    }
    done += static_cast<size_t>(n);
  }
  // Comes before the rename, or a crash could leave the new name pointing at data that never
  // reached the disk.
  if (::fsync(fd) != 0) cleanup("cannot sync");
  // Handled apart from cleanup, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail("cannot close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail("cannot replace", path, err);
  }
  // The rename itself must survive a power cut too.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // By now the new file is in place, so a directory that cannot be opened or synced is not
  // reported.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::optional<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("cannot open", path, errno);
  }
  std::string out;
  char buf[65536];
  // Reads up to end of file without asking for a size, which also suits /proc and /sys files that
  // report a misleading one.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail("cannot read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string base64Encode(const uint8_t* data, size_t size, bool url) {
  static const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* a = url ? kUrl : kStd;
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for sizes 0 and 1.
  for (; i + 2 < size; i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  // One or two bytes are left. "M" (0x4D) gives 19 and 16, hence "TQ", plus "==" in the standard
  // alphabet; two bytes give three characters and one "=".
  if (i < size) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (i + 1 < size) v |= uint32_t(data[i + 1]) << 8;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    if (i + 1 < size) out += a[(v >> 6) & 63];
    if (!url) out.append(i + 1 < size ? 1 : 2, '=');
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else return std::nullopt;
    // Old bits shift out of the top of acc harmlessly, as at most 12 are still needed. For "TQ",
    // 19 * 64 + 16 = 1232, and 1232 >> 4 = 77, which is "M"; the 4 bits left over are dropped.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  return out;
}

bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    // The lead byte gives the length and the first bits of the code point; a stray continuation
    // byte such as 0x80 matches no branch and fails.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0 in two bytes), surrogates (ED A0 80 is D800) and
    // values past the Unicode limit (F4 90 80 80 is 110000).
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string oneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (u < 0x20 || u == 0x7F) {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      // Byte 0x1b is written as \x1b. Bytes from 0x80 up pass unchanged, so UTF-8 text stays
      // readable.
      out += hex[u >> 4];
      out += hex[u & 15];
    } else out += c;
  }
  return out;
}

// Wall-clock time, which can jump when the clock is set, so a difference of two values may be
// negative.
int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace orvik::sdk::impl
