#pragma once
// Sign-in by QR code. The dialog asks the management server for a QR
// session, shows its code with a countdown, asks for the session's state
// every 2 seconds and, once a signed-in mobile device has confirmed it,
// closes and hands the access token and the user name to its opener:
//
//   co_await QrCodeDialog::show(*this, [this](const std::string& token, const std::string& user) {
//     _handleQrLoginSuccess(token, user);
//   });
//
// onSuccess runs after the dialog has closed, once at most, and only when the
// server's answer carried both texts; cancelling (or the opener going away)
// closes it without a call. A tap outside the dialog does not close it.

#include <gdkmm/pixbuf.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/stack.h>
#include <toolkit/change_notifier.h>
#include <toolkit/future.h>
#include <toolkit/lifetime.h>
#include <toolkit/modal.h>
#include <toolkit/scale.h>
#include <toolkit/task.h>
#include <toolkit/timer.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvik/services/qr_login_service.h"
#include "orvik/utils/dialog_utils.h"

namespace orvik_i18n {
class AppLocalizations;
}

namespace orvik {

class QrCodeDialog : public Gtk::Box, public toolkit::Lifetime {
 public:
  using SuccessCallback = std::function<void(const std::string& accessToken, const std::string& username)>;

  // Opens the dialog above the screen of `context`. The future completes once
  // the dialog has closed (after onSuccess, when that ran).
  static toolkit::Future<void> show(Gtk::Widget& context, SuccessCallback onSuccess);

  // The dialog's content; show() makes one. It starts its first session at
  // once and closes itself through `handle`.
  QrCodeDialog(toolkit::DialogHandle<void> handle, SuccessCallback onSuccess,
               std::shared_ptr<orvik_i18n::AppLocalizations> catalog, std::shared_ptr<toolkit::Scale> scale);
  ~QrCodeDialog() override;

  SuccessCallback onSuccess;

  // What the dialog shows, for its opener's tests.
  QrStatus status() const { return _status; }
  bool isLoading() const { return _isLoading; }
  const std::optional<std::string>& sessionId() const { return _sessionId; }
  const std::optional<std::string>& errorMessage() const { return _errorMessage; }
  int remainingSeconds() const { return _remainingSeconds.value(); }
  // The decoded code, or null when there is none or it could not be read.
  const Glib::RefPtr<Gdk::Pixbuf>& qrImage() const { return _qrPixbuf; }

  // Minutes (two digits at least), ":", seconds (two digits): 300 -> "05:00".
  static std::string _formatRemainingTime(int seconds);
  // The image in a data URL: the text after its last comma (all of it
  // without one) as base64 PNG bytes. Null when that is not an image.
  static Glib::RefPtr<Gdk::Pixbuf> decodeDataUrl(const std::string& dataUrl);

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;

 private:
  class QrImage;

  toolkit::Task<> _generateQrCode();
  void _startPolling();
  void _stopPolling();
  toolkit::Task<> _checkStatus();
  void _startCountdown();
  std::string _getStatusText() const;

  void _buildQrCodeArea();
  void _buildStatusArea();
  void _buildButtonArea();
  void rebuild();
  void updateCountdown();

  toolkit::DialogHandle<void> _handle;
  std::shared_ptr<orvik_i18n::AppLocalizations> _l10n;
  std::shared_ptr<toolkit::Scale> _scale;
  std::unique_ptr<toolkit::ScaledStyleSheet> _style;

  QrLoginService& _qrLoginService;
  bool _isLoading = true;
  std::optional<std::string> _sessionId;
  std::optional<std::string> _qrDataUrl;
  QrStatus _status = QrStatus::pending;
  std::optional<std::string> _errorMessage;
  toolkit::PeriodicTimer _pollTimer;
  toolkit::PeriodicTimer _countdownTimer;
  toolkit::ValueNotifier<int> _remainingSeconds{0};
  toolkit::Subscription _countdownListener;
  Glib::RefPtr<Gdk::Pixbuf> _qrPixbuf;

  // Widgets, built once; rebuild() brings them in line with the state.
  Gtk::Label* _title = nullptr;
  Gtk::Stack* _qrArea = nullptr;
  Gtk::Label* _errorText = nullptr;
  QrImage* _image = nullptr;
  Gtk::Box* _layer = nullptr;
  Gtk::Stack* _layerSign = nullptr;
  OutlineIcon* _layerRefresh = nullptr;
  OutlineIcon* _layerCheck = nullptr;
  Gtk::Label* _layerText = nullptr;
  Gtk::Label* _tip = nullptr;
  OutlineIcon* _statusDot = nullptr;
  Gtk::Label* _statusText = nullptr;
  Gtk::Box* _countdownBox = nullptr;
  Gtk::Label* _countdownText = nullptr;
  Gtk::Button* _refresh = nullptr;
  Gtk::Label* _refreshText = nullptr;
  OutlineIcon* _refreshIcon = nullptr;
  Gtk::Button* _cancel = nullptr;
};

}  // namespace orvik
