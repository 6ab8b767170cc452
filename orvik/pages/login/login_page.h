#pragma once
// The start screen of the normal launch: sign-in by user name and password,
// by the machine's MAC address (MAC mode) or by QR code; the first-run
// privacy agreement and the one automatic sign-in of the process; on thin
// clients the local power-off, reboot and restart of the client.
//
// The widget only draws: its state and flows are LoginPageState
// (login_state.h), to which it forwards taps and keys; it answers the
// state's questions (dialogs, navigation) as its LoginHost. It finds the
// sign-in state (AuthProvider) and its router from the tree it is shown in,
// and leaves for "/vm_list" after a sign-in.

#include <gdkmm/pixbuf.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stack.h>
#include <toolkit/change_notifier.h>
#include <toolkit/future.h>
#include <toolkit/lifetime.h>
#include <toolkit/scale.h>
#include <toolkit/task.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvik/components/page_background.h"
#include "orvik/pages/login/login_state.h"

namespace orvik_i18n {
class AppLocalizations;
}

namespace orvik {

class OutlineIcon;

class LoginPage : public Gtk::Box, public toolkit::Lifetime, private LoginHost {
 public:
  LoginPage();
  ~LoginPage() override;

  // What the screen holds, for its tests.
  bool autoLogin() const { return _state->autoLogin(); }
  bool savePassword() const { return _state->savePassword(); }
  bool obscurePassword() const { return _state->obscurePassword(); }
  bool thinModeExpanded() const { return _state->thinModeExpanded(); }

  // The one automatic sign-in of the process has started.
  static bool autoLoginAttempted() { return LoginPageState::autoLoginAttempted(); }

  static constexpr const char* kSystemctl = LoginPageState::kSystemctl;
  static toolkit::Future<void> runProgram(std::string program, std::vector<std::string> args) {
    return LoginPageState::runProgram(std::move(program), std::move(args));
  }

  class FitRow;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  void _buildPortraitLayout();
  void _buildLoginCard(Gtk::Box& card);
  void _buildThinModeButtonRow(Gtk::Box& card);
  Gtk::Button* linkButton(const char* name);
  Gtk::Label* separator(const char* name);
  void rebuild();
  void applyScale();
  void updateEye();

  // LoginHost
  std::shared_ptr<orvik_i18n::AppLocalizations> l10n() override;
  std::shared_ptr<AuthProvider> findAuth() override;
  toolkit::Future<void> showWarning(const std::string& message) override;
  toolkit::Future<void> showError(const std::string& message, const std::string& title) override;
  toolkit::Future<bool> confirm(const std::string& message, const std::string& title) override;
  void showPrivacyPolicy(std::function<void()> onAgree) override;
  void showQrLogin(QrSuccess onSuccess) override;
  void openRegistration() override;
  void openSettings() override;
  void openDirectConnect() override;
  void showVmList() override;
  void fieldsLoaded() override;
  void exitProcess(int status) override;

  std::unique_ptr<LoginPageState> _state;
  toolkit::Subscription _stateSubscription;
  std::shared_ptr<orvik_i18n::AppLocalizations> _l10n;
  std::shared_ptr<toolkit::Scale> _scale;
  std::unique_ptr<toolkit::ScaledStyleSheet> _style;
  toolkit::Subscription _scaleSubscription;
  sigc::connection _firstFrame;
  bool _privacyScheduled = false;

  // Drawn behind everything, cut to cover the page; made once per page size.
  PageBackground _background;

  Gtk::ScrolledWindow* _scroller = nullptr;
  Gtk::Box* _card = nullptr;
  Gtk::Image* _logo = nullptr;
  Gtk::Widget* _logoPlaceholder = nullptr;
  Gtk::Label* _title = nullptr;
  Gtk::Box* _fields = nullptr;
  Gtk::Entry* _username = nullptr;
  Gtk::Entry* _password = nullptr;
  Gtk::Button* _savePasswordBox = nullptr;
  OutlineIcon* _savePasswordMark = nullptr;
  Gtk::Label* _savePasswordText = nullptr;
  Gtk::Button* _autoLoginBox = nullptr;
  OutlineIcon* _autoLoginMark = nullptr;
  Gtk::Label* _autoLoginText = nullptr;
  Gtk::Button* _loginButton = nullptr;
  Gtk::Stack* _loginFace = nullptr;
  Gtk::Label* _loginText = nullptr;
  Gtk::Spinner* _loginSpinner = nullptr;

  FitRow* _normalRow = nullptr;
  Gtk::Label* _noAccount = nullptr;
  Gtk::Button* _register = nullptr;
  Gtk::Button* _qr = nullptr;
  Gtk::Label* _settingsSeparator = nullptr;
  Gtk::Button* _settings = nullptr;

  Gtk::Box* _thinRows = nullptr;
  FitRow* _thinRow = nullptr;
  Gtk::Button* _thinSettings = nullptr;
  Gtk::Label* _thinSettingsSeparator = nullptr;
  Gtk::Button* _shutdown = nullptr;
  Gtk::Button* _reboot = nullptr;
  Gtk::Button* _thinQr = nullptr;
  Gtk::Button* _toggle = nullptr;
  FitRow* _thinRow2 = nullptr;
  Gtk::Button* _networkSettings = nullptr;
  Gtk::Button* _restart = nullptr;
  Gtk::Button* _directConnect = nullptr;
};

}  // namespace orvik
