/*
 * Lists local and remote directories and moves files both ways in chunks over one JSON message
 * link. _request parks a promise under a message id; handleWebSocketMessage sorts incoming
 * messages, and _completePending wakes the request with the matching id. An upload is one
 * coroutine that sends chunks with a pause between them, while a download is driven by arriving
 * chunks, written to a temporary file and asked for in windows until _completeDownload moves it
 * into place. _transfers holds the rows to show; _uploadFiles and _downloadChunks hold the open
 * files, and an entry missing there tells running code that the transfer is over. A sender must be
 * set before remote listing or transfers can work.
 */
#include "orvik_webrtc/services/file_manager_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <orvik_log/log_service.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvik_i18n/l10n/app_localizations.h"
#include "orvik_webrtc/services/file_transfer_codec.h"
#include "orvik_webrtc/services/reruvozovid_connection_service.h"
#include "orvik_webrtc/services/streaming_errors.h"
#include "orvik_webrtc/services/streaming_json.h"
#include "orvik_webrtc/services/streaming_settings.h"

namespace orvik_webrtc {
namespace {

orvik_log::LogService& logger() { return orvik_log::LogService::instance(); }


// A platform file operation's failure, with the path it was about.
[[noreturn]] void throwFileError(const std::string& what, const std::string& path, int err) {
  throw std::runtime_error("FileSystemException: " + what + ", path = '" + path + "' (OS Error: " +
                           std::strerror(err) + ", errno = " + std::to_string(err) + ")");
}

[[noreturn]] void throwMessage(const std::string& message) { throw ReruvozovidException(message); }

std::string textOfCurrent() { return textOf(std::current_exception()); }

// An absolute name replaces the directory altogether. Otherwise exactly one slash is put between:
// "/" and "a" give "/a", "/home/u" and "a" give "/home/u/a".
std::string joinLocal(const std::string& dir, const std::string& name) {
  if (!name.empty() && name.front() == '/') return name;
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Trailing slashes do not count: "/a/b/" gives "/a" and "/a" gives "/". A bare name gives ".", so
// downloadFile always has a directory to check.
std::string parentOf(const std::string& path) {
  if (path == "/" || path.empty()) return "/";
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// "/a/b/" gives "b"; the root itself gives an empty name.
std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Works on whole characters, so letters beyond ASCII fold as well. The result belongs to GLib and
// is freed after the copy.
std::string lower(const std::string& s) {
  gchar* l = g_utf8_strdown(s.c_str(), static_cast<gssize>(s.size()));
  std::string out = l ? l : s;
  g_free(l);
  return out;
}

// stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
// examined counts as no directory.
bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

template <class T>
T member(const Json& json, const char* key, T fallback) {
  // Missing and null both give the fallback, while a wrong type throws and so ends the handling of
  // that message. Types other than text and boolean are checked as integers.
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return fallback;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" must be a text");
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) throw std::invalid_argument(std::string("\"") + key + "\" must be a boolean");
  } else {
    if (!it->is_number_integer()) throw std::invalid_argument(std::string("\"") + key + "\" must be an integer");
  }
  return it->get<T>();
}

// Why the local target of a download cannot be written, or nullopt.
std::optional<std::string> badLocalPath(const std::string& path) {
  if (path.empty()) return "the local path is empty";
  // The system calls stop at a NUL, so they would act on a shorter path than the one checked here.
  if (path.find('\0') != std::string::npos) return "the local path holds a NUL character";
  size_t begin = 0;
  // Walks the path piece by piece and refuses only a piece that is exactly "..": "a/../b" is
  // refused, "a/x..y" is not.
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    if (path.compare(begin, end - begin, "..") == 0 && end - begin == 2) return "the local path holds \"..\"";
    begin = end + 1;
  }
  if (path.back() == '/') return "the local path names no file";
  // The last piece has to pass the same rule that downloadFile applies to the remote name.
  return badFileName(baseName(path));
}

// Moves `from` to `to` unless something is at `to` (EEXIST then).
int renameNoReplace(const std::string& from, const std::string& to) {
  // The kernel tests the target and moves the file in one step, so nothing can appear at the
  // target between a check and the move.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two codes mean that the flag or the call is not supported here. Any other failure,
  // EEXIST among them, goes back to the caller.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link never replaces anything.
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  unlink(from.c_str());
  return 0;
}

}  // namespace

// Declared ahead because loadRemoteDirectory calls it before the definition.
std::optional<std::string> replyFailure(const Json& reply, const std::string& unexplained);

// ---- records --------------------------------------------------------------

Json FileEntry::toJson() const {
  return Json{{"name", name}, {"is_directory", isDirectory}, {"size", size}, {"modified", modified}};
}

FileEntry FileEntry::fromJson(const Json& json) {
  if (!json.is_object()) throw std::invalid_argument("a file entry must be an object");
  // Members that are absent keep their defaults, so {"name": "a"} reads as a file of size 0.
  FileEntry e;
  e.name = member<std::string>(json, "name", "");
  e.isDirectory = member<bool>(json, "is_directory", false);
  e.size = member<int64_t>(json, "size", 0);
  e.modified = member<int64_t>(json, "modified", 0);
  return e;
}

FileManagerUserInfo FileManagerUserInfo::fromJson(const Json& json) {
  if (!json.is_object()) throw std::invalid_argument("user_info must be an object");
  return {member<std::string>(json, "username", ""), member<std::string>(json, "home_dir", ""),
          member<std::string>(json, "current_dir", "")};
}

std::string name(FileTransferStatus status) {
  switch (status) {
    case FileTransferStatus::pending: return "pending";
    case FileTransferStatus::transferring: return "transferring";
    case FileTransferStatus::completed: return "completed";
    case FileTransferStatus::failed: return "failed";
    case FileTransferStatus::cancelled: return "cancelled";
  }
  return "?";
}

// The average since the start, not the momentary rate: 500000 bytes after 2000 ms give 250000
// bytes a second. Nothing transferred, or less than a millisecond elapsed, gives 0 and avoids a
// division by zero.
double FileTransferItem::speed() const {
  if (transferredBytes == 0) return 0;
  int64_t ms = (g_get_monotonic_time() - startTimeUs) / 1000;
  if (ms <= 0) return 0;
  return static_cast<double>(transferredBytes) / static_cast<double>(ms) * 1000.0;
}

// Seconds left at the average speed: with 500000 of 1000000 bytes done at 250000 a second the
// answer is 2. A speed of 0 also gives 0, which then means that no estimate exists.
int64_t FileTransferItem::eta() const {
  double s = speed();
  if (s == 0) return 0;
  return static_cast<int64_t>(std::llround(static_cast<double>(totalSize - transferredBytes) / s));
}

