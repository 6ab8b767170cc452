#pragma once
// The file transfer panel's state and flows, apart from its widget: the two
// selections (bare names in the order they were picked), the one-file and
// batch transfers over the file manager service, the failure messages, and
// the texts a row shows (sizes, durations, percentages, drive names and
// kinds, file kinds).
//
// Transfers the panel started go on after it is closed; they then show no
// more messages (the shown flag is shared with them).

#include <toolkit/task.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvik_webrtc/services/file_manager_service.h"

namespace orvik_i18n {
class AppLocalizations;
}

namespace orvik_webrtc {

// "0 B", "1.5 KB", "1024.0 KB", "1.0 GB".
std::string formatFileSize(int64_t bytes);
// "59 seconds", "1 minutes", "1 hours" in the catalog's words.
std::string formatDuration(int64_t seconds, const orvik_i18n::AppLocalizations& l10n);
// "0.0%".
std::string formatPercent(double progress);
// "2.0 MB/s": the speed cut to whole bytes a second.
std::string formatSpeed(double bytesPerSecond);

enum class FileKind { folder, image, video, audio, document, table, archive, code, other };
FileKind fileKind(const std::string& name, bool isDirectory);

enum class DriveKind { home, computer, usb, storage };
// HOME is passed in (none when unset), as the drive column reads it anew.
DriveKind driveKind(const std::string& path, const std::optional<std::string>& home);
// "Home", "Root" or the path's last segment.
std::string driveName(const std::string& path, const std::optional<std::string>& home,
                      const orvik_i18n::AppLocalizations& l10n);
bool isCurrentDrive(const std::string& drive, const std::string& localCurrentPath);

// Where an upload goes: the name alone in the remote default directory.
std::string uploadDestination(const std::string& remoteCurrentPath, const std::string& name);
// Where a download goes: directly in the local directory; none for a name
// that is not one path component ("", ".", "..", or with a "/").
std::optional<std::string> downloadDestination(const std::string& localCurrentPath, const std::string& name);

enum class TransferBar { green, red, blue };
TransferBar transferBar(FileTransferStatus status);

// A red message strip at the bottom of the page.
struct PanelToast {
  std::string text;
  int durationMs = 0;  // 0: the toolkit's default
};

// An ordered set of names.
class NameSelection {
 public:
  bool contains(const std::string& name) const;
  void toggle(const std::string& name);
  void add(const std::string& name);
  void remove(const std::string& name);
  void clear() { _names.clear(); }
  bool empty() const { return _names.empty(); }
  size_t size() const { return _names.size(); }
  const std::vector<std::string>& names() const { return _names; }

 private:
  std::vector<std::string> _names;
};

class FilePanelModel {
 public:
  FilePanelModel(std::shared_ptr<FileManagerService> service, std::shared_ptr<orvik_i18n::AppLocalizations> l10n);
  ~FilePanelModel();
  FilePanelModel(const FilePanelModel&) = delete;
  FilePanelModel& operator=(const FilePanelModel&) = delete;

  // A selection changed (the service's own changes come from its notifier).
  std::function<void()> onChanged;
  // A failure to show.
  std::function<void(const PanelToast&)> onToast;

  FileManagerService& service() { return *_service; }
  NameSelection& selection(bool local) { return local ? _core->local : _core->remote; }
  void toggle(bool local, const std::string& name);
  void clearSelection(bool local);

  // Intents.
  void uploadOne(const std::string& name);
  void downloadOne(const std::string& name);
  void uploadPicked(const std::vector<std::string>& paths);
  void runBatch(bool local);
  // The same, to be awaited (tests, batches).
  toolkit::Task<void> uploadOneTask(std::string name);
  toolkit::Task<void> downloadOneTask(std::string name);
  toolkit::Task<void> batchTask(bool local);

  struct Core {
    bool shown = true;
    NameSelection local, remote;
    std::function<void()> changed;
    std::function<void(const PanelToast&)> toast;
  };

 private:
  std::shared_ptr<FileManagerService> _service;
  std::shared_ptr<orvik_i18n::AppLocalizations> _l10n;
  std::shared_ptr<Core> _core;
};

}  // namespace orvik_webrtc
