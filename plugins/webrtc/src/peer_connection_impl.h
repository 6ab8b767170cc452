#pragma once

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "data_channel_impl.h"
#include "media.h"
#include "sdp.h"
#include "stats.h"
#include "webrtc/peer_connection.h"

namespace webrtc {

class PeerConnectionImpl : public PeerConnection, public std::enable_shared_from_this<PeerConnectionImpl> {
 public:
  // Throws WebRtcError.
  static std::shared_ptr<PeerConnectionImpl> create(const RtcConfiguration& configuration,
                                                    const PeerConnectionOptions& options);
  ~PeerConnectionImpl() override;

  toolkit::Future<void> setRemoteDescription(const SessionDescription& offer) override;
  toolkit::Future<SessionDescription> createAnswer() override;
  toolkit::Future<void> setLocalDescription(const SessionDescription& answer) override;
  toolkit::Future<void> addIceCandidate(const IceCandidate& candidate) override;
  toolkit::Future<RtcStatsReport> getStats(std::shared_ptr<MediaStreamTrack> selector) override;

  PeerConnectionState connectionState() const override { return _connectionState; }
  IceConnectionState iceConnectionState() const override { return _iceConnectionState; }
  IceGatheringState iceGatheringState() const override { return _iceGatheringState; }

  toolkit::Future<void> close() override;

  // Main-loop handlers of what the streaming threads report.
  void handleStateReport(const std::string& property, int value);
  void handleLocalCandidateReport(unsigned mline, std::string candidate);
  void handleDataChannelReport(std::shared_ptr<ChannelBridge> bridge, std::string label, int id, DataChannelState state);
  void handleInboundPadReport(InboundStreamInfo info);
  // A DTLS, ICE or SCTP transport's "state" ("dtls", "ice", "sctp").
  void handleTransportReport(const std::string& kind, int value);

  // What the streaming threads reach. It outlives the element's signals.
  struct Shared {
    std::weak_ptr<PeerConnectionImpl> owner;  // set before any signal is connected
    GstBin* pipeline = nullptr;               // not owned
    std::string audioSink;

    std::mutex mutex;  // guards what follows
    std::map<unsigned, std::shared_ptr<VideoSink>> videoSinks;  // by m-line
    std::map<unsigned, std::string> kinds;                      // by m-line, from the remote SDP
    std::vector<std::shared_ptr<ChannelBridge>> bridges;        // every channel webrtcbin announced
    int pendingStats = 0;
    std::condition_variable statsDone;
    // Transports whose "state" is watched, with the handler (main loop).
    std::vector<std::pair<GObject*, gulong>> watched;
  };

 private:
  PeerConnectionImpl() = default;
  struct Teardown;

  void forgetTracks(const std::vector<std::shared_ptr<TrackImpl>>& tracks, std::vector<RemoteMedia> previousMedia,
                    bool hadRemote);
  void announceTracks(const std::vector<std::shared_ptr<TrackImpl>>& tracks);
  std::vector<InboundStreamInfo> inboundSnapshot() const;
  void startTeardown();
  void watchTransports();
  void peerGone(const std::string& why, PeerConnectionState state);

  GstElement* _pipeline = nullptr;  // owned
  GstElement* _webrtc = nullptr;    // owned by the pipeline
  guint _busWatch = 0;
  std::shared_ptr<Shared> _shared;

  bool _closed = false;
  std::shared_ptr<Teardown> _teardown;
  bool _haveRemote = false;
  std::vector<RemoteMedia> _remoteMedia;
  std::map<unsigned, std::shared_ptr<TrackImpl>> _tracks;  // by m-line
  std::map<std::string, std::shared_ptr<MediaStreamImpl>> _streams;
  std::vector<std::shared_ptr<DataChannelImpl>> _channels;
  std::vector<InboundStreamInfo> _inbound;
  // Data-channel sections the offer wrote in the older form.
  std::map<unsigned, LegacySctp> _legacySctp;
  bool _transportsWatched = false;
  // Once a transport under the session was seen up (so that a closed one
  // means the peer went, not a transport not yet started).
  bool _dtlsUp = false, _iceUp = false, _sctpUp = false;
  // The remote peer closed its side (or its transport failed): reported
  // once, and webrtcbin's later states are not let back over it.
  bool _peerGone = false;

  PeerConnectionState _connectionState = PeerConnectionState::newState;
  IceConnectionState _iceConnectionState = IceConnectionState::newState;
  IceGatheringState _iceGatheringState = IceGatheringState::newState;
};

}  // namespace webrtc