// One download under way: its temporary file and which chunks it holds.
struct FileManagerService::Download {
  // Empty before the file is created and again once it has been moved to its target; discard
  // removes nothing then.
  std::string tempPath;
  // -1 whenever no file is open, so discard does not close a number twice.
  int fd = -1;
  int64_t totalSize = 0;
  int64_t chunks = 0;
  // One flag per chunk; receivedCount is the number of flags that are set.
  std::vector<bool> received;
  int64_t receivedCount = 0;
  int64_t requestedUpTo = 0;  // chunks [0, requestedUpTo) were asked for
  int64_t lastChunkLogUs = 0;
  // Settled once, with the final path or with an error. Code that ends a download copies it out
  // first, because erasing the map entry destroys this struct.
  toolkit::Promise<std::string> done;
  toolkit::Timer stall;

  // May run more than once, since each step leaves a state that the next run skips. The destructor
  // calls it, so erasing the entry in _downloadChunks is all the cleanup a download needs.
  void discard() {
    stall.cancel();
    if (fd >= 0) close(fd);
    fd = -1;
    if (!tempPath.empty()) unlink(tempPath.c_str());
    tempPath.clear();
  }
  ~Download() { discard(); }
};

// ---- life -----------------------------------------------------------------

FileManagerService::FileManagerService(std::shared_ptr<const orvik_i18n::AppLocalizations> catalog)
    : _l10n(catalog ? std::move(catalog) : orvik_i18n::lookupAppLocalizations(orvik_i18n::Locale{"zh", "", ""})) {
  // Runs detached, so the constructor does not report its outcome; a failure shows up in
  // _localError.
  _initLocalFileSystem().detach();
}

FileManagerService::~FileManagerService() {
  _disposed = true;
  // Coroutines waiting on these resume, see the service gone and end.
  for (auto& [id, p] : _pendingRequests) p.promise.setError(std::make_exception_ptr(toolkit::Cancelled()));
  for (auto& [id, d] : _downloadChunks) d->done.setError(std::make_exception_ptr(toolkit::Cancelled()));
  // The map holds bare descriptors, which nothing else would close.
  for (auto& [id, fd] : _uploadFiles) close(fd);
  _uploadFiles.clear();
  _downloadChunks.clear();
}

void FileManagerService::dispose() {
  // Unsubscribing comes first, so that no message or link change is handled while the tables below
  // are being emptied.
  _messageSubscription.cancel();
  _disconnectSubscription.cancel();
  for (auto& [id, p] : _pendingRequests) p.promise.setError(std::make_exception_ptr(toolkit::Cancelled()));
  _pendingRequests.clear();
  _transfers.clear();
  // Their callers' waits end (cancelled) rather than hang; the temporary
  // files go with the downloads.
  for (auto& [id, d] : _downloadChunks) d->done.setError(std::make_exception_ptr(toolkit::Cancelled()));
  _downloadChunks.clear();
  for (auto& [id, fd] : _uploadFiles) close(fd);
  _uploadFiles.clear();
  _removeTimers.clear();
  _disposed = true;
  endLifetime();
}

// Changes are announced through here, so a step that still runs after dispose stays silent.
void FileManagerService::_notify() {
  if (!_disposed) notifyListeners();
}

void FileManagerService::setWebSocketSender(SendFunction send, toolkit::Broadcast<Json>& messages) {
  _webSocketSender = std::move(send);
  // The old subscription has to go before the new one is made, or a second call would have each
  // message handled twice.
  _messageSubscription.cancel();
  _messageSubscription = messages.listen([this](const Json& m) { handleWebSocketMessage(m); });
  logger().info("File manager WebSocket sender configured");
}

void FileManagerService::attachTo(ReruvozovidConnectionService& connection) {
  // The sender and the listener below keep a reference to the connection, so it must outlive their
  // use here.
  setWebSocketSender([&connection](const Json& m) { return connection.trySendMessage(m); },
                     connection.messageStream());
  // A close by the server is no disconnect event; the link's state says it.
  _disconnectSubscription = connection.addListener([this, &connection] {
    if (!connection.isConnected()) _onLinkLost();
  });
}

// False without a sender as well as when the sender refuses, so callers treat both as a missing
// connection.
bool FileManagerService::_send(const Json& message) { return _webSocketSender && _webSocketSender(message); }

// ---- local browsing ---------------------------------------------------------

std::string FileManagerService::getUserHomeDirectory() {
  const char* home = std::getenv("HOME");
  return home ? home : "/";
}

toolkit::Task<void> FileManagerService::_initLocalFileSystem() {
  try {
    refreshDrives();
    std::string home = getUserHomeDirectory();
    co_await loadLocalDirectory(home);
  } catch (const toolkit::Cancelled&) {
    throw;
  } catch (...) {
    std::string text = textOfCurrent();
    logger().error("Failed to initialize local file system: " + text);
    _localError = _l10n->fileLocalInitFailed(text);
    _notify();
  }
  // Reached after a failure too: the flag says that the first load has ended, not that it worked.
  _initialized = true;
}

// Home comes first, then the root, then the directories directly under /mnt and /media. The search
// goes one level deep: a disk at /media/u/disk contributes /media/u.
std::vector<std::string> FileManagerService::_scanLinuxMounts() const {
  std::vector<std::string> roots;
  if (const char* home = std::getenv("HOME")) roots.push_back(home);
  roots.push_back("/");
  for (const char* base : {"/mnt", "/media"}) {
    if (!isDirectory(base)) continue;
    DIR* dir = opendir(base);
    if (!dir) continue;
    while (dirent* e = readdir(dir)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string path = std::string(base) + "/" + n;
      if (isDirectory(path)) roots.push_back(path);
    }
    closedir(dir);
  }
  return roots;
}

void FileManagerService::refreshDrives() {
  _driveRoots = _scanLinuxMounts();
  _notify();
}

