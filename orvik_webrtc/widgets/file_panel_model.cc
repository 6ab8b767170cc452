/*
 * Backs the file panel with formatting helpers, path rules, the selections of both panes and the
 * uploads and downloads started from them. A transfer begins in a FilePanelModel method, which
 * passes the service, the translations and a shared Core to a coroutine; that coroutine works out
 * the destination path, awaits the service and reports failures through the log and a toast. Core
 * holds the two selections, the shown flag and the callbacks to the model's owner, so a running
 * transfer depends on Core and not on the model. The model's destructor cuts those callbacks,
 * after which a transfer still under way finishes without notifying the panel.
 */
#include "orvik_webrtc/widgets/file_panel_model.h"

#include <orvik_i18n/l10n/app_localizations.h>
#include <orvik_log/log_service.h>
#include <toolkit/main_loop.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace orvik_webrtc {

namespace {

using Core = FilePanelModel::Core;

// What a failure that says nothing of itself reads as, after its kind's prefix.
constexpr const char* kUnknownError = "Exception: unknown error";

orvik_log::LogService& logger() { return orvik_log::LogService::instance(); }

// A plain error of the panel's own: its text form is "Exception: " and the message.
std::runtime_error plainError(const std::string& message) { return std::runtime_error("Exception: " + message); }

// The decimal sign follows the C locale in force, as snprintf formats by it.
std::string oneDecimal(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

// The extension comes back with its dot, from the last dot on: "A.TAR.GZ" gives ".gz". A name
// whose only dot comes first, such as ".profile", counts as having none.
std::string lowerExtension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// Does nothing once the model is destroyed, so coroutines can call it after any await without
// checking first.
void toast(const std::shared_ptr<Core>& core, std::string text, int durationMs = 0) {
  if (core->shown && core->toast) core->toast(PanelToast{std::move(text), durationMs});
}

// Parameters are taken by value so that the coroutine's frame owns them across the await. A
// failure ends in the log and a toast instead of being rethrown, which lets a batch go on to its
// next name.
toolkit::Task<void> runUploadOne(std::shared_ptr<FileManagerService> service, std::shared_ptr<Core> core,
                                 std::shared_ptr<orvik_i18n::AppLocalizations> l10n, std::string name) {
  try {
    const std::string file = service->getLocalFile(name);
    // The error_code overload does not throw for a missing path; a missing file and a directory
    // both give false and end in the same message.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) throw plainError(l10n->fileNotExist());
    co_await service->uploadFile(file, uploadDestination(service->remoteCurrentPath(), name));
  } catch (...) {
    const std::string text = toolkit::errorMessage(std::current_exception(), kUnknownError);
    logger().error("Upload file error: " + text);
    toast(core, l10n->uploadFailed() + ": " + text);
  }
}

// Works like runUploadOne, but the name belongs to the remote side, so downloadDestination has to
// accept it before the service is asked for anything.
toolkit::Task<void> runDownloadOne(std::shared_ptr<FileManagerService> service, std::shared_ptr<Core> core,
                                   std::shared_ptr<orvik_i18n::AppLocalizations> l10n, std::string name) {
  try {
    logger().info("Starting download for: " + name);
    auto destination = downloadDestination(service->localCurrentPath(), name);
    if (!destination) throw plainError("Not a single file name");
    logger().info("Downloading to: " + *destination);
    co_await service->downloadFile(name, *destination);
  } catch (...) {
    const std::string text = toolkit::errorMessage(std::current_exception(), kUnknownError);
    logger().error("Download error: " + text, std::current_exception());
    toast(core, l10n->downloadFailed() + ": " + text, 5000);
  }
}

}  // namespace

// Units are steps of 1024 and a limit belongs to the larger unit: 1023 gives "1023 B", 1024 gives
// "1.0 KB" and 1536 gives "1.5 KB".
std::string formatFileSize(int64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  if (n < 1048576) return oneDecimal(n / 1024.0) + " KB";
  if (n < 1073741824) return oneDecimal(n / 1048576.0) + " MB";
  return oneDecimal(n / 1073741824.0) + " GB";
}

// Integer division drops the remainder, so 119 seconds read as 1 minute and 7199 as 1 hour.
std::string formatDuration(int64_t s, const orvik_i18n::AppLocalizations& l) {
  if (s < 60) return std::to_string(s) + " " + l.seconds();
  if (s < 3600) return std::to_string(s / 60) + " " + l.minutes();
  return std::to_string(s / 3600) + " " + l.hours();
}

// The value is printed unscaled, so callers pass 50 for half done, not 0.5.
std::string formatPercent(double progress) { return oneDecimal(progress) + "%"; }

// The cast drops the fraction before formatting: 1023.9 gives "1023 B/s". The value must be finite
// and fit int64_t.
std::string formatSpeed(double bytesPerSecond) {
  return formatFileSize(static_cast<int64_t>(bytesPerSecond)) + "/s";
}

// The directory flag is tested before the name, so a folder called "a.zip" is still a folder. No
// extension stands in two lists, so their order does not affect the result.
FileKind fileKind(const std::string& name, bool isDirectory) {
  if (isDirectory) return FileKind::folder;
  static const std::vector<std::pair<FileKind, std::vector<std::string>>> kinds = {
      {FileKind::image, {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".svg", ".webp"}},
      {FileKind::video, {".mp4", ".avi", ".mkv", ".mov", ".wmv", ".flv"}},
      {FileKind::audio, {".mp3", ".wav", ".flac", ".aac", ".ogg", ".m4a"}},
      {FileKind::document, {".pdf", ".doc", ".docx", ".txt", ".md"}},
      {FileKind::table, {".xls", ".xlsx", ".csv"}},
      {FileKind::archive, {".zip", ".rar", ".7z", ".tar", ".gz"}},
      {FileKind::code, {".js", ".ts", ".py", ".java", ".cpp", ".c", ".h", ".rs"}},
  };
  const std::string ext = lowerExtension(name);
  if (ext.empty()) return FileKind::other;
  for (const auto& [kind, list] : kinds)
    if (std::find(list.begin(), list.end(), ext) != list.end()) return kind;
  return FileKind::other;
}

// Home is compared first and wins even if it lies under /mnt/. The prefixes end in a slash, so
// "/media" itself is storage while "/media/stick" is usb.
DriveKind driveKind(const std::string& path, const std::optional<std::string>& home) {
  if (home && path == *home) return DriveKind::home;
  if (path == "/") return DriveKind::computer;
  if (path.rfind("/media/", 0) == 0 || path.rfind("/mnt/", 0) == 0) return DriveKind::usb;
  return DriveKind::storage;
}

std::string driveName(const std::string& path, const std::optional<std::string>& home,
                      const orvik_i18n::AppLocalizations& l) {
  if (home && path == *home) return l.homeDirectory();
  if (path == "/") return l.rootDirectory();
  // Trailing slashes go first, otherwise the part after the last slash would be empty:
  // "/media/stick/" becomes "stick".
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool isCurrentDrive(const std::string& drive, const std::string& current) {
  return !current.empty() && current.rfind(drive, 0) == 0;
}

std::string uploadDestination(const std::string& remoteCurrentPath, const std::string& name) {
  return remoteCurrentPath.empty() ? name : remoteCurrentPath + "/" + name;
}

// Accepts a name only if it is a single path component, so the result lies directly in the local
// directory: "a.txt" in "/home/u" gives "/home/u/a.txt", while "../a.txt" gives nullopt.
std::optional<std::string> downloadDestination(const std::string& local, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::nullopt;
  // Without this, back() would be called on an empty string, which is undefined.
  if (local.empty()) return std::nullopt;
  return local.back() == '/' ? local + name : local + "/" + name;
}

TransferBar transferBar(FileTransferStatus s) {
  switch (s) {
    case FileTransferStatus::completed: return TransferBar::green;
    case FileTransferStatus::failed:
    case FileTransferStatus::cancelled: return TransferBar::red;
    default: return TransferBar::blue;
  }
}

bool NameSelection::contains(const std::string& name) const {
  return std::find(_names.begin(), _names.end(), name) != _names.end();
}
// Keeps names unique and in the order they were chosen, which is also the order a batch handles
// them in.
void NameSelection::add(const std::string& name) {
  if (!contains(name)) _names.push_back(name);
}
void NameSelection::remove(const std::string& name) { std::erase(_names, name); }
void NameSelection::toggle(const std::string& name) {
  if (contains(name))
    remove(name);
  else
    add(name);
}

FilePanelModel::FilePanelModel(std::shared_ptr<FileManagerService> service,
                               std::shared_ptr<orvik_i18n::AppLocalizations> l10n)
    : _service(std::move(service)), _l10n(std::move(l10n)), _core(std::make_shared<Core>()) {
  // The lambdas capture this although Core can outlive the model, so the destructor has to clear
  // them. onChanged and onToast are looked up at each call and may be set after construction.
  _core->changed = [this] {
    if (onChanged) onChanged();
  };
  _core->toast = [this](const PanelToast& t) {
    if (onToast) onToast(t);
  };
}

// Detached tasks may still hold Core here; clearing the flag and both callbacks keeps them from
// calling into the destroyed model.
FilePanelModel::~FilePanelModel() {
  _core->shown = false;
  _core->changed = nullptr;
  _core->toast = nullptr;
}

void FilePanelModel::toggle(bool local, const std::string& name) {
  selection(local).toggle(name);
  if (_core->changed) _core->changed();
}

void FilePanelModel::clearSelection(bool local) {
  selection(local).clear();
  if (_core->changed) _core->changed();
}

// Not a coroutine itself: it hands copies of the shared pointers to a free function, so the
// running task keeps no pointer to the model.
toolkit::Task<void> FilePanelModel::uploadOneTask(std::string name) {
  return runUploadOne(_service, _core, _l10n, std::move(name));
}

toolkit::Task<void> FilePanelModel::downloadOneTask(std::string name) {
  return runDownloadOne(_service, _core, _l10n, std::move(name));
}

void FilePanelModel::uploadOne(const std::string& name) { uploadOneTask(name).detach(); }
void FilePanelModel::downloadOne(const std::string& name) { downloadOneTask(name).detach(); }

// Uploads are started without waiting for one another. An empty path ends the loop, but those
// started before it carry on.
void FilePanelModel::uploadPicked(const std::vector<std::string>& paths) {
  try {
    for (const auto& path : paths) {
      if (path.empty()) throw plainError("a chosen file has no path");
      const std::string name = std::filesystem::path(path).filename().string();
      // Side by side: each shows its own failure in its transfer entry.
      [](std::shared_ptr<FileManagerService> s, std::string file, std::string to) -> toolkit::Task<void> {
        try {
          co_await s->uploadFile(std::move(file), std::move(to));
        } catch (...) {
        }
      }(_service, path, uploadDestination(_service->remoteCurrentPath(), name))
                                                                                   .detach();
    }
  } catch (...) {
    // Reached by errors from the loop itself; a failed upload is caught within its own coroutine.
    const std::string text = toolkit::errorMessage(std::current_exception(), kUnknownError);
    logger().error("Upload error: " + text);
    toast(_core, _l10n->uploadFailed() + ": " + text);
  }
}

toolkit::Task<void> FilePanelModel::batchTask(bool local) {
  // The lambda captures nothing because its closure is gone once this statement ends, while the
  // coroutine may still be suspended. What it needs is passed as parameters, which live in the
  // coroutine's frame.
  return [](std::shared_ptr<FileManagerService> service, std::shared_ptr<Core> core,
            std::shared_ptr<orvik_i18n::AppLocalizations> l10n, bool local) -> toolkit::Task<void> {
    try {
      NameSelection& sel = local ? core->local : core->remote;
      if (sel.empty()) co_return;
      // A copy, because the user can toggle names while a transfer is awaited, which would
      // invalidate iterators into the selection. Names are then handled one at a time.
      const std::vector<std::string> names = sel.names();
      for (const auto& name : names) {
        if (local)
          co_await runUploadOne(service, core, l10n, name);
        else
          co_await runDownloadOne(service, core, l10n, name);
      }
      // Also reached when single transfers failed, since the runners keep their errors to
      // themselves.
      sel.clear();
      if (core->shown && core->changed) core->changed();
    } catch (...) {
      const std::string text = toolkit::errorMessage(std::current_exception(), kUnknownError);
      logger().error("Batch operation error: " + text);
      toast(core, l10n->batchOperationFailed() + ": " + text);
    }
  }(_service, _core, _l10n, local);
}

void FilePanelModel::runBatch(bool local) { batchTask(local).detach(); }

}  // namespace orvik_webrtc
