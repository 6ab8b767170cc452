#pragma once
// The whole client started on a "reruvozovid://" link to the devserver, as a
// user opens one: the link, a private profile that trusts the devserver's
// CA (as scripts/run makes one), and waits with a bound.

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "devserver_harness.h"
#include "eventually.h"
#include "xvfb.h"

namespace sessionprocess {

inline int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::string base64url(const std::string& in) {
  gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(in.data()), in.size());
  std::string s(b);
  g_free(b);
  for (auto& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// A link to the devserver's streaming side, fresh as of now.
inline std::string sessionLink(const devtest::DevServer& server) {
  nlohmann::json payload = {{"timestamp", nowMs()},
                            {"expiresIn", 120},
                            {"connectType", "orvik"},
                            {"vmId", "101"},
                            {"server", "127.0.0.1:" + std::to_string(server.port)},
                            {"fps", "30"},
                            {"data", {{"ip", "127.0.0.1"}, {"proxy", "/ws"}}}};
  return "reruvozovid://connect?payload=" + base64url(payload.dump());
}

// A folder of its own under the test's temporary folder, with the client's
// configuration in it; removed with the profile.
struct Profile {
  Profile(const devtest::DevServer& server, const std::string& prefix, const std::string& language = "en") {
    namespace fs = std::filesystem;
    dir = fs::path(testing::TempDir()) / (prefix + std::to_string(::getpid()) + "-" + std::to_string(nowMs()));
    fs::create_directories(dir / "config" / "orvik");
    fs::create_directories(dir / "state");
    std::ofstream(dir / "config" / "orvik" / "config.json")
        << nlohmann::json{{"server", server.base}, {"ca_file", server.caFile}, {"language", language}}.dump();
    fs::permissions(dir / "config" / "orvik" / "config.json", fs::perms::owner_read | fs::perms::owner_write);
  }
  ~Profile() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  // The client's environment on display x: this profile, loopback only.
  std::vector<std::string> env(const testsupport::Xvfb& x) const {
    return {"HOME=" + dir.string(),
            "XDG_CONFIG_HOME=" + (dir / "config").string(),
            "XDG_STATE_HOME=" + (dir / "state").string(),
            "DISPLAY=" + x.display(),
            "GDK_BACKEND=x11",
            "NO_AT_BRIDGE=1",
            "ORVIK_WEBRTC_LOCAL_ADDRESSES=127.0.0.1",
            "ORVIK_WEBRTC_AUDIO_SINK=fakeaudiosink",
            "PATH=/usr/bin:/bin"};
  }

  std::filesystem::path dir;
};

template <class Pred>
bool waitFor(Pred pred, int ms) {
  return testsupport::eventually(pred, ms, 100);
}

}  // namespace sessionprocess
