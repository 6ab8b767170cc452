/*
 * Keeps received messages in memory under rising sequence numbers and hands them back as JSON,
 * filtered by number, channel and peer. A reader passes the last seq it saw as since to get what
 * came later; 0 gives everything held. _bytes must match the payload sizes held in _entries,
 * because eviction relies on it.
 */
#include "devserver/streaming/recorder.h"

#include <glib.h>

namespace devserver::streaming {

void Recorder::add(std::string channel, std::string peer, std::string label, std::string bytes, bool binary) {
  _bytes += bytes.size();
  _entries.push_back(Recorded{_nextSeq++, g_get_real_time(), std::move(channel), std::move(peer),
                              std::move(label), std::move(bytes), binary});
  // The oldest go first, so a long session of pointer moves cannot grow the
  // process without end.
  while (_entries.size() > kMaxEntries || (_bytes > kMaxBytes && _entries.size() > 1)) {
    // Subtracted before the pop, while the entry still exists. A lone message over kMaxBytes
    // stays.
    _bytes -= _entries.front().bytes.size();
    _entries.pop_front();
  }
}

Json Recorder::list(uint64_t since, const std::optional<std::string>& channel,
                    const std::optional<std::string>& peer) const {
  Json out = Json::array();
  for (const auto& e : _entries) {
    if (e.seq <= since || (channel && e.channel != *channel) || (peer && e.peer != *peer)) continue;
    Json j = Json::object();
    j["seq"] = e.seq;
    j["at"] = e.wallUs / 1000;
    // Loopback message delays are fractions of a millisecond.
    j["atUs"] = e.wallUs;
    j["channel"] = e.channel;
    j["peer"] = e.peer;
    if (e.channel == "data") j["label"] = e.label;
    j["binary"] = e.binary;
    if (e.binary) {
      gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(e.bytes.data()), e.bytes.size());
      j["base64"] = b64;
      g_free(b64);
    } else {
      j["text"] = e.bytes;
    }
    out.push_back(std::move(j));
  }
  return out;
}

// Numbering goes on, so a reader's since stays valid.
void Recorder::clear() {
  _entries.clear();
  _bytes = 0;
}

void Recorder::reset() {
  clear();
  _nextSeq = 1;
}

}  // namespace devserver::streaming