toolkit::Task<void> FileManagerService::loadLocalDirectory(std::string path) {
  // Announced before the work begins, so a listener can show the loading state and the old error
  // disappears.
  _isLoadingLocal = true;
  _localError.reset();
  _notify();
  try {
    // Tested ahead of opendir so that a missing directory gets its own translated message instead
    // of the system's error text.
    if (!isDirectory(path)) throwMessage(_l10n->fileDirectoryMissing());
    DIR* dir = opendir(path.c_str());
    if (!dir) throwFileError("Directory listing failed", path, errno);
    std::vector<FileEntry> entries;
    while (dirent* e = readdir(dir)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string full = joinLocal(path, n);
      struct stat st;
      // stat follows links, so a dangling link fails here and is left out. One entry that cannot
      // be read does not spoil the rest of the listing.
      if (stat(full.c_str(), &st) != 0) {
        logger().debug("Skip inaccessible file: " + full);
        continue;
      }
      FileEntry entry;
      entry.name = n;
      entry.isDirectory = S_ISDIR(st.st_mode);
      // Directories are listed with size 0; the number stat gives for them is not the size of what
      // they hold.
      entry.size = entry.isDirectory ? 0 : static_cast<int64_t>(st.st_size);
      entry.modified = static_cast<int64_t>(st.st_mtim.tv_sec);
      entries.push_back(std::move(entry));
    }
    closedir(dir);
    // Directories come first, then names without regard to case: the directory "src", then
    // "A.txt", then "b.txt". Names that differ only in case keep the order in which the system
    // listed them.
    std::stable_sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) {
      if (a.isDirectory != b.isDirectory) return a.isDirectory;
      return lower(a.name) < lower(b.name);
    });
    // Path and entries change together and only after a complete read, so a failed load leaves the
    // previous listing in view beside the error.
    _localCurrentPath = path;
    _localEntries = std::move(entries);
    _localError.reset();
  } catch (...) {
    std::string text = textOfCurrent();
    logger().error("Failed to load local directory: " + text);
    _localError = _l10n->fileLoadLocalFailed(text);
  }
  _isLoadingLocal = false;
  _notify();
  co_return;
}

toolkit::Task<void> FileManagerService::navigateLocalInto(std::string name) {
  // Named first: GCC 12 frees a conditional's temporary twice across co_await.
  std::string path = _localCurrentPath.empty() ? name : joinLocal(_localCurrentPath, name);
  co_await loadLocalDirectory(path);
}

toolkit::Task<void> FileManagerService::navigateLocalUp() {
  // Before the first successful load there is no path to go up from.
  if (_localCurrentPath.empty()) co_return;
  std::string parent = parentOf(_localCurrentPath);
  co_await loadLocalDirectory(parent);
}

std::string FileManagerService::getLocalFile(const std::string& name) const {
  return _localCurrentPath.empty() ? name : joinLocal(_localCurrentPath, name);
}

// ---- requests and replies -------------------------------------------------

toolkit::Task<Json> FileManagerService::_request(Json message, std::string id, std::string timeoutMessage) {
  // Registered before the message goes out, so a reply that comes back at once already finds its
  // entry.
  Pending& p = _pendingRequests[id];
  p.promise = toolkit::Promise<Json>();
  p.timer = std::make_unique<toolkit::Timer>();
  auto promise = p.promise;
  // The timer holds its own copy of the promise and not the map entry, because the entry may be
  // erased while the timeout is still being handled.
  p.timer->start(kReplyTimeoutMs, [promise, timeoutMessage]() mutable {
    promise.setError(std::make_exception_ptr(TransferTimeout(timeoutMessage)));
  });
  auto future = promise.future();
  if (!_send(message)) {
    // Without this the entry would stay in the table for a message that never left. The caller
    // learns of it at once instead of waiting for the timeout.
    _pendingRequests.erase(id);
    throwMessage(_l10n->fileWebSocketNotConnected());
  }
  co_return co_await future;
}

// Matches by "message_id" alone. A reply without a text id, or with an id that no request is
// registered under, is dropped.
void FileManagerService::_completePending(const Json& message) {
  auto id = message.find("message_id");
  if (id == message.end() || !id->is_string()) return;
  auto it = _pendingRequests.find(id->get<std::string>());
  if (it == _pendingRequests.end()) return;
  auto promise = it->second.promise;
  // Erased before the promise is set, because the requester that wakes up may start another
  // request and change this map.
  _pendingRequests.erase(it);
  promise.setValue(message);
}

void FileManagerService::handleWebSocketText(const std::string& text) {
  Json message;
  try {
    message = parseServerJson(text);
  } catch (...) {
    // A text that does not parse costs just that one message; the link goes on.
    logger().error("❌ Failed to handle WebSocket message: " + textOfCurrent());
    return;
  }
  handleWebSocketMessage(message);
}

void FileManagerService::handleWebSocketMessage(const Json& message) {
  if (!message.is_object()) {
    logger().warn(std::string("⚠️ Received unknown message type: ") + message.type_name());
    return;
  }
  auto t = message.find("type");
  if (t == message.end() || !t->is_string()) return;
  const std::string& type = t->get_ref<const std::string&>();
  // The handlers may throw on wrong member types. Catching here turns a malformed message into a
  // log line and keeps the exception out of the subscription that delivered it.
  try {
    if (type == "file_list_response") {
      _handleFileListResponse(message);
    } else if (type == "file_info_response" || type == "file_operation_response") {
      // These replies change nothing here by themselves; the coroutine that asked decides what
      // they mean.
      _completePending(message);
    } else if (type == "file_transfer_start_ack") {
      logger().info("Received file_transfer_start_ack");
      _completePending(message);
    } else if (type == "file_chunk") {
      _handleFileChunk(message);
    } else if (type == "file_chunk_ack") {
      // Uploads never wait for acknowledgements.
    } else if (type == "file_transfer_complete") {
      _handleTransferComplete(message);
    } else if (type == "file_transfer_cancel") {
      _handleServerCancel(message);
    } else {
      logger().debug("⚠️ Unknown file manager message type: " + type);
    }
  } catch (...) {
    logger().error("❌ Failed to handle WebSocket message: " + textOfCurrent());
  }
}

// ---- remote browsing ------------------------------------------------------

toolkit::Task<void> FileManagerService::loadRemoteDirectory(std::string path) {
  // Checked before the loading state is set, so the view shows the error without first appearing
  // busy.
  if (!_webSocketSender) {
    _remoteError = _l10n->fileWebSocketNotConnected();
    _notify();
    co_return;
  }
  _isLoadingRemote = true;
  _remoteError.reset();
  _notify();
  std::string id = makeMessageId();
  try {
    Json request = Json::object();
    request["type"] = "file_list_request";
    request["path"] = path;
    request["message_id"] = id;
    const std::string timeout = _l10n->fileRequestTimedOut();
    Json reply = co_await _request(std::move(request), id, timeout);
    // Only a refusal is left to handle. A good listing has already been stored by
    // _handleFileListResponse, which also cleared the loading flag.
    if (auto why = replyFailure(reply, _l10n->fileServerFailed())) throwMessage(*why);
  } catch (const toolkit::Cancelled&) {
    // Cancellation comes when the service is closing or gone, so it leaves without touching a
    // member.
    throw;
  } catch (...) {
    std::string text = textOfCurrent();
    logger().error("Failed to load remote directory: " + text);
    _remoteError = _l10n->fileLoadRemoteFailed(text);
    _isLoadingRemote = false;
    _notify();
  }
}

