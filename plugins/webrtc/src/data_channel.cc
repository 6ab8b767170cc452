/*
 * Carries a GStreamer channel's signals to the main loop and drives the channel object there. The
 * handlers copy what they need on the emitting thread, then queue a closure through dispatch(),
 * which runs it on the DataChannelImpl behind the bridge. State reports, the closing timeout and a
 * lost transport all meet in applyState(), which only moves forward. Sending, closing and the
 * buffered amount go straight to the GStreamer channel until it is detached or released.
 */
#include "data_channel_impl.h"

#include <toolkit/main_loop.h>

#include "gst_util.h"
#include "log.h"

namespace webrtc {
namespace {

using BridgeRef = std::shared_ptr<ChannelBridge>;

void dispatch(const BridgeRef& bridge, std::function<void(DataChannelImpl&)> fn) {
  toolkit::postToMain([bridge, fn = std::move(fn)]() mutable {
    // The weak reference fails both before the channel object exists and after it is gone.
    // "created" tells the two apart: an early report is parked in arrival order, a late one is
    // dropped.
    if (auto impl = bridge->impl.lock()) fn(*impl);
    else if (!bridge->created) bridge->early.push_back(std::move(fn));
  });
}

// The pointer is the heap copy made by connect(), which lives as long as its handler stays
// connected.
const BridgeRef& bridgeOf(gpointer data) { return *static_cast<BridgeRef*>(data); }

// The notification carries no value, so the property is read back and may already be newer than
// the change that raised it. applyState() tolerates the repeats this gives.
void onReadyState(GObject* object, GParamSpec*, gpointer data) {
  GstWebRTCDataChannelState s{};
  g_object_get(object, "ready-state", &s, nullptr);
  auto state = fromGst(s);
  dispatch(bridgeOf(data), [state](DataChannelImpl& c) { c.applyState(state); });
}

void onOpen(GstWebRTCDataChannel*, gpointer data) {
  dispatch(bridgeOf(data), [](DataChannelImpl& c) { c.applyState(DataChannelState::open); });
}

void onClose(GstWebRTCDataChannel*, gpointer data) {
  dispatch(bridgeOf(data), [](DataChannelImpl& c) { c.applyState(DataChannelState::closed); });
}

void onError(GstWebRTCDataChannel*, GError* error, gpointer) {
  logLine(std::string("data channel error: ") + (error && error->message ? error->message : "unknown"));
}

void onText(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  DataChannelMessage m;
  m.text = text ? text : "";
  dispatch(bridgeOf(data), [m = std::move(m)](DataChannelImpl& c) { c.deliver(m); });
}

void onBinary(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  DataChannelMessage m;
  // webrtcbin 1.22 swaps the two "empty message" identifiers of the data
  // channel protocol: the empty text every other stack sends comes out here
  // as empty binary data (and an empty binary message as an empty text).
  // An empty binary message carries nothing, so both are the empty text.
  m.binary = bytes && g_bytes_get_size(bytes) > 0;
  // The bytes are copied because the closure runs after the signal has returned. Three bytes
  // arrive as binary data of size 3, none as the default empty text.
  if (m.binary) {
    gsize size = 0;
    auto* p = static_cast<const uint8_t*>(g_bytes_get_data(bytes, &size));
    m.data.assign(p, p + size);
  }
  dispatch(bridgeOf(data), [m = std::move(m)](DataChannelImpl& c) { c.deliver(m); });
}

// Each handler owns a bridge reference, freed with its closure, while the bridge owns the channel.
// That cycle keeps both alive until release() disconnects the handlers.
void connect(const BridgeRef& bridge, const char* signal, GCallback cb) {
  bridge->handlers.push_back(g_signal_connect_data(bridge->channel, signal, cb, new BridgeRef(bridge),
                                                   [](gpointer d, GClosure*) { delete static_cast<BridgeRef*>(d); },
                                                   GConnectFlags(0)));
}

}  // namespace

DataChannelState fromGst(GstWebRTCDataChannelState s) {
  switch (s) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return DataChannelState::open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return DataChannelState::closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return DataChannelState::closed;
    // Any other value maps to the lowest state, which applyState() ignores.
    default: return DataChannelState::connecting;
  }
}

std::shared_ptr<ChannelBridge> bridgeChannel(GstWebRTCDataChannel* channel) {
  auto bridge = std::make_shared<ChannelBridge>();
  bridge->channel = GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel));
  connect(bridge, "notify::ready-state", G_CALLBACK(onReadyState));
  connect(bridge, "on-open", G_CALLBACK(onOpen));
  connect(bridge, "on-close", G_CALLBACK(onClose));
  connect(bridge, "on-error", G_CALLBACK(onError));
  connect(bridge, "on-message-string", G_CALLBACK(onText));
  connect(bridge, "on-message-data", G_CALLBACK(onBinary));
  return bridge;
}

// The caller must hold its own reference to the bridge, since disconnecting drops those of the
// handlers. A second call finds no channel and returns.
void ChannelBridge::release() {
  if (!channel) return;
  for (gulong id : handlers) g_signal_handler_disconnect(channel, id);
  handlers.clear();
  g_object_unref(std::exchange(channel, nullptr));
}

ChannelBridge::~ChannelBridge() {
  // Only reached with the handlers gone (they hold the bridge), so nothing
  // but the reference is left.
  if (channel) g_object_unref(channel);
}

uint64_t DataChannelImpl::bufferedAmount() const {
  if (_detached || !_bridge->channel) return 0;
  guint64 amount = 0;
  g_object_get(_bridge->channel, "buffered-amount", &amount, nullptr);
  return amount;
}

void DataChannelImpl::send(const std::string& text) {
  if (_detached || !_bridge->channel || _state != DataChannelState::open)
    throw WebRtcError("data channel \"" + _label + "\" is not open");
  // webrtcbin 1.22 writes an empty message as an empty SCTP message, which
  // the association refuses, and the channel ends with it.
  if (text.empty()) throw WebRtcError("data channel \"" + _label + "\" cannot send an empty text");
  GError* error = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(_bridge->channel, text.c_str(), &error))
    throw WebRtcError("data channel \"" + _label + "\" refused the message: " + takeErrorText(error));
}

// Leaves _state alone: the change comes back as a ready-state report, and only that starts the
// closing timer.
void DataChannelImpl::close() {
  if (_detached || !_bridge->channel || _state >= DataChannelState::closing) return;
  gst_webrtc_data_channel_close(_bridge->channel);
}

void DataChannelImpl::applyState(DataChannelState s) {
  // States may be skipped but not revisited: after "ready-state" has reported open, the "on-open"
  // report compares equal and stops here.
  if (_detached || s <= _state) return;
  _state = s;
  if (s == DataChannelState::closing)
    _closingGuard.start(kClosingGraceMs, [this] {
      logLine("data channel \"" + _label + "\" did not finish closing; taken as closed");
      applyState(DataChannelState::closed);
    });
  else if (s == DataChannelState::closed)
    _closingGuard.cancel();
  // Last, so that the callback sees the new state and a settled timer.
  if (onStateChange) onStateChange(s);
}

void DataChannelImpl::transportLost() { applyState(DataChannelState::closed); }

void DataChannelImpl::deliver(const DataChannelMessage& m) {
  // Messages still pass while connecting or closing; only closed stops them.
  if (_detached || _state >= DataChannelState::closed) return;
  if (onMessage) onMessage(m);
}

// Sets the state directly rather than through applyState(), so onStateChange does not fire.
void DataChannelImpl::detach() {
  _closingGuard.cancel();
  _detached = true;
  _state = DataChannelState::closed;
}

}  // namespace webrtc
