// The plug-in as the runner loads it: the service, and nothing of GStreamer.
// The engine (libwebrtc_engine.so, next to this library) is opened when
// streaming first asks for a peer connection or a renderer. Linked in, it
// and GStreamer's libraries cost every start of the client about 2 MB of
// memory and their loading time, and most starts never stream.
#include <dlfcn.h>

#include <string>

#include <toolkit/library_folder.h>

#include "webrtc/webrtc_plugin.h"

namespace webrtc {
namespace {

class LazyFactory : public PeerConnectionFactory {
 public:
  std::shared_ptr<PeerConnection> createPeerConnection(const RtcConfiguration& configuration,
                                                       const PeerConnectionOptions& options) override {
    return engine().createPeerConnection(configuration, options);
  }

  std::shared_ptr<VideoRenderer> createVideoRenderer() override { return engine().createVideoRenderer(); }

  bool setSpeakerphoneOn(bool on) override { return engine().setSpeakerphoneOn(on); }

 private:
  PeerConnectionFactory& engine() {
    if (!_engine && _error.empty()) load();
    if (!_engine) throw WebRtcError(_error);
    return *_engine;
  }

  void load() {
    // Beside this library, wherever it was installed.
    std::string path = "libwebrtc_engine.so";
    if (auto own = toolkit::libraryFolderOf(reinterpret_cast<const void*>(&webrtc_plugin_register_with_registrar));
        !own.empty())
      path = own + "/" + path;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      _error = "The streaming engine cannot be loaded: " + std::string(why ? why : path);
      return;
    }
    using Create = PeerConnectionFactory* (*)();
    auto create = reinterpret_cast<Create>(dlsym(handle, "webrtc_engine_create_factory"));
    if (!create) {
      _error = "The streaming engine " + path + " has no entry point";
      return;
    }
    // The engine stays loaded for the life of the process: its objects and
    // GStreamer's threads may outlive any one factory.
    _engine.reset(create());
  }

  std::shared_ptr<PeerConnectionFactory> _engine;
  std::string _error;
};

}  // namespace

std::shared_ptr<PeerConnectionFactory> createPeerConnectionFactory() { return std::make_shared<LazyFactory>(); }

}  // namespace webrtc

extern "C" void webrtc_plugin_register_with_registrar(toolkit::PluginRegistrar* registrar) {
  registrar->registerService<webrtc::PeerConnectionFactory>(webrtc::createPeerConnectionFactory());
}
