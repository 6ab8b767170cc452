#include "orvik/components/qr_scanner_dialog.h"

namespace orvik {

toolkit::Future<std::optional<bool>> QrScannerDialog::show(Gtk::Widget& context) {
  return toolkit::showDialog<bool>(context, [](toolkit::DialogHandle<bool> handle) -> Gtk::Widget* {
    return Gtk::make_managed<QrScannerDialog>(handle);
  });
}

// Closed before the modal layer ever shows it, so not even the dimmed
// barrier is drawn.
QrScannerDialog::QrScannerDialog(toolkit::DialogHandle<bool> handle) {
  set_name("qr-scanner-dialog");
  handle.close(false);
}

}  // namespace orvik
