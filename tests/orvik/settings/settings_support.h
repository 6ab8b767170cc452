// The settings screens' tests: a scripted host for their flows, the SDK's
// configuration file as it is on disk, and a fake client program for the
// SDK's direct connections.
#pragma once

#include <gtest/gtest.h>
#include <toolkit/future.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvik/pages/settings/advanced_settings_state.h"
#include "orvik/pages/settings/settings_state.h"

namespace settingstest {

using Json = nlohmann::json;

// Records what a flow shows; every message is closed at once unless held.
class ScriptedHost : public orvik::AdvancedSettingsHost {
 public:
  struct Shown {
    orvik::SettingsNotice notice;
    std::string detail;
  };
  std::vector<Shown> shown;
  bool visible = true;
  bool holdMessages = false;
  std::vector<toolkit::Promise<void>> held;
  int redraws = 0;
  int fullScreens = 0;

  bool isShown() const override { return visible; }
  toolkit::Future<void> notify(orvik::SettingsNotice n, const std::string& detail) override {
    shown.push_back({n, detail});
    if (!holdMessages) return toolkit::Future<void>::ofValue();
    held.emplace_back();
    return held.back().future();
  }
  void redraw() override { ++redraws; }
  toolkit::Future<void> enterFullScreen() override {
    ++fullScreens;
    return toolkit::Future<void>::ofValue();
  }
  void closeHeld() {
    for (auto& p : held) p.setValue();
    held.clear();
  }
};

class ScriptedCardHost : public orvik::SettingsCardHost {
 public:
  ScriptedHost messages;
  std::vector<std::string> titles;
  bool isShown() const override { return messages.isShown(); }
  toolkit::Future<void> notify(orvik::SettingsNotice n, const std::string& d) override { return messages.notify(n, d); }
  void redraw() override { messages.redraw(); }
  void setWindowTitle(const std::string& title) override { titles.push_back(title); }
};

// The SDK's configuration file, read from disk.
std::filesystem::path configFile();
Json onDisk();

// For its lifetime no save of the configuration reaches the disk: its folder
// is read-only.
class ReadOnlyConfig {
 public:
  ReadOnlyConfig();
  ~ReadOnlyConfig();
};

// Waits for a condition on the main loop.
bool waitFor(const std::function<bool()>& pred, int timeoutMs = 10000);

// A stand-in for the client program that the SDK starts for a session of
// kind "orvik": writes down its arguments and environment, then keeps running
// as a session process would.
class FakeClient {
 public:
  FakeClient();
  ~FakeClient();
  bool started() const;
  std::vector<std::string> args() const;
  std::string env() const;

 private:
  std::string _dir;
};

}  // namespace settingstest
