// The media side of one streaming session: a webrtcbin that offers a test
// picture (H.264) and a tone (Opus) and opens the data channel, as the
// product's streaming server does. It never answers: the client does.
//
// Everything here is called on the main loop. webrtcbin reports on its own
// threads; those reports are posted to the main loop and reach the callbacks
// there, and never after the offerer is gone.
#pragma once

#include "devserver/streaming/frame_stamper.h"
#include "devserver/streaming/settings.h"

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace devserver::streaming {

struct OffererConfig {
  std::string pattern = "smpte";
  uint32_t argb = 0xff00ff00;
  int width = 640;
  int height = 360;
  int fps = 30;
  int bitrateKbps = 10000;
  bool audio = true;
  bool dataChannel = true;
  std::string label = "input";
  // libnice leaves loopback out unless it is named; the devserver only ever
  // gathers there.
  std::vector<std::string> localAddresses{"127.0.0.1"};
  OfferShape shape;
  // Draws the frame stamp and keeps each frame's time (frame_stamper.h).
  bool stamp = false;
};

struct ChannelInfo {
  int index;  // in order of creation
  std::string label;
  int id = -1;  // the SCTP stream, known once negotiated
  std::string state = "connecting";
  uint64_t received = 0;
  uint64_t sent = 0;
};

class Offerer {
 public:
  struct Events {
    std::function<void(const std::string& sdp)> offer;
    std::function<void(int mline, const std::string& candidate)> candidate;
    std::function<void(const ChannelInfo&)> channelState;
    std::function<void(const ChannelInfo&, const std::string& bytes, bool binary)> channelMessage;
    std::function<void(const std::string& what, const std::string& state)> peerState;
    std::function<void(const std::string& text)> error;
  };

  // Throws std::runtime_error with a reason a person can act on (a missing
  // GStreamer element, above all).
  Offerer(OffererConfig config, Events events);
  ~Offerer();
  Offerer(const Offerer&) = delete;
  Offerer& operator=(const Offerer&) = delete;

  // Starts streaming; the offer follows through the events.
  void start();
  // The client's answer. A text that is not SDP answers why at once; a
  // refusal by webrtcbin comes later through error.
  std::optional<std::string> setAnswer(const std::string& sdp);
  // An empty candidate is the end of the client's candidates.
  std::optional<std::string> addCandidate(int mline, const std::string& candidate);

  // On the newest data channel, when it is open.
  bool send(const std::string& text);
  bool closeChannel();
  void openChannel(const std::string& label);
  bool setBitrate(int kbps);
  void setColor(uint32_t argb);
  // Ends the peer connection while the signalling socket stays: "sctp"
  // aborts the SCTP association, "dtls" sends DTLS close_notify, "both"
  // does the one and then the other, as a browser's close() does. Answers
  // why not, or nothing.
  std::optional<std::string> closePeer(const std::string& how);
  bool peerClosed() const { return _peerClosed; }

  // The offer as the configured stack would write it (a pure function of
  // the SDP text, for the tests too).
  static std::string shapeOffer(const std::string& sdp, const OfferShape& shape);
  // An answer in the older data-channel form, in the current one.
  static std::string currentDataChannelForm(const std::string& sdp);

  const std::vector<ChannelInfo>& channels() const { return _channels; }
  const ChannelInfo* currentChannel() const { return _channels.empty() ? nullptr : &_channels.back(); }
  std::string connectionState() const { return _connectionState; }
  std::string iceState() const { return _iceState; }
  int offersMade() const { return _offers; }
  int mediaCount() const { return _mediaCount; }
  int bitrateKbps() const { return _config.bitrateKbps; }
  int fps() const { return _config.fps; }
  // With the stamp on, what it drew; otherwise null.
  const std::shared_ptr<FrameStamper>& stamper() const { return _stamper; }

  // Waits for the pipelines of offerers already gone to stop and lets go of
  // them; for the end of the process, when the main loop no longer runs.
  static void drainTeardowns();

  struct Link;
  struct Hooks;

 private:
  friend struct Hooks;
  void addChannel(GstWebRTCDataChannel* channel, const std::string& label);
  void handleOffer(GstWebRTCSessionDescription* offer, const std::string& failure);
  void handleChannelReport(int index, GstWebRTCDataChannelState state, int id);
  void handleChannelMessage(int index, std::string bytes, bool binary);
  void handleProperty(const std::string& name, int value);
  void sendCandidate(int mline, const std::string& candidate);
  bool sendEmptyText(GstWebRTCDataChannel* channel, int streamId);
  void releaseHeldOffer();
  // Notes what the association sends, for closePeer's ABORT.
  void watchSctpOut();

  OffererConfig _config;
  Events _events;
  GstElement* _pipeline = nullptr;
  GstElement* _webrtc = nullptr;
  GstElement* _source = nullptr;
  GstElement* _encoder = nullptr;
  std::vector<GstWebRTCDataChannel*> _channelObjects;
  std::vector<ChannelInfo> _channels;
  std::shared_ptr<Link> _link;
  std::shared_ptr<FrameStamper> _stamper;
  guint _busWatch = 0;
  std::string _connectionState = "new";
  std::string _iceState = "new";
  int _offers = 0;
  int _mediaCount = 0;
  bool _started = false;
  bool _peerClosed = false;
  // "after-offer": the offer and the candidates wait for the end of gathering.
  std::optional<std::string> _heldOffer;
  std::vector<std::pair<int, std::string>> _heldCandidates;
  bool _gatheringDone = false;
};

}  // namespace devserver::streaming
