#pragma once
// The model behind the session's file panel: browsing of the local file
// system, browsing of the remote desktop's by request and reply over the
// signalling link, and single-file transfers both ways over the same link in
// chunks of 64 KiB (Base64 inside one JSON message each; uploads add a CRC-32
// and are paced 10 ms a chunk, downloads are pulled in windows of 8 chunks).
//
// Downloads go to a temporary file beside the target, chunk by chunk as they
// arrive, each chunk checked; the file is moved into place, under a free
// name ("name (1).ext" when the name is taken), only once it is complete.
// Every download ends with a clear state: completed, failed (with the cause:
// the server refused, cancelled or stalled, the link went away, a chunk was
// wrong, the disk was full) or cancelled, and nothing partial is left.
//
// Log lines carry names, ids and sizes, never a chunk's data. The texts it
// shows the user (its errors and failure causes) come from its catalog.

#include <toolkit/broadcast.h>
#include <toolkit/change_notifier.h>
#include <toolkit/future.h>
#include <toolkit/lifetime.h>
#include <toolkit/task.h>
#include <toolkit/timer.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvik_webrtc {

using Json = nlohmann::ordered_json;

class ReruvozovidConnectionService;

}  // namespace orvik_webrtc

namespace orvik_i18n {
class AppLocalizations;
}

namespace orvik_webrtc {

// A failure whose text form is "TimeoutException: " followed by its message.
class TransferTimeout : public std::runtime_error {
 public:
  explicit TransferTimeout(const std::string& message) : std::runtime_error("TimeoutException: " + message) {}
};

struct FileEntry {
  std::string name;
  bool isDirectory = false;
  int64_t size = 0;
  int64_t modified = 0;  // seconds since the epoch

  Json toJson() const;
  // Throws std::invalid_argument for a member of the wrong type.
  static FileEntry fromJson(const Json& json);
  bool operator==(const FileEntry&) const = default;
};

struct FileManagerUserInfo {
  std::string username, homeDir, currentDir;
  static FileManagerUserInfo fromJson(const Json& json);
};

enum class FileTransferStatus { pending, transferring, completed, failed, cancelled };
std::string name(FileTransferStatus status);

struct FileTransferItem {
  std::string id;
  std::string fileName;
  std::string localPath;  // a download's: the path the file is (to be) saved under
  int64_t totalSize = 0;
  bool isUpload = false;
  FileTransferStatus status = FileTransferStatus::pending;
  double progress = 0;  // percent, 0..100
  int64_t transferredBytes = 0;
  std::optional<std::string> error;
  int64_t startTimeUs = 0;  // monotonic

  double speed() const;  // bytes per second
  int64_t eta() const;   // seconds
};

class FileManagerService : public toolkit::ChangeNotifier, public toolkit::Lifetime {
 public:
  static constexpr unsigned kReplyTimeoutMs = 30000;
  static constexpr unsigned kUploadPauseMs = 10;
  static constexpr int kWindowChunks = 8;
  static constexpr unsigned kRemoveCompletedMs = 1000;

  // Writes one message; false when it could not be written.
  using SendFunction = std::function<bool(const Json&)>;

  // Starts the local scan (drives, then the home directory) on the loop.
  // Its texts come from the catalog, Simplified Chinese when none is given.
  explicit FileManagerService(std::shared_ptr<const orvik_i18n::AppLocalizations> catalog = nullptr);
  ~FileManagerService() override;

  // The send function and the link's incoming messages; the last call wins.
  void setWebSocketSender(SendFunction send, toolkit::Broadcast<Json>& messages);
  // The same through a signalling connection, whose loss also ends every
  // transfer and request under way at once.
  void attachTo(ReruvozovidConnectionService& connection);

  // Observable state.
  const std::string& localCurrentPath() const { return _localCurrentPath; }
  const std::vector<FileEntry>& localEntries() const { return _localEntries; }
  const std::vector<std::string>& driveRoots() const { return _driveRoots; }
  bool isLoadingLocal() const { return _isLoadingLocal; }
  const std::optional<std::string>& localError() const { return _localError; }
  const std::string& remoteCurrentPath() const { return _remoteCurrentPath; }
  const std::vector<FileEntry>& remoteEntries() const { return _remoteEntries; }
  bool isLoadingRemote() const { return _isLoadingRemote; }
  const std::optional<std::string>& remoteError() const { return _remoteError; }

