#include <gst/gst.h>

#include "peer_connection_impl.h"
#include "video_renderer_impl.h"
#include "webrtc/factory.h"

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

}  // namespace webrtc

// The engine's one entry, found by the plug-in when streaming first needs it
// (plugin/lazy_factory.cc).
extern "C" __attribute__((visibility("default"))) webrtc::PeerConnectionFactory* webrtc_engine_create_factory() {
  return new webrtc::Factory;
}
