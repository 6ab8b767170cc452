#pragma once
// A stand-in for scanning a code with this device's camera, which the
// desktop client does not do: the moment it is opened it closes itself with
// the answer false, drawing nothing.
//
//   std::optional<bool> scanned = co_await QrScannerDialog::show(*this);  // false

#include <gtkmm/box.h>
#include <toolkit/future.h>
#include <toolkit/modal.h>

#include <optional>

namespace orvik {

class QrScannerDialog : public Gtk::Box {
 public:
  static toolkit::Future<std::optional<bool>> show(Gtk::Widget& context);

  explicit QrScannerDialog(toolkit::DialogHandle<bool> handle);
};

}  // namespace orvik
