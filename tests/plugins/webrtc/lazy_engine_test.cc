// The plug-in the runner loads must not bring GStreamer with it, and a
// missing engine must be an error at the first streaming object, not a crash.
// This program links neither the plug-in nor GStreamer: it opens the built
// plug-in the way the runner's loader would.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "webrtc/factory.h"

namespace {

namespace fs = std::filesystem;
using Create = std::shared_ptr<webrtc::PeerConnectionFactory> (*)();

bool gstreamerLoaded() {
  void* handle = dlopen("libgstreamer-1.0.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

Create factoryOf(void* plugin) {
  return reinterpret_cast<Create>(dlsym(plugin, "_ZN6webrtc27createPeerConnectionFactoryEv"));
}

TEST(LazyEngine, ThePluginAloneLoadsNoGStreamerAndAMissingEngineIsAnError) {
  // A copy of the plug-in in a folder without the engine beside it.
  const fs::path folder = fs::temp_directory_path() / ("webrtc-lazy-" + std::to_string(getpid()));
  fs::create_directories(folder);
  fs::copy_file(fs::path(ORVIK_APP_DIR) / "lib" / "libwebrtc_plugin.so", folder / "libwebrtc_plugin.so",
                fs::copy_options::overwrite_existing);
  void* plugin = dlopen((folder / "libwebrtc_plugin.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << dlerror();
  EXPECT_FALSE(gstreamerLoaded());

  Create create = factoryOf(plugin);
  ASSERT_NE(create, nullptr);
  auto factory = create();
  try {
    factory->createPeerConnection(webrtc::RtcConfiguration{});
    ADD_FAILURE() << "a factory without its engine made a peer connection";
  } catch (const webrtc::WebRtcError& e) {
    EXPECT_NE(std::string(e.what()).find("The streaming engine cannot be loaded"), std::string::npos) << e.what();
  }
  // Asked again, it answers the same, without trying anything new.
  EXPECT_THROW(factory->createVideoRenderer(), webrtc::WebRtcError);
  EXPECT_FALSE(gstreamerLoaded());
  fs::remove_all(folder);
}

TEST(LazyEngine, TheInstalledPluginFindsItsEngineBesideIt) {
  void* plugin = dlopen((fs::path(ORVIK_APP_DIR) / "lib" / "libwebrtc_plugin.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << dlerror();
  auto factory = factoryOf(plugin)();
  EXPECT_TRUE(factory->setSpeakerphoneOn(true));
  auto pc = factory->createPeerConnection(webrtc::RtcConfiguration{});
  ASSERT_NE(pc, nullptr);
  EXPECT_TRUE(gstreamerLoaded());
  pc->close();
}

}  // namespace