  // Local browsing (never fails towards the caller).
  static std::string getUserHomeDirectory();
  void refreshDrives();
  toolkit::Task<void> loadLocalDirectory(std::string path);
  toolkit::Task<void> navigateLocalInto(std::string name);
  toolkit::Task<void> navigateLocalUp();
  std::string getLocalFile(const std::string& name) const;
  // The finished start-up scan (for tests and the panel's first draw).
  bool initialized() const { return _initialized; }

  // Remote browsing (never fails towards the caller).
  toolkit::Task<void> loadRemoteDirectory(std::string path);
  toolkit::Task<void> navigateRemoteInto(std::string name);
  toolkit::Task<void> navigateRemoteUp();

  // Transfers. uploadFile completes when the last chunk and the completion
  // went out, or at a cancel; downloadFile yields the path the file was saved
  // under (a numbered name when the one asked for was taken).
  toolkit::Task<void> uploadFile(std::string localPath, std::string remotePath);
  toolkit::Task<std::string> downloadFile(std::string remoteName, std::string localPath);
  void cancelTransfer(const std::string& id);
  void removeTransfer(const std::string& id);
  void clearCompletedTransfers();
  std::vector<FileTransferItem> activeTransfers() const;
  std::optional<FileTransferItem> transfer(const std::string& id) const;

  // One incoming message (what the subscription feeds); a text is parsed first.
  void handleWebSocketMessage(const Json& message);
  void handleWebSocketText(const std::string& text);

  void dispose();

 private:
  struct Download;
  struct Pending {
    toolkit::Promise<Json> promise;
    std::unique_ptr<toolkit::Timer> timer;
  };

  toolkit::Task<void> _initLocalFileSystem();
  std::vector<std::string> _scanLinuxMounts() const;
  toolkit::Task<Json> _request(Json message, std::string id, std::string timeoutMessage);
  bool _send(const Json& message);
  void _completePending(const Json& message);
  void _handleFileListResponse(const Json& message);
  void _handleFileChunk(const Json& message);
  void _handleTransferComplete(const Json& message);
  void _handleServerCancel(const Json& message);
  toolkit::Task<void> _uploadFileChunks(std::string id, int fd);
  void _askNextWindow(Download& d, const FileTransferItem& item, int64_t justReceived);
  void _completeDownload(const std::string& id);
  void _failDownload(const std::string& id, const std::string& text);
  void _armStall(const std::string& id);
  void _dropDownload(const std::string& id);
  void _onLinkLost();
  void _scheduleRemove(const std::string& id);
  FileTransferItem* _item(const std::string& id);
  void _notify();

  std::shared_ptr<const orvik_i18n::AppLocalizations> _l10n;
  std::string _localCurrentPath;
  std::vector<FileEntry> _localEntries;
  std::vector<std::string> _driveRoots;
  bool _isLoadingLocal = false;
  std::optional<std::string> _localError;
  std::string _remoteCurrentPath;
  std::vector<FileEntry> _remoteEntries;
  bool _isLoadingRemote = false;
  std::optional<std::string> _remoteError;
  bool _initialized = false;

  SendFunction _webSocketSender;
  toolkit::Subscription _messageSubscription;
  toolkit::Subscription _disconnectSubscription;
  std::map<std::string, Pending> _pendingRequests;

  // In insertion order; the map finds them.
  std::vector<std::shared_ptr<FileTransferItem>> _transfers;
  std::map<std::string, std::unique_ptr<Download>> _downloadChunks;
  std::map<std::string, int> _uploadFiles;  // transfer id -> open file
  std::map<std::string, std::unique_ptr<toolkit::Timer>> _removeTimers;
  bool _disposed = false;
};

}  // namespace orvik_webrtc