// A reply that says it failed: its "error" (or "message"), else nullopt.
std::optional<std::string> replyFailure(const Json& reply, const std::string& unexplained) {
  // A text in "error" counts as a failure whatever "success" says. {"success": false, "message":
  // "denied"} gives "denied", the same without a message gives the unexplained text, and {"size":
  // 5} gives nullopt.
  auto s = reply.find("success");
  bool failed = s != reply.end() && s->is_boolean() && !s->get<bool>();
  auto e = reply.find("error");
  if (e != reply.end() && e->is_string()) return e->get<std::string>();
  if (!failed) return std::nullopt;
  auto m = reply.find("message");
  return m != reply.end() && m->is_string() ? m->get<std::string>() : unexplained;
}

void FileManagerService::_handleFileListResponse(const Json& message) {
  // A refusal leaves the view as it is; its requester shows the error.
  if (replyFailure(message, {})) return _completePending(message);
  // Everything is read into locals first, so a malformed list cannot leave the view half replaced.
  std::vector<FileEntry> entries;
  std::string path;
  try {
    if (auto e = message.find("entries"); e != message.end() && !e->is_null()) {
      if (!e->is_array()) throw std::invalid_argument("\"entries\" must be an array");
      for (const auto& item : *e) entries.push_back(FileEntry::fromJson(item));
    }
    if (auto u = message.find("user_info"); u != message.end() && !u->is_null()) FileManagerUserInfo::fromJson(*u);
    path = member<std::string>(message, "path", "");
  } catch (...) {
    logger().error("Failed to handle file list response: " + textOfCurrent());
    return;
  }
  _remoteCurrentPath = path;
  size_t count = entries.size();
  _remoteEntries = std::move(entries);
  _isLoadingRemote = false;
  _remoteError.reset();
  // Comes after the new state is stored, so the coroutine that resumes finds the listing already
  // current.
  _completePending(message);
  _notify();
  logger().info("Loaded remote directory: " + path + " (" + std::to_string(count) + " items)");
}

toolkit::Task<void> FileManagerService::navigateRemoteInto(std::string name) {
  // An empty current path means the remote starting point, where the name alone is the path.
  std::string path = _remoteCurrentPath.empty() ? name : _remoteCurrentPath + "/" + name;
  co_await loadRemoteDirectory(path);
}

toolkit::Task<void> FileManagerService::navigateRemoteUp() {
  if (_remoteCurrentPath.empty()) co_return;
  std::vector<std::string> pieces;
  // Empty pieces from doubled or trailing slashes are dropped: "a/b/c" and "a/b/c/" both go up to
  // "a/b", and "a" goes up to the empty path. Without any piece no request is sent.
  gchar** parts = g_strsplit(_remoteCurrentPath.c_str(), "/", -1);
  for (gchar** p = parts; *p; ++p)
    if (**p) pieces.push_back(*p);
  g_strfreev(parts);
  if (pieces.empty()) co_return;
  pieces.pop_back();
  std::string up;
  for (const auto& p : pieces) up += (up.empty() ? "" : "/") + p;
  co_await loadRemoteDirectory(up);
}

// ---- transfers: the table -------------------------------------------------

FileTransferItem* FileManagerService::_item(const std::string& id) {
  for (auto& t : _transfers)
    if (t->id == id) return t.get();
  return nullptr;
}

// Hands out copies, so a caller sees one moment and cannot change the rows.
std::vector<FileTransferItem> FileManagerService::activeTransfers() const {
  std::vector<FileTransferItem> out;
  for (const auto& t : _transfers) out.push_back(*t);
  return out;
}

std::optional<FileTransferItem> FileManagerService::transfer(const std::string& id) const {
  for (const auto& t : _transfers)
    if (t->id == id) return *t;
  return std::nullopt;
}

void FileManagerService::_scheduleRemove(const std::string& id) {
  auto timer = std::make_unique<toolkit::Timer>();
  timer->start(kRemoveCompletedMs, [this, id] {
    removeTransfer(id);
    // The timer is running this very call: dropped on the next turn.
    toolkit::postToMain([token = token(), this, id] {
      // The token is tested because the service may be gone by the time the posted call runs.
      if (token) _removeTimers.erase(id);
    });
  });
  // The map keeps the timer alive until it fires. Scheduling the same id again replaces the
  // earlier timer.
  _removeTimers[id] = std::move(timer);
}

void FileManagerService::removeTransfer(const std::string& id) {
  // A download's caller must not wait for chunks that nothing will keep.
  if (_downloadChunks.count(id)) _failDownload(id, ReruvozovidException(_l10n->fileTransferRemoved()).what());
  std::erase_if(_transfers, [&](const auto& t) { return t->id == id; });
  _downloadChunks.erase(id);
  // The chunk loop looks for this entry before each read, so closing and erasing together keep it
  // from reading a closed descriptor.
  if (auto it = _uploadFiles.find(id); it != _uploadFiles.end()) {
    close(it->second);
    _uploadFiles.erase(it);
  }
  _notify();
}

void FileManagerService::clearCompletedTransfers() {
  // Drops rows that have ended. Pending and running transfers stay.
  std::erase_if(_transfers, [](const auto& t) {
    return t->status == FileTransferStatus::completed || t->status == FileTransferStatus::failed ||
           t->status == FileTransferStatus::cancelled;
  });
  _notify();
}

void FileManagerService::cancelTransfer(const std::string& id) {
  FileTransferItem* item = _item(id);
  if (!item) return;
  bool ended = item->status == FileTransferStatus::completed || item->status == FileTransferStatus::failed;
  if (ended) return;  // nothing left to stop, and a finished file stays
  // Set before anything is woken: the upload loop stops on this status, and downloadFile leaves a
  // cancelled row alone instead of marking it failed.
  item->status = FileTransferStatus::cancelled;
  _notify();
  if (_webSocketSender) _send(Json{{"type", "file_transfer_cancel"}, {"transfer_id", id}});
  if (auto it = _downloadChunks.find(id); it != _downloadChunks.end()) {
    // Copied out because the entry owns the promise. The waiting caller is woken after the erase
    // and so finds the download already gone.
    auto promise = it->second->done;
    _downloadChunks.erase(it);  // closes and removes the temporary file
    promise.setError(std::make_exception_ptr(ReruvozovidException(_l10n->fileTransferCancelled())));
  }
  if (auto it = _uploadFiles.find(id); it != _uploadFiles.end()) {
    close(it->second);
    _uploadFiles.erase(it);
  }
  logger().info("Transfer cancelled: " + item->fileName);
}

