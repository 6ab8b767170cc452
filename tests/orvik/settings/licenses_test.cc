// The licences dialog names what the client is really built on: every entry
// is checked against the libraries the built program links (ldd), the
// modules and libraries it opens at run time, or the packages the setup
// script installs for a header-only library.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "orvik/pages/settings/open_source_licenses_page.h"

namespace fs = std::filesystem;

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  pclose(p);
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Everything the bundle links, and what it opens later: the GStreamer plug-ins
// and GIO modules it relies on, and the libraries the SDK opens by name.
std::string linkMap() {
  std::string all;
  const fs::path app = ORVIK_APP_DIR;
  all += run("ldd '" + (app / "desktop_runner").string() + "' 2>/dev/null");
  for (auto& e : fs::directory_iterator(app / "lib"))
    if (e.path().extension() == ".so") {
      all += run("ldd '" + e.path().string() + "' 2>/dev/null");
      // Libraries opened by name at run time (dlopen) appear as strings.
      std::string bytes = slurp(e.path());
      for (const char* opened : {"libcurl.so.4", "libcrypto.so.3"})
        if (bytes.find(opened) != std::string::npos) all += std::string("dlopen ") + opened + "\n";
    }
  for (const char* module : {"gstreamer-1.0/libgstnice.so", "gstreamer-1.0/libgstwebrtc.so", "gio/modules/libgiognutls.so"})
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu/", "/usr/lib/aarch64-linux-gnu/"})
      if (fs::exists(std::string(dir) + module)) {
        all += std::string("module ") + module + "\n";
        all += run("ldd '" + std::string(dir) + module + "' 2>/dev/null");
      }
  return all;
}

TEST(Licences, SeventeenEntriesEachNamingALibraryTheBuildUses) {
  const std::map<std::string, std::vector<std::string>> evidence = {
      {"GTK / gtkmm", {"libgtk-3.so", "libgtkmm-3.0.so"}},
      {"GLib / glibmm", {"libglib-2.0.so", "libglibmm-2.4.so"}},
      {"libsigc++", {"libsigc-2.0.so"}},
      {"GStreamer", {"libgstreamer-1.0.so"}},
      {"libnice", {"module gstreamer-1.0/libgstnice.so", "libnice.so"}},
      {"libsoup", {"libsoup-3.0.so"}},
      {"glib-networking", {"module gio/modules/libgiognutls.so"}},
      {"libcurl", {"dlopen libcurl.so.4"}},
      {"OpenSSL", {"libcrypto.so.3"}},
      {"nlohmann/json", {}},  // header-only: from the setup script's packages
      {"spice-gtk (spice-client-glib)", {"libspice-client-glib-2.0.so"}},
      {"usbredir", {"libusbredirhost.so"}},
      {"libsecret", {"libsecret-1.so"}},
      {"cairo", {"libcairo.so"}},
      {"Pango", {"libpango-1.0.so"}},
      {"gdk-pixbuf", {"libgdk_pixbuf-2.0.so"}},
      {"WebRTC", {"module gstreamer-1.0/libgstwebrtc.so", "libgstwebrtc-1.0.so"}},
  };
  const std::string map = linkMap();
  const std::string setup = slurp(fs::path(ORVIK_SOURCE_DIR) / "scripts" / "setup");
  ASSERT_NE(map.find("libgtk-3.so"), std::string::npos) << "no link map of the bundle";
  auto entries = orvik::OpenSourceLicensesPage::_buildLicensesList(false);
  ASSERT_EQ(entries.size(), 17u);
  EXPECT_EQ(entries[16].name, "WebRTC");
  EXPECT_EQ(entries[16].version, "Custom");
  EXPECT_EQ(entries[16].license, "BSD-3-Clause");
  EXPECT_EQ(entries[0].version, "SDK");
  std::set<std::string> names;
  for (const auto& e : entries) {
    names.insert(e.name);
    auto it = evidence.find(e.name);
    ASSERT_NE(it, evidence.end()) << e.name << " has no evidence of use";
    for (const auto& needle : it->second) EXPECT_NE(map.find(needle), std::string::npos) << e.name << ": " << needle;
    EXPECT_FALSE(e.license.empty()) << e.name;
    EXPECT_EQ(e.url.rfind("https://", 0), 0u) << e.name;
  }
  EXPECT_EQ(names.size(), 17u) << "no entry twice";
  EXPECT_NE(setup.find("nlohmann-json3-dev"), std::string::npos);
}

}  // namespace
