#pragma once
// The desktop list screen, "/vm_list": the signed-in user's desktops as
// cards, a page at a time, with the user menu (and on a thin client the
// local power menu) above them. It draws its VmListPageState and forwards
// taps and keys to it; it is the state's host for dialogs and navigation.

#include <cairomm/surface.h>
#include <gdkmm/pixbuf.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/menu.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stack.h>
#include <toolkit/change_notifier.h>
#include <toolkit/lifetime.h>
#include <toolkit/scale.h>

#include <map>
#include <memory>
#include <tuple>
#include <string>
#include <vector>

#include "orvik/components/page_background.h"
#include "orvik/pages/vm_list/vm_list_state.h"

namespace orvik {

class LoadingWidget;
class ListIcon;
class PagerDots;

class VmListPage : public Gtk::Overlay, public VmListHost, public toolkit::Lifetime {
 public:
  // auth: the sign-in state; found in the tree above when none is given.
  explicit VmListPage(std::shared_ptr<AuthProvider> auth = nullptr);
  ~VmListPage() override;

  VmListPageState& state() { return *_state; }

  // VmListHost
  std::shared_ptr<orvik_i18n::AppLocalizations> l10n() override;
  toolkit::Future<void> showSuccess(const std::string& message) override;
  toolkit::Future<void> showError(const std::string& message, const std::optional<std::string>& title) override;
  toolkit::Future<bool> confirm(const std::string& message, const std::string& title) override;
  toolkit::Future<std::optional<Credentials>> askCredentials(const VmModel& vm, const std::string& username) override;
  void showLoginPage() override;
  void openChangePassword() override;

  // The menus of a card, the user menu and the local power menu, open at
  // the moment (nullptr when none is), for tests.
  Gtk::Menu* openMenu() const { return _openMenu; }

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;
  void on_hierarchy_changed(Gtk::Widget* previous) override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  void build();
  void rebuild();
  void rebuildGrid();
  void rebuildPager();
  // One slot of the grid: a card whose contents follow the desktop it
  // shows, or an empty space of its size.
  struct Card {
    Gtk::Stack* slot = nullptr;
    Gtk::Box* root = nullptr;
    Gtk::Box* empty = nullptr;
    Gtk::Button* star = nullptr;
    ListIcon* starIcon = nullptr;
    Gtk::Button* tap = nullptr;
    Gtk::Image* image = nullptr;
    Glib::RefPtr<Gdk::Pixbuf> shownOs;
    Gtk::Label* name = nullptr;
    Gtk::Label* pool = nullptr;
    Gtk::Button* kind = nullptr;
    Gtk::Label* kindLabel = nullptr;
    Gtk::Stack* powerSlot = nullptr;
    Gtk::Button* power = nullptr;
    Gtk::Label* powerLabel = nullptr;
    Gtk::Stack* snapshotSlot = nullptr;
    Gtk::Button* snapshot = nullptr;
    std::optional<VmModel> vm;
  };
  std::unique_ptr<Card> buildCard(size_t index);
  void fillCard(Card& card, const VmModel& vm);
  void popup(Gtk::Menu* menu, Gtk::Widget& anchor);
  void showPowerMenu(const VmModel& vm, Gtk::Widget& anchor);
  void showConnectionTypeMenu(const VmModel& vm, Gtk::Widget& anchor);
  void showUserMenu();
  void showLocalPowerMenu();
  void openSnapshots(const VmModel& vm);

  std::shared_ptr<AuthProvider> _auth;
  std::shared_ptr<toolkit::Scale> _scale;
  std::unique_ptr<toolkit::ScaledStyleSheet> _style;
  std::shared_ptr<orvik_i18n::AppLocalizations> _l10n;
  std::unique_ptr<VmListPageState> _state;
  toolkit::Subscription _stateSub;
  toolkit::Subscription _scaleSub;

  Gtk::Box* _column = nullptr;
  Gtk::Box* _topBar = nullptr;
  Gtk::Button* _localPowerButton = nullptr;
  Gtk::Button* _userButton = nullptr;
  Gtk::Label* _userLabel = nullptr;
  Gtk::Button* _refreshButton = nullptr;
  Gtk::Label* _refreshLabel = nullptr;
  Gtk::Stack* _gridArea = nullptr;
  Gtk::Box* _grid = nullptr;
  Gtk::Label* _noVm = nullptr;
  Gtk::ScrolledWindow* _pagerScroller = nullptr;
  PagerDots* _pager = nullptr;
  std::vector<std::unique_ptr<Card>> _cards;
  LoadingWidget* _loading = nullptr;
  Gtk::Menu* _openMenu = nullptr;
  std::string _focusBeforeBusy;
  std::vector<std::unique_ptr<Gtk::Menu>> _menus;

  // What the grid and the pager were last drawn from.
  std::string _gridKey;

  std::map<std::tuple<const void*, int, bool>, Glib::RefPtr<Gdk::Pixbuf>> _osIcons;
  PageBackground _background;
};

}  // namespace orvik
