// A bare webrtcbin answerer for the tests: it takes the devserver's offer,
// answers it, gathers on loopback, accepts the server's data channels and
// decodes the picture to RGB so that a test can look at its pixels.
#pragma once

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace streamtest {

struct Candidate {
  int mline;
  std::string text;
};

struct Channel {
  GstWebRTCDataChannel* object = nullptr;
  std::string label;
  std::string state = "connecting";
  std::vector<std::string> texts;
};

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // rows of width * 3 bytes
};

class Answerer {
 public:
  Answerer();
  ~Answerer();
  Answerer(const Answerer&) = delete;
  Answerer& operator=(const Answerer&) = delete;

  // Answers the offer; the answer's SDP appears in `answer`, or a reason in
  // `failure`.
  void takeOffer(const std::string& sdp);
  void addCandidate(int mline, const std::string& candidate);
  bool send(size_t channel, const std::string& text);

  std::string answer;
  std::string failure;
  std::vector<Candidate> candidates;  // local ones, for the server
  std::vector<Channel> channels;
  std::string connectionState = "new";

  // From the streaming threads.
  std::atomic<int> videoFrames{0};
  std::atomic<int> audioBuffers{0};
  Picture lastPicture() const;
  Channel& channelAt(size_t index);

  struct Shared;

 private:
  GstElement* _pipeline = nullptr;
  GstElement* _webrtc = nullptr;
  std::shared_ptr<Shared> _shared;
};

}  // namespace streamtest
