#include <gst/gst.h>

#include "peer_connection_impl.h"
#include "video_renderer_impl.h"
#include "webrtc/webrtc_plugin.h"

namespace webrtc {
namespace {

// GStreamer starts with the first streaming object, not with the plug-in:
// its start (a registry scan on a fresh profile) would otherwise delay every
// launch of the client, most of which never stream.
class Factory : public PeerConnectionFactory {
 public:
  std::shared_ptr<PeerConnection> createPeerConnection(const RtcConfiguration& configuration,
                                                       const PeerConnectionOptions& options) override {
    ensureGStreamer();
    return PeerConnectionImpl::create(configuration, options);
  }

  std::shared_ptr<VideoRenderer> createVideoRenderer() override {
    ensureGStreamer();
    return std::make_shared<VideoRendererImpl>();
  }

  bool setSpeakerphoneOn(bool) override { return true; }

 private:
  void ensureGStreamer() {
    if (!_started) {
      _started = true;
      GError* err = nullptr;
      if (!gst_init_check(nullptr, nullptr, &err)) {
        _initError = err && err->message ? err->message : "GStreamer does not initialise";
        if (err) g_error_free(err);
      }
    }
    if (!_initError.empty()) throw WebRtcError(_initError);
  }

  bool _started = false;
  std::string _initError;
};

}  // namespace

std::shared_ptr<PeerConnectionFactory> createPeerConnectionFactory() { return std::make_shared<Factory>(); }

}  // namespace webrtc

extern "C" void webrtc_plugin_register_with_registrar(toolkit::PluginRegistrar* registrar) {
  registrar->registerService<webrtc::PeerConnectionFactory>(webrtc::createPeerConnectionFactory());
}