void FileManagerService::_onLinkLost() {
  const std::string text = ReruvozovidException(_l10n->fileConnectionLost()).what();
  for (auto& [id, p] : _pendingRequests) p.promise.setError(std::make_exception_ptr(std::runtime_error(text)));
  // The ids are collected first, because _failDownload erases from the very map that would
  // otherwise be iterated.
  std::vector<std::string> downloads;
  for (auto& [id, d] : _downloadChunks) downloads.push_back(id);
  for (const auto& id : downloads) _failDownload(id, text);
  for (auto& t : _transfers)
    if (t->isUpload && (t->status == FileTransferStatus::pending || t->status == FileTransferStatus::transferring)) {
      // Marking the row is enough for an upload: its chunk loop stops at the next status check,
      // and uploadFile then throws the text stored here.
      t->status = FileTransferStatus::failed;
      t->error = text;
    }
  _notify();
}

void FileManagerService::_handleServerCancel(const Json& message) {
  std::string id = member<std::string>(message, "transfer_id", "");
  FileTransferItem* item = _item(id);
  if (!item) return;
  std::string reason = member<std::string>(message, "reason", "");
  std::string text =
      ReruvozovidException(reason.empty() ? _l10n->fileServerCancelled() : _l10n->fileServerCancelledBecause(reason))
          .what();
  logger().warn("Transfer cancelled by the server: " + item->fileName);
  // A running download has a file and a waiting caller to settle, which _failDownload does. An
  // upload needs only its row marked.
  if (_downloadChunks.count(id)) return _failDownload(id, text);
  if (item->status == FileTransferStatus::pending || item->status == FileTransferStatus::transferring) {
    item->status = FileTransferStatus::failed;
    item->error = text;
    _notify();
  }
}

void FileManagerService::_handleTransferComplete(const Json& message) {
  std::string id = member<std::string>(message, "transfer_id", "");
  FileTransferItem* item = _item(id);
  if (!item) return;
  // Counts as success unless the server says false, so a completion without the member passes.
  bool success = true;
  if (auto s = message.find("success"); s != message.end() && s->is_boolean()) success = s->get<bool>();
  if (_downloadChunks.count(id)) {
    // Every chunk that arrived has completed the download already; a
    // completion before the data is a failure, not a file.
    std::string detail = member<std::string>(message, "message", "");
    std::string text = success ? _l10n->fileDataIncomplete() : _l10n->fileServerReportedFailure();
    if (!detail.empty()) text += ": " + detail;
    return _failDownload(id, ReruvozovidException(text).what());
  }
  // A failure reported after the row has completed does not take the completion back.
  if (!success && item->status != FileTransferStatus::completed) {
    item->status = FileTransferStatus::failed;
    item->error = ReruvozovidException(member<std::string>(message, "message", _l10n->fileServerReportedFailure())).what();
    _notify();
    return;
  }
  // A late success does not revive a transfer that has already failed or been cancelled.
  if (item->status == FileTransferStatus::failed || item->status == FileTransferStatus::cancelled) return;
  item->status = FileTransferStatus::completed;
  _notify();
}

// ---- uploads ----------------------------------------------------------------

toolkit::Task<void> FileManagerService::uploadFile(std::string localPath, std::string remotePath) {
  // The checks up to the descriptor's size throw before a row exists, so their failures reach the
  // caller alone and leave nothing in the list.
  if (!_webSocketSender) throwMessage(_l10n->fileWebSocketNotConnected());
  int fd = open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throwFileError("Cannot open file", localPath, errno);
  struct stat st;
  // Asks the open descriptor rather than the path, so the size belongs to the very file that will
  // be read. The error is kept in a variable because the close below may change errno. Anything
  // that is not a regular file is reported as EISDIR.
  int statError = fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EISDIR);
  if (statError) {
    close(fd);
    throwFileError("Cannot read file length", localPath, statError);
  }
  auto item = std::make_shared<FileTransferItem>();
  item->id = makeTransferId();
  item->fileName = baseName(localPath);
  item->localPath = localPath;
  item->totalSize = st.st_size;
  item->isUpload = true;
  item->startTimeUs = g_get_monotonic_time();
  const std::string id = item->id;
  _transfers.push_back(item);
  // From here on the map owns the descriptor. Whoever closes it must erase the entry too, since
  // the coroutine takes a missing entry to mean closed.
  _uploadFiles[id] = fd;
  _notify();

  std::exception_ptr failure;
  try {
    std::string mid = makeMessageId();
    Json start = Json::object();
    start["type"] = "file_transfer_start";
    start["transfer_id"] = id;
    start["path"] = remotePath;
    start["direction"] = "upload";
    start["total_size"] = item->totalSize;
    start["chunk_size"] = kChunkSize;
    start["total_chunks"] = chunkCount(item->totalSize);
    start["overwrite"] = true;
    start["message_id"] = mid;
    const std::string timeout = _l10n->fileServerResponseTimedOut();
    Json reply = co_await _request(start, mid, timeout);
    auto accepted = reply.find("accepted");
    // An upload needs an explicit true: a missing or non-boolean "accepted" is a refusal.
    // downloadFile reads its answer the other way and stops only on an explicit false.
    if (accepted != reply.end() && accepted->is_boolean() && accepted->get<bool>()) {
      // The row may have been cancelled or failed while the answer was on its way; sending starts
      // only if it is still pending.
      if (item->status == FileTransferStatus::pending) {
        item->status = FileTransferStatus::transferring;
        _notify();
        co_await _uploadFileChunks(id, fd);
      }
      // A lost link or a cancel by the server marks the row without throwing here, so the failure
      // is raised now for the caller to see.
      if (item->status == FileTransferStatus::failed) throw std::runtime_error(item->error.value_or("failed"));
    } else {
      auto reason = reply.find("reason");
      throwMessage(reason != reply.end() && reason->is_string() ? reason->get<std::string>() : _l10n->fileUploadRefused());
    }
  } catch (const toolkit::Cancelled&) {
    // Leaves before the cleanup below, which uses members. Dispose and the destructor close the
    // upload files themselves.
    throw;
  } catch (...) {
    // Held back so that success and failure share one cleanup before the error is thrown on.
    failure = std::current_exception();
  }
  // The descriptor is closed only while its entry exists. After a cancel it is closed already, and
  // its number may by now belong to another file.
  if (auto it = _uploadFiles.find(id); it != _uploadFiles.end()) {
    close(it->second);
    _uploadFiles.erase(it);
  }
  if (!failure) co_return;
  std::string text = textOf(failure);
  logger().error("Upload failed: " + text);
  item->status = FileTransferStatus::failed;
  item->error = text;
  _notify();
  std::rethrow_exception(failure);
}

