#pragma once
// A data channel the remote peer opened. webrtcbin reports on its own
// threads; every report is carried to the main loop, where the state is
// kept monotonic (connecting, open, closing, closed), so a repeated "open"
// (a channel announced open and then opened again) reaches the client once.

#include <gst/webrtc/webrtc.h>
#include <toolkit/timer.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "webrtc/peer_connection.h"

namespace webrtc {

class DataChannelImpl;

// The GStreamer channel and its signal connections. Reached from streaming
// threads only through the signals; the rest is main-loop state.
struct ChannelBridge {
  GstWebRTCDataChannel* channel = nullptr;  // owned reference
  std::vector<gulong> handlers;

  // Main loop only.
  std::weak_ptr<DataChannelImpl> impl;
  bool created = false;
  std::vector<std::function<void(DataChannelImpl&)>> early;  // reports that came before the channel object

  // Disconnects the signals and drops the reference; once the pipeline is
  // stopped, never before (GStreamer 1.22.0 frees a channel's data while
  // tasks that use it can still run).
  void release();
  ~ChannelBridge();
};

// Streaming thread (webrtcbin's "on-data-channel"): connects the signals.
std::shared_ptr<ChannelBridge> bridgeChannel(GstWebRTCDataChannel* channel);
DataChannelState fromGst(GstWebRTCDataChannelState s);

class DataChannelImpl : public DataChannel {
 public:
  DataChannelImpl(std::shared_ptr<ChannelBridge> bridge, std::string label, int id)
      : _bridge(std::move(bridge)), _label(std::move(label)), _id(id) {}

  std::string label() const override { return _label; }
  int id() const override { return _id; }
  DataChannelState state() const override { return _state; }
  uint64_t bufferedAmount() const override;
  void send(const std::string& text) override;
  void close() override;

  // Main loop.
  void applyState(DataChannelState s);
  void deliver(const DataChannelMessage& m);
  // The peer connection is going: closed, silent, no GStreamer calls.
  void detach();
  // The transport under the channel is gone: closed now, since webrtcbin
  // 1.22 leaves such a channel open, or closing for good.
  void transportLost();

  // How long a closing handshake may take before the channel counts as
  // closed: one that the association can no longer carry never ends.
  static constexpr unsigned kClosingGraceMs = 3000;
  const std::shared_ptr<ChannelBridge>& bridge() const { return _bridge; }

 private:
  std::shared_ptr<ChannelBridge> _bridge;
  std::string _label;
  int _id;
  DataChannelState _state = DataChannelState::connecting;
  bool _detached = false;
  toolkit::Timer _closingGuard;
};

}  // namespace webrtc
