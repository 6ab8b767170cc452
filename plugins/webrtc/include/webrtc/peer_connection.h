#pragma once
// An answering peer connection over webrtcbin: it takes a remote offer,
// answers it, exchanges ICE candidates, accepts the data channels the remote
// peer opens and plays the media the remote peer sends (video into a widget,
// see video_renderer.h, sound to the system output).
//
// Everything here belongs to the main loop: call it there, and every
// callback and every future's continuation runs there. webrtcbin works on
// threads of its own; nothing of it blocks the loop.

#include <toolkit/future.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "webrtc/types.h"

namespace webrtc {

struct DataChannelMessage {
  bool binary = false;
  std::string text;           // when !binary
  std::vector<uint8_t> data;  // when binary
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;

  virtual std::string label() const = 0;
  virtual int id() const = 0;
  // The last state delivered to onStateChange: connecting until the first
  // delivery. A channel that arrives open is announced as open once, right
  // after onDataChannel, however often webrtcbin repeats it.
  virtual DataChannelState state() const = 0;
  // Bytes handed to send() and not yet written to the transport.
  virtual uint64_t bufferedAmount() const = 0;
  // One text message. Throws WebRtcError when the channel is not open or
  // webrtcbin refuses the message.
  virtual void send(const std::string& text) = 0;
  // Starts the closing handshake; the state moves to closing, then closed.
  virtual void close() = 0;

  // States only move forward: connecting, open, closing, closed.
  std::function<void(DataChannelState)> onStateChange;
  std::function<void(const DataChannelMessage&)> onMessage;
};

class MediaStreamTrack {
 public:
  virtual ~MediaStreamTrack() = default;
  virtual std::string id() const = 0;
  virtual std::string kind() const = 0;  // "audio" or "video"
  virtual bool enabled() const = 0;
};

class MediaStream {
 public:
  virtual ~MediaStream() = default;
  virtual std::string id() const = 0;
  virtual std::vector<std::shared_ptr<MediaStreamTrack>> videoTracks() const = 0;
  virtual std::vector<std::shared_ptr<MediaStreamTrack>> audioTracks() const = 0;
};

struct TrackEvent {
  std::shared_ptr<MediaStreamTrack> track;
  std::vector<std::shared_ptr<MediaStream>> streams;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // Only remote offers: this peer answers, it never offers. Fails with a
  // WebRtcError for a malformed SDP or one webrtcbin rejects. The offer's
  // tracks are announced through onTrack before the future completes.
  virtual toolkit::Future<void> setRemoteDescription(const SessionDescription& offer) = 0;
  virtual toolkit::Future<SessionDescription> createAnswer() = 0;
  // Takes the answer from createAnswer, possibly with its SDP edited.
  virtual toolkit::Future<void> setLocalDescription(const SessionDescription& answer) = 0;
  // A remote candidate for the m-line of that index; an empty candidate text
  // tells ICE that the remote peer has no more. Fails for a malformed
  // candidate, an m-line the remote description lacks, or when no remote
  // description was set.
  virtual toolkit::Future<void> addIceCandidate(const IceCandidate& candidate) = 0;
  // The statistics of the whole connection, or, given a track, with the RTP
  // stream reports narrowed to that track's. Fails once close() has begun.
  virtual toolkit::Future<RtcStatsReport> getStats(std::shared_ptr<MediaStreamTrack> selector = nullptr) = 0;

  virtual PeerConnectionState connectionState() const = 0;
  virtual IceConnectionState iceConnectionState() const = 0;
  virtual IceGatheringState iceGatheringState() const = 0;

  // Stops the media, closes the channels and releases webrtcbin. No callback
  // runs once it has been called; the future completes when GStreamer has let
  // go of everything. Calling it again returns the same future. Dropping the
  // last reference without calling it does the same in the background.
  virtual toolkit::Future<void> close() = 0;

  std::function<void(PeerConnectionState)> onConnectionState;
  std::function<void(IceConnectionState)> onIceConnectionState;
  std::function<void(IceGatheringState)> onIceGatheringState;
  std::function<void(const IceCandidate&)> onIceCandidate;
  std::function<void(const TrackEvent&)> onTrack;
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannel;
};

}  // namespace webrtc