toolkit::Task<void> FileManagerService::_uploadFileChunks(std::string id, int fd) {
  FileTransferItem* found = _item(id);
  if (!found) co_return;
  // Kept alive here: removeTransfer does not stop a running upload.
  std::shared_ptr<FileTransferItem> item;
  for (auto& t : _transfers)
    if (t->id == id) item = t;
  const int64_t total = item->totalSize;
  const int64_t chunks = chunkCount(total);
  std::string buffer;
  for (int64_t i = 0; i < chunks; ++i) {
    // Read afresh on each round, because the pause at the end of the loop lets a cancel or a lost
    // link change it.
    if (item->status != FileTransferStatus::transferring) break;
    if (!_uploadFiles.count(id)) break;  // cancelled: the file is closed
    int64_t length = chunkLength(total, i);
    buffer.resize(static_cast<size_t>(length));
    // Reads at a computed offset and does not depend on the descriptor's position: with a chunk
    // size of 65536, chunk 2 starts at byte 131072.
    ssize_t got = pread(fd, buffer.data(), static_cast<size_t>(length), i * kChunkSize);
    if (got < 0) throwFileError("Cannot read file", item->localPath, errno);
    // Size and chunk count were announced at the start, so a short read means the file shrank and
    // the upload cannot be finished as promised.
    if (got != length) throwMessage(_l10n->fileChangedDuringUpload(item->fileName));
    Json chunk = Json::object();
    chunk["type"] = "file_chunk";
    chunk["transfer_id"] = id;
    chunk["chunk_index"] = i;
    chunk["data"] = base64Encode(buffer);
    chunk["checksum"] = crc32Text(buffer);
    if (!_send(chunk)) throwMessage(_l10n->fileConnectionLost());
    item->transferredBytes = i * kChunkSize + length;
    item->progress = total ? std::min(100.0, static_cast<double>(item->transferredBytes) / total * 100.0) : 100.0;
    _notify();
    // Uploads do not wait for acknowledgements, so this pause is what spaces the chunks and lets
    // other work on the main loop run in between.
    co_await toolkit::delay(kUploadPauseMs);
  }
  if (item->status == FileTransferStatus::cancelled || item->status == FileTransferStatus::failed) co_return;
  // Sent before the row is marked. If it cannot be sent, the exception makes uploadFile record a
  // failure instead of a completed upload.
  if (!_send(Json{{"type", "file_transfer_complete"},
                  {"transfer_id", id},
                  {"success", true},
                  {"message_id", makeMessageId()}}))
    throwMessage(_l10n->fileConnectionLost());
  item->status = FileTransferStatus::completed;
  item->progress = 100.0;
  _notify();
  logger().info("Upload completed: " + item->fileName);
  _scheduleRemove(id);
}

// ---- downloads --------------------------------------------------------------

toolkit::Task<std::string> FileManagerService::downloadFile(std::string remoteName, std::string localPath) {
  logger().info("🔽 Starting download: " + remoteName + " -> " + localPath);
  // Everything that can be checked without the server comes first and throws before a row or a
  // temporary file exists.
  if (!_webSocketSender) throwMessage(_l10n->fileWebSocketNotConnected());
  if (auto why = badFileName(remoteName)) throwMessage(_l10n->fileNameInvalid(*why));
  if (auto why = badLocalPath(localPath)) throwMessage(_l10n->fileNameInvalid(*why));
  std::string dir = parentOf(localPath);
  if (!isDirectory(dir)) throwFileError("Cannot create file", localPath, ENOENT);

  std::string remotePath = _remoteCurrentPath.empty() ? remoteName : _remoteCurrentPath + "/" + remoteName;
  const std::string id = makeTransferId();
  logger().info("📝 Transfer ID: " + id);
  std::shared_ptr<FileTransferItem> item;
  toolkit::Future<std::string> done;
  std::exception_ptr failure;
  try {
    std::string mid = makeMessageId();
    Json info = Json{{"type", "file_info"}, {"path", remotePath}, {"message_id", mid}};
    logger().info("Sending file_info request: " + info.dump());
    logger().info("⏳ Waiting for file_info response...");
    const std::string timeout = _l10n->fileInfoTimedOut();
    Json reply = co_await _request(info, mid, timeout);
    auto size = reply.find("size");
    // An explained refusal takes precedence over a missing size, so the user sees the server's own
    // reason.
    if (auto why = replyFailure(reply, _l10n->fileServerFailed())) throwMessage(*why);
    if (size == reply.end() || !size->is_number_integer()) throwMessage(_l10n->fileSizeMissing());
    int64_t total = size->get<int64_t>();
    // Must come before the unsigned comparison below, where -1 would turn into the largest
    // possible number.
    if (total < 0) throwMessage(_l10n->fileSizeInvalid(std::to_string(total)));
    if (static_cast<uint64_t>(total) > StreamingSettings::maxDownloadBytes())
      throwMessage(
          _l10n->fileTooLarge(std::to_string(total), std::to_string(StreamingSettings::maxDownloadBytes())));
    int64_t chunks = chunkCount(total);
    logger().info("📄 File info received: size=" + std::to_string(total) + " bytes, chunks=" + std::to_string(chunks));

    // The temporary file beside the target: same file system, so the final
    // move is a rename; O_EXCL, so it never opens what another made.
    auto d = std::make_unique<Download>();
    // For "report.pdf" this is ".report.pdf.part-XXXXXX", with the X's filled in by mkostemp.
    // Cutting the base name to 200 bytes keeps the whole at 213 or less, under the 255 that Linux
    // file systems commonly allow.
    std::string temp = joinLocal(dir, "." + baseName(localPath).substr(0, 200) + ".part-XXXXXX");
    d->fd = mkostemp(temp.data(), O_CLOEXEC);
    if (d->fd < 0) throwFileError("Cannot create file", temp, errno);
    // Set only once the file exists, so a failed creation leaves discard nothing to remove.
    d->tempPath = temp;
    d->totalSize = total;
    d->chunks = chunks;
    d->received.assign(static_cast<size_t>(chunks), false);
    // The first window counts as asked for by the start message. With a window of 8, a file of 20
    // chunks starts at 8 and one of 3 chunks at 3.
    d->requestedUpTo = std::min<int64_t>(kWindowChunks, chunks);
    // Taken before the record moves into the map, so the result can still be awaited after the
    // entry has been erased.
    done = d->done.future();

    item = std::make_shared<FileTransferItem>();
    item->id = id;
    item->fileName = remoteName;
    // The name may differ from the one requested if that is taken. It is tried again at the end,
    // as another file can appear during the transfer.
    item->localPath = firstFreePath(localPath);
    item->totalSize = total;
    item->isUpload = false;
    item->startTimeUs = g_get_monotonic_time();
    _transfers.push_back(item);
    // Row and record must be in place before the start message goes out, or chunks that overtake
    // the acknowledgement would be dropped as unknown.
    _downloadChunks[id] = std::move(d);
    logger().info("Transfer item created and chunks array initialized");
    _notify();

    std::string startId = makeMessageId();
    Json start = Json::object();
    start["type"] = "file_transfer_start";
    start["transfer_id"] = id;
    start["path"] = remotePath;
    start["direction"] = "download";
    start["total_size"] = total;
    start["chunk_size"] = kChunkSize;
    start["total_chunks"] = chunks;
    start["message_id"] = startId;
    logger().info("Sending file_transfer_start: " + start.dump());
    logger().info("⏳ Waiting for file_transfer_start_ack...");
    const std::string startTimeout = _l10n->fileServerResponseTimedOut();
    Json ack = co_await _request(start, startId, startTimeout);
    logger().info("file_transfer_start_ack received");
    auto accepted = ack.find("accepted");
    if (accepted != ack.end() && accepted->is_boolean() && !accepted->get<bool>()) {
      auto reason = ack.find("reason");
      throwMessage(reason != ack.end() && reason->is_string() ? reason->get<std::string>() : _l10n->fileDownloadRefused());
    }
    // The download may have ended while the acknowledgement was awaited, by cancel, failure or its
    // last chunk. Then nothing is started here and done already holds the outcome.
    if (_downloadChunks.count(id)) {
      if (item->status == FileTransferStatus::pending) item->status = FileTransferStatus::transferring;
      _notify();
      // An empty file has no last chunk to trigger the completion, so it is completed right away.
      if (chunks == 0) {
        _completeDownload(id);
      } else {
        logger().info("⏳ Waiting for server to send first batch of chunks...");
        // Armed before the first chunk, so a server that accepts and then sends nothing still
        // leads to a timeout.
        _armStall(id);
      }
    }
  } catch (const toolkit::Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::string text = textOf(failure);
    logger().error("❌ Download failed: " + text);
    // With a record present, _failDownload also removes the temporary file. Without one only the
    // row is left to mark; item is still null if the failure came before the row was made.
    if (_downloadChunks.count(id)) {
      _failDownload(id, text);
    } else if (item && item->status != FileTransferStatus::cancelled) {
      item->status = FileTransferStatus::failed;
      item->error = text;
      _notify();
    }
    std::rethrow_exception(failure);
  }
  // From here the chunk handler does the work; this wait ends with the final path or with the
  // error that stopped the download.
  co_return co_await done;
}

