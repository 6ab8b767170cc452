// The remote desktop's clipboard and files, as a streaming session's
// signalling link carries them: "multi_clipboard_set" both ways with the
// owner marker, listings of a scratch folder the server owns, file
// information, uploads and downloads in 64 KiB chunks. Test controls stage
// failures, stalls, cancels and cuts (FileScript); docs/streaming-devserver.md
// has the whole of it.
#pragma once

#include "devserver/state.h"

#include <glib.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace devserver::streaming {

// What the next file operation of a kind does, in place of the normal course.
struct FileScript {
  std::string op;      // "list", "info", "upload", "download" or "clipboard"
  std::string action;  // see kFileActions
  int64_t after = 0;   // chunks that go normally first (stall, cut, cancel, ...)
  std::optional<std::string> reason;
  int64_t remaining = 1;  // -1: until cleared
};

extern const std::set<std::string> kFileOps;
extern const std::set<std::string> kFileActions;

// Server-wide: the scratch folder, the scripts and what the desktop's
// clipboard holds.
class Desk {
 public:
  Desk();
  ~Desk();
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  const std::string& root() const { return _root; }
  // Empties the scratch folder, the scripts, the clipboard and the record.
  void reset();

  void pushScript(FileScript script) { _scripts.push_back(std::move(script)); }
  void clearScripts() { _scripts.clear(); }
  // The script for the next operation of `op`, or an empty one.
  FileScript takeScript(const std::string& op);
  Json describe() const;

  // The desktop's clipboard: the last set, as JSON, and who set it.
  Json clipboard = nullptr;
  std::string clipboardOwner;
  int64_t clientSets = 0;
  bool echoClipboard = true;

  // Finished and broken transfers, newest last.
  std::deque<Json> transfers;
  void record(Json transfer);

  // A client's remote path inside the scratch folder; nullopt for a path
  // that leaves it ("..", NUL).
  std::optional<std::string> resolve(const std::string& remotePath) const;

 private:
  std::string _root;
  std::deque<FileScript> _scripts;
};

// One session's side: its transfers under way.
class SessionDesk {
 public:
  struct Link {
    std::function<void(const std::string&)> send;  // one text frame
    std::function<void()> cut;                     // the socket goes away
    std::function<void(const std::string&)> log;
  };

  SessionDesk(Desk& desk, Link link);
  ~SessionDesk();
  SessionDesk(const SessionDesk&) = delete;
  SessionDesk& operator=(const SessionDesk&) = delete;

  // True when the message was one of the desk's.
  bool handle(const std::string& type, const Json& message);

  // A server set: text and html items, and the "server" marker unless
  // `owner` says otherwise ("" leaves the marker out).
  Json sendClipboard(const Json& request);
  Json describe() const;

 private:
  struct Transfer;

  void send(const Json& message);
  void onClipboard(const Json& message);
  void onList(const Json& message);
  void onInfo(const Json& message);
  void onStart(const Json& message);
  void onChunk(const Json& message);
  void onChunkAck(const Json& message);
  void onComplete(const Json& message);
  void onCancel(const Json& message);
  void sendChunks(const std::string& id, const std::vector<int64_t>& indexes);
  void finish(const std::string& id, const std::string& outcome, const std::string& detail = "");

  Desk& _desk;
  Link _link;
  std::map<std::string, std::unique_ptr<Transfer>> _transfers;
};

}  // namespace devserver::streaming
