#pragma once
// The plug-in's service: look it up in the client view's registry with
// registry.service<webrtc::PeerConnectionFactory>().

#include <memory>

#include "webrtc/peer_connection.h"
#include "webrtc/types.h"
#include "webrtc/video_renderer.h"

namespace webrtc {

class PeerConnectionFactory {
 public:
  virtual ~PeerConnectionFactory() = default;

  // Throws WebRtcError when a needed GStreamer element is missing or the
  // configuration cannot be applied (an ICE server URL it cannot use).
  virtual std::shared_ptr<PeerConnection> createPeerConnection(const RtcConfiguration& configuration,
                                                               const PeerConnectionOptions& options = {}) = 0;
  // Needs GTK to be initialised.
  virtual std::shared_ptr<VideoRenderer> createVideoRenderer() = 0;
  // A desktop plays through the system's sound output whatever is asked:
  // there is no earpiece to switch from. Answers whether sound goes to the
  // loudspeaker, which is always so.
  virtual bool setSpeakerphoneOn(bool on) = 0;
};

}  // namespace webrtc