void FileManagerService::_armStall(const std::string& id) {
  auto it = _downloadChunks.find(id);
  if (it == _downloadChunks.end()) return;
  // Started again for each accepted chunk, so the limit applies to the silence between chunks and
  // not to the whole download.
  it->second->stall.start(StreamingSettings::downloadStallMs(), [this, id] {
    _failDownload(id, TransferTimeout(_l10n->fileDataTimedOut()).what());
  });
}

void FileManagerService::_failDownload(const std::string& id, const std::string& text) {
  // Without an entry the download is already over, so a second failure changes nothing and the
  // first cause stands.
  auto it = _downloadChunks.find(id);
  if (it == _downloadChunks.end()) return;
  auto promise = it->second->done;
  _downloadChunks.erase(it);  // the temporary file goes with it
  if (FileTransferItem* item = _item(id)) {
    logger().error("Failed to complete download: " + text);
    item->status = FileTransferStatus::failed;
    item->error = text;
  }
  _notify();
  // Comes last, so the caller that wakes up finds the row failed and the record gone.
  promise.setError(std::make_exception_ptr(std::runtime_error(text)));
}

void FileManagerService::_handleFileChunk(const Json& message) {
  auto tid = message.find("transfer_id");
  auto idx = message.find("chunk_index");
  auto data = message.find("data");
  bool hasId = tid != message.end() && !tid->is_null();
  bool hasIndex = idx != message.end() && !idx->is_null();
  bool hasData = data != message.end() && !data->is_null();
  // Messages that are incomplete, unknown or of the wrong type are dropped without harm to the
  // download. Once the payload is being decoded below, any failure ends it.
  if (!hasId || !hasIndex || !hasData) {
    logger().warn("⚠️ Invalid file_chunk message: transferId=" + (hasId ? tid->dump() : std::string("null")) +
                  ", chunkIndex=" + (hasIndex ? idx->dump() : std::string("null")) +
                  ", data=" + (hasData ? "present" : "null"));
    return;
  }
  if (!tid->is_string() || !idx->is_number_integer() || !data->is_string())
    throw std::invalid_argument("file_chunk: transfer_id, chunk_index and data must be a text, an integer and a text");
  const std::string id = tid->get<std::string>();
  FileTransferItem* item = _item(id);
  if (!item) {
    logger().warn("⚠️ Transfer item not found: " + id);
    return;
  }
  if (item->isUpload) {
    logger().warn("⚠️ Received chunk for upload transfer (should be download): " + id);
    return;
  }
  auto dit = _downloadChunks.find(id);
  // A chunk still under way when the download was cancelled or failed ends up here.
  if (dit == _downloadChunks.end()) {
    logger().error("⚠️ Chunks array not found for transfer: " + id);
    return;
  }
  Download& d = *dit->second;
  const int64_t index = idx->get<int64_t>();
  // The chunk lines of the first window, the last chunk and then one a
  // second: six lines a chunk would outrun the debug console's pace and pile
  // up in its queue, a few hundred bytes for every 64 KiB received.
  const int64_t nowUs = g_get_monotonic_time();
  const bool verbose = index < kWindowChunks || d.receivedCount + 1 >= d.chunks || nowUs - d.lastChunkLogUs >= 1000000;
  if (verbose) {
    d.lastChunkLogUs = nowUs;
    // Ids and sizes only: a chunk's data is never logged.
    logger().info("📦 Received file_chunk message: transfer_id=" + id + ", chunk_index=" + std::to_string(index) +
                  ", data=" + std::to_string(data->get_ref<const std::string&>().size()) + " characters");
  }
  try {
    auto bytes = base64Decode(data->get_ref<const std::string&>());
    if (!bytes) throw std::invalid_argument("FormatException: Invalid Base64 data in chunk " + std::to_string(index));
    if (verbose) logger().info("Decoded chunk " + std::to_string(index) + ": " + std::to_string(bytes->size()) + " bytes");
    // Has to come before the index is used for the length, the file offset and the received flags.
    // With 10 chunks, 0 to 9 are accepted.
    if (index < 0 || index >= d.chunks)
      throw std::range_error("RangeError (index): Invalid value: Not in inclusive range 0.." +
                             std::to_string(d.chunks - 1) + ": " + std::to_string(index));
    // The size must match exactly, or a gap would remain in the file. For 150000 bytes in chunks
    // of 65536, chunk 2 has to bring 18928.
    int64_t expected = chunkLength(d.totalSize, index);
    if (static_cast<int64_t>(bytes->size()) != expected)
      throwMessage(_l10n->fileChunkSizeMismatch(std::to_string(index), std::to_string(bytes->size()),
                                                std::to_string(expected)));
    // The checksum is optional: without a text there, the chunk is accepted on its length alone.
    if (auto c = message.find("checksum"); c != message.end() && c->is_string() &&
                                           c->get_ref<const std::string&>() != crc32Text(*bytes))
      throwMessage(_l10n->fileChunkChecksumFailed(std::to_string(index)));
    const char* p = bytes->data();
    size_t left = bytes->size();
    // The place in the file follows from the index, so chunks may arrive in any order.
    off_t at = static_cast<off_t>(index * kChunkSize);
    // pwrite may take fewer bytes than offered, so the loop goes on from where it stopped. EINTR
    // means that nothing was written and the same piece is tried again.
    while (left) {
      ssize_t n = pwrite(d.fd, p, left, at);
      if (n < 0) {
        if (errno == EINTR) continue;
        throwFileError("Cannot write file", item->localPath, errno);
      }
      p += n;
      left -= static_cast<size_t>(n);
      at += n;
    }
    if (!d.received[static_cast<size_t>(index)]) {
      // A chunk sent twice fills its slot once and counts once.
      d.received[static_cast<size_t>(index)] = true;
      ++d.receivedCount;
      item->transferredBytes += expected;
    }
    item->progress = std::min(100.0, static_cast<double>(item->transferredBytes) / d.totalSize * 100.0);
    if (verbose) {
      char progress[32];
      g_snprintf(progress, sizeof progress, "%.1f", item->progress);
      logger().info(std::string("Progress: ") + progress + "% (" + std::to_string(item->transferredBytes) + "/" +
                    std::to_string(d.totalSize) + " bytes)");
    }
    _notify();
    if (verbose)
      logger().info("📥 Received chunk " + std::to_string(index) + "/" + std::to_string(d.chunks - 1) + " for " +
                    item->fileName + " (" + std::to_string(d.receivedCount) + "/" + std::to_string(d.chunks) +
                    " chunks total)");
    if (d.receivedCount == d.chunks) {
      logger().info("All chunks received, completing download for " + item->fileName);
      _completeDownload(id);
      // Completion has erased the record, so d must not be used after this point.
      return;
    }
    // The timer is restarted before the next window is asked for, because a failed send there
    // destroys the record.
    _armStall(id);
    _askNextWindow(d, *item, index);
  } catch (...) {
    std::string text = textOfCurrent();
    logger().error("❌ Failed to handle file chunk: " + text);
    // One bad chunk ends the whole download, since no chunk is requested a second time.
    _failDownload(id, text);
  }
}

