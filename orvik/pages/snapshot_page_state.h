#pragma once
// The snapshot dialog's state and flows, apart from its widgets: the list,
// fetched once, and restoring the desktop to one snapshot after a
// confirmation. What the flow needs of the screen goes through SnapshotHost.

#include <toolkit/change_notifier.h>
#include <toolkit/future.h>
#include <toolkit/lifetime.h>
#include <toolkit/task.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "orvik/models/vm_model.h"

namespace orvik_i18n {
class AppLocalizations;
}

namespace orvik {

class SnapshotHost {
 public:
  virtual ~SnapshotHost() = default;
  // Cancel / Confirm; true only for Confirm.
  virtual toolkit::Future<bool> confirmRestore(const std::string& message) = 0;
  virtual toolkit::Future<void> showSuccess(const std::string& message) = 0;
  virtual toolkit::Future<void> showError(const std::string& message) = 0;
  virtual void close() = 0;
};

class SnapshotPageState : public toolkit::ChangeNotifier, public toolkit::Lifetime {
 public:
  SnapshotPageState(SnapshotHost& host, VmModel vm, std::shared_ptr<orvik_i18n::AppLocalizations> l10n,
                    bool start = true);

  bool isLoading() const { return _isLoading; }
  bool isRestoring() const { return _isRestoring; }
  const std::vector<Json>& snapshots() const { return _snapshots; }
  const VmModel& vm() const { return _vm; }

  // A row's texts: name ("" when missing), "MM-dd HH:mm" local time or "--",
  // description or "--".
  static std::string nameOf(const Json& snapshot);
  static std::string timeOf(const Json& snapshot);
  static std::string descriptionOf(const Json& snapshot);

  toolkit::Task<> _loadSnapshots();
  toolkit::Task<> _restoreSnapshot(Json snapshot);

  // The pause between the server's answer and its message.
  unsigned resultPauseMs = 5000;

 private:
  SnapshotHost& _host;
  VmModel _vm;
  std::shared_ptr<orvik_i18n::AppLocalizations> _l10n;
  bool _isLoading = true;
  bool _isRestoring = false;
  std::vector<Json> _snapshots;
};

}  // namespace orvik
