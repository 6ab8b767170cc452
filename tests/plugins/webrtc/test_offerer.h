#pragma once
// The far end of the tests and benchmarks: a webrtcbin offerer on loopback
// that sends a test picture (H.264) and a tone (Opus) and opens a data
// channel, as the streaming server does. Its reports arrive on the main
// loop.

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testpeer {

struct OffererOptions {
  bool video = true;
  bool audio = true;
  bool dataChannel = true;
  std::string channelLabel = "input";
  // videotestsrc pattern: "smpte", "solid-color" (with foregroundColor, ARGB), ...
  std::string pattern = "smpte";
  unsigned foregroundColor = 0xff00ff00;
  int width = 320, height = 240, fps = 30;
  // Frames between key frames (openh264enc gop-size).
  int gopSize = 30;
  // Network trouble on the video packets (netsim): a uniform extra delay of
  // 0 to jitterMs, which reorders packets, and a share of packets dropped.
  int jitterMs = 0;
  double lossPercent = 0;
  // libnice ignores loopback unless told to use it.
  std::vector<std::string> localAddresses = {"127.0.0.1"};
};

class Offerer {
 public:
  struct State {
    Offerer* owner = nullptr;  // main loop only; null once the offerer is gone
    std::string channelState = "none";
    std::vector<std::string> received;
  };

  explicit Offerer(OffererOptions options = {});
  ~Offerer();  // stops its pipeline

  // Starts the pipeline; the offer follows through onOffer.
  void start();
  void setAnswer(const std::string& sdp);
  void addCandidate(int mline, const std::string& candidate);

  void sendText(const std::string& text);
  void closeChannel();
  std::string channelState() const { return _state->channelState; }
  const std::vector<std::string>& received() const { return _state->received; }
  // Switches the solid colour (ARGB) while streaming.
  void setColor(unsigned argb);
  GstElement* webrtcbin() const { return _webrtc; }

  std::function<void(const std::string& sdp)> onOffer;
  std::function<void(int mline, const std::string& candidate)> onCandidate;

 private:
  OffererOptions _options;
  GstElement* _pipeline = nullptr;
  GstElement* _webrtc = nullptr;
  GstElement* _source = nullptr;
  GstWebRTCDataChannel* _channel = nullptr;
  std::shared_ptr<State> _state;
};

}  // namespace testpeer
