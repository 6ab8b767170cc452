#pragma once
// The deep-link launcher's window content: draws DeepLinkAppState's page
// (loading, error, connected) and gives the state what it needs of a
// screen: the credential dialog, closing the window, ending the process.

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <toolkit/broadcast.h>

#include <functional>
#include <memory>
#include <string>

#include "orvik/pages/deeplink/deeplink_state.h"

namespace orvik {

class DeepLinkApp : public Gtk::Box, public DeepLinkAppHost {
 public:
  // closeWindow closes the launcher's window (the window-management
  // facility); it throws when it cannot.
  DeepLinkApp(std::string link, std::function<void()> closeWindow);
  ~DeepLinkApp() override;

  DeepLinkAppState& state() { return *_state; }
  // Starts the launch; call once the window is shown.
  void start();

  // DeepLinkAppHost
  toolkit::Task<std::optional<Credentials>> askCredentials(VmModel vm, std::string username) override;
  void closeLauncherWindow() override;
  void exitProcess(int status) override;
  void closeApplication() override;

  // For tests: what ending the process does.
  void setExitForTesting(std::function<void(int)> exit) { _exit = std::move(exit); }

 private:
  void rebuild();

  std::unique_ptr<DeepLinkAppState> _state;
  std::function<void()> _closeWindow;
  std::function<void(int)> _exit;
  Gtk::Widget* _page = nullptr;
  Gtk::Widget* _scaled = nullptr;
  Gtk::Box* _holder = nullptr;
  toolkit::Subscription _stateSubscription;
  toolkit::Subscription _configSubscription;
  bool _started = false;
  sigc::connection _firstFrame;
};

// The credential dialog above a widget that outlives the launches it serves
// (the shell, not its router, which a change of language rebuilds).
class DialogCredentialHost : public DeepLinkHost {
 public:
  explicit DialogCredentialHost(Gtk::Widget& anchor);
  toolkit::Task<std::optional<Credentials>> askCredentials(VmModel vm, std::string username) override;

 private:
  Gtk::Widget& _anchor;
};

}  // namespace orvik