// The window rule: once every chunk asked for so far is there, ask for the
// next 8 (fewer at the end). A chunk is never asked for twice.
void FileManagerService::_askNextWindow(Download& d, const FileTransferItem& item, int64_t justReceived) {
  // With 20 chunks and a window of 8, the eighth arrival asks for 8 to 15 and the sixteenth for 16
  // to 19. After that requestedUpTo is 20 and no further request goes out.
  if (d.receivedCount < d.requestedUpTo || d.requestedUpTo >= d.chunks) return;
  Json next = Json::array();
  int64_t from = d.requestedUpTo, to = std::min<int64_t>(from + kWindowChunks, d.chunks);
  for (int64_t i = from; i < to; ++i) next.push_back(i);
  d.requestedUpTo = to;
  Json ack = Json::object();
  ack["type"] = "file_chunk_ack";
  ack["transfer_id"] = item.id;
  ack["chunk_index"] = justReceived;
  ack["next_chunks"] = next;
  std::string shown;
  for (int64_t i = from; i < std::min(from + 3, to); ++i) shown += (shown.empty() ? "" : ", ") + std::to_string(i);
  if (to - from == kWindowChunks) shown += "...";
  logger().debug("➡️ Requesting next batch of chunks: [" + shown + "] (" + std::to_string(to - from) + " chunks)");
  // Has to stay the last statement: on failure d is destroyed along with its map entry.
  if (!_send(ack)) _failDownload(item.id, ReruvozovidException(_l10n->fileConnectionLost()).what());
}

void FileManagerService::_completeDownload(const std::string& id) {
  auto it = _downloadChunks.find(id);
  FileTransferItem* item = _item(id);
  if (it == _downloadChunks.end() || !item) return;
  Download& d = *it->second;
  // Cancelled first, so no timeout can fail a download whose data is all there.
  d.stall.cancel();
  try {
    // The data is forced to disk before the final name exists, so a crash should not leave a file
    // under that name with part of its content missing.
    if (fdatasync(d.fd) != 0) throwFileError("Cannot write file", item->localPath, errno);
    // A delayed write error can surface at close, so its result counts. The descriptor is released
    // even then, hence the -1 that keeps discard from closing it again.
    if (close(d.fd) != 0) {
      d.fd = -1;
      throwFileError("Cannot write file", item->localPath, errno);
    }
    d.fd = -1;
    // Never over what appeared at the target meanwhile: the next free name.
    std::string target = item->localPath;
    int err = 0;
    // Another program may take the free name between the search and the move, so EEXIST looks for
    // the next one. The limit keeps this from going on forever, and other errors stop it at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
      err = renameNoReplace(d.tempPath, target);
      if (err != EEXIST) break;
      target = firstFreePath(target);
    }
    if (err) throwFileError("Cannot rename file", target, err);
    // The file now lives at its target, so the record's destructor has no temporary file left to
    // remove.
    d.tempPath.clear();
    item->localPath = target;
    item->status = FileTransferStatus::completed;
    item->progress = 100.0;
    _notify();
    logger().info("Download completed: " + item->fileName + " -> " + target);
    // Copied out before the erase that destroys its owner; the caller then resumes with the row
    // completed and the record gone.
    auto promise = d.done;
    _downloadChunks.erase(it);
    promise.setValue(target);
    // The result of the send is ignored, because the file is complete here whether or not the
    // server hears of it.
    _send(Json{{"type", "file_transfer_complete"},
               {"transfer_id", id},
               {"success", true},
               {"message_id", makeMessageId()}});
    _scheduleRemove(id);
  } catch (...) {
    _failDownload(id, textOfCurrent());
  }
}

}  // namespace orvik_webrtc
