// Running the client's services for real: a private home for the SDK's
// files, the real SDK through the real bridge, the devserver on loopback.
#pragma once

#include <gtest/gtest.h>
#include <orvik_sdk/api/config.h>
#include <orvik_sdk/sdk_runtime_service.h>
#include <toolkit/future.h>
#include <toolkit/main_loop.h>
#include <toolkit/task.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "devserver_harness.h"

namespace coretest {

template <class T>
T await(toolkit::Task<T> task, int timeoutMs = 30000) {
  auto future = toolkit::toFuture(std::move(task));
  std::optional<toolkit::Future<T>> done;
  future.then([&done](toolkit::Future<T> f) { done.emplace(std::move(f)); });
  if (!toolkit::runLoopUntil([&] { return done.has_value(); }, timeoutMs)) throw std::runtime_error("task did not finish in time");
  return done->get();
}

inline void awaitVoid(toolkit::Future<void> f) {
  std::optional<toolkit::Future<void>> done;
  f.then([&done](toolkit::Future<void> r) { done.emplace(std::move(r)); });
  if (!toolkit::runLoopUntil([&] { return done.has_value(); }, 30000)) throw std::runtime_error("did not settle");
  done->get();
}

// One home and one devserver for a whole test program: the SDK is bound once
// per process.
class CoreEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    home_ = devtest::makeTempDir();
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (home_ + "/state").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("ORVIK_SDK_LIB_DIR", ORVIK_APP_DIR "/lib", 1);
    server_ = std::make_unique<devtest::DevServer>(std::vector<std::string>{"--power-delay-ms", "50"});
    awaitVoid(orvik_sdk::SdkRuntimeService::ensureInitialized());
    orvik_sdk::configInit();
    pointAtDevServer();
  }
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  static void pointAtDevServer() {
    orvik_sdk::configSetString("server", server().base);
    orvik_sdk::configSetString("ca_file", server().caFile);
  }
  static devtest::DevServer& server() { return *instance->server_; }
  static const std::string& home() { return instance->home_; }

  static inline CoreEnvironment* instance = nullptr;
  CoreEnvironment() { instance = this; }

 private:
  std::string home_;
  std::unique_ptr<devtest::DevServer> server_;
};

}  // namespace coretest
