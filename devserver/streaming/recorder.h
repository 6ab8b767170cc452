// Every message the streaming side receives, in arrival order, for the test
// controls to hand back. Texts are kept as they came, credentials included:
// the record is read only through the control endpoint on loopback and is
// never written to a log.
#pragma once

#include "devserver/state.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace devserver::streaming {

struct Recorded {
  uint64_t seq;
  int64_t wallUs;  // g_get_real_time(): comparable with another process's clock
  std::string channel;  // "login", "session" or "data"
  std::string peer;     // login socket ("l1") or session ("s1")
  std::string label;    // the data channel's label
  std::string bytes;
  bool binary;
};

class Recorder {
 public:
  void add(std::string channel, std::string peer, std::string label, std::string bytes, bool binary);
  // Entries after `since`, optionally of one channel and one peer.
  Json list(uint64_t since, const std::optional<std::string>& channel, const std::optional<std::string>& peer) const;
  void clear();
  // Cleared, and the numbering starts again at 1.
  void reset();
  size_t size() const { return _entries.size(); }

  static constexpr size_t kMaxEntries = 10000;
  static constexpr size_t kMaxBytes = 32u << 20;

 private:
  std::deque<Recorded> _entries;
  size_t _bytes = 0;
  uint64_t _nextSeq = 1;
};

}  // namespace devserver::streaming
