/*
 * Drives the devserver's desk through its control paths and handles the local files of a transfer
 * test. A session asks the server to withhold one offer, connects with the suite's login, and on
 * destruction waits for its link to go down. The desk functions send a new control request on each
 * call and keep nothing between calls, so they need the suite's devserver running.
 */
#include "desk_session.h"

#include <dirent.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/stream_test_support.h"

namespace streamtest {

DeskSession::DeskSession() {
  // Posted from the constructor so that it is in place before connect can be called.
  devserver().ctl("POST", "/control/streaming/session", nlohmann::json{{"action", "no_offer"}, {"count", 1}});
}

DeskSession::~DeskSession() {
  service.dispose();
  // Runs the loop for at most 3 s while service still exists. The result is dropped, so a link
  // that stays up fails no test here.
  toolkit::runLoopUntil([&] { return !service.isConnected(); }, 3000);
}

std::string DeskSession::connect() {
  auto task = service.connect(devserverLogin());
  return failureOf(task, 20000);
}

nlohmann::json desk() { return devserver().ctl("GET", "/control/streaming/desk")["desk"]; }

std::string deskRoot() { return desk()["root"].get<std::string>(); }

void deskScript(const std::string& op, const std::string& action, int64_t after,
                const std::optional<std::string>& reason) {
  nlohmann::json body = {{"op", op}, {"action", action}, {"after", after}};
  if (reason) body["reason"] = *reason;
  devserver().ctl("POST", "/control/streaming/desk/script", body);
}

nlohmann::json deskTransfer(const std::string& id) {
  // Held in a local because the loop walks references into it, which must not outlive the object.
  nlohmann::json d = desk();
  for (const auto& t : d["transfers"])
    if (t["id"] == id) return t;
  return nullptr;
}

std::string patternBytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  // Unsigned arithmetic wraps modulo 2^32. Seed 0 starts at 12345 instead of 0, a state the
  // xorshift steps below would never leave; seed 1 starts at 2654448106.
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xFF);
  }
  return out;
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::optional<std::string> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives nullopt, while an empty one gives "": inserting no
  // characters sets failbit on s, but str() still returns its contents.
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {
void removeTree(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symlink to a directory is unlinked below and its target is
  // left alone.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // A test may have taken the permissions away; without them the directory could not be listed
    // or emptied.
    chmod(path.c_str(), 0700);
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") removeTree(path + "/" + n);
      }
      closedir(d);
    }
    g_rmdir(path.c_str());
  } else {
    g_unlink(path.c_str());
  }
}
}  // namespace

TempDir::TempDir() {
  gchar* d = g_dir_make_tmp("orvik-files-XXXXXX", nullptr);
  if (!d) throw std::runtime_error("cannot make a temporary directory");
  path = d;
  g_free(d);
}

TempDir::~TempDir() { removeTree(path); }

std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace streamtest
