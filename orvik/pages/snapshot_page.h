#pragma once
// The snapshot dialog of a desktop card:
//
//   co_await SnapshotPage::show(*this, vm);  // completes once it has closed
//
// Lists the desktop's snapshots and restores the desktop to one after a
// confirmation; a successful restore's message closes it. Its "×" and a tap
// outside close it.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stack.h>
#include <toolkit/future.h>
#include <toolkit/modal.h>
#include <toolkit/scale.h>

#include <memory>

#include "orvik/pages/snapshot_page_state.h"

namespace orvik {

class SnapshotPage : public Gtk::Box, public SnapshotHost {
 public:
  static toolkit::Future<void> show(Gtk::Widget& context, const VmModel& vm);

  SnapshotPage(toolkit::DialogHandle<void> handle, const VmModel& vm,
               std::shared_ptr<orvik_i18n::AppLocalizations> catalog, std::shared_ptr<toolkit::Scale> scale);
  ~SnapshotPage() override;

  SnapshotPageState& state() { return *_state; }

  toolkit::Future<bool> confirmRestore(const std::string& message) override;
  toolkit::Future<void> showSuccess(const std::string& message) override;
  toolkit::Future<void> showError(const std::string& message) override;
  void close() override;

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;

 private:
  void rebuild();
  void showRestoring(bool on);
  int cardWidth() const;

  toolkit::DialogHandle<void> _handle;
  std::shared_ptr<orvik_i18n::AppLocalizations> _l10n;
  std::shared_ptr<toolkit::Scale> _scale;
  std::unique_ptr<toolkit::ScaledStyleSheet> _style;
  std::unique_ptr<SnapshotPageState> _state;
  toolkit::Subscription _sub;
  Gtk::Box* _columns = nullptr;
  Gtk::Stack* _body = nullptr;
  Gtk::Box* _rows = nullptr;
  bool _rowsBuilt = false;
  toolkit::DialogHandle<void> _restoring;
};

}  // namespace orvik
