#include <gst/gst.h>

#include "peer_connection_impl.h"
#include "video_renderer_impl.h"
#include "webrtc/webrtc_plugin.h"

namespace webrtc {
namespace {

class Factory : public PeerConnectionFactory {
 public:
  Factory() {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      _initError = err && err->message ? err->message : "GStreamer does not initialise";
      if (err) g_error_free(err);
    }
  }

  std::shared_ptr<PeerConnection> createPeerConnection(const RtcConfiguration& configuration,
                                                       const PeerConnectionOptions& options) override {
    if (!_initError.empty()) throw WebRtcError(_initError);
    return PeerConnectionImpl::create(configuration, options);
  }

  std::shared_ptr<VideoRenderer> createVideoRenderer() override { return std::make_shared<VideoRendererImpl>(); }

  bool setSpeakerphoneOn(bool) override { return true; }

 private:
  std::string _initError;
};

}  // namespace

std::shared_ptr<PeerConnectionFactory> createPeerConnectionFactory() { return std::make_shared<Factory>(); }

}  // namespace webrtc

extern "C" void webrtc_plugin_register_with_registrar(toolkit::PluginRegistrar* registrar) {
  registrar->registerService<webrtc::PeerConnectionFactory>(webrtc::createPeerConnectionFactory());
}
