#pragma once
// Page navigation without transition animations.
//
// Navigator is a stack of pages in a Gtk::Stack: the top one is shown, the
// ones below keep their state. Router is a Navigator whose bottom page comes
// from a location ("/vm_list"): a builder per path, a redirect consulted for
// every location it is asked to show, and a refresh source whose every
// notification consults the redirect again for the current location.
//
// Pages are managed widgets (Gtk::make_managed). A page that leaves the
// stack leaves the screen at once and ends its Lifetime at once (when it
// derives from Lifetime), so its continuations see it as gone; it is freed
// on the next loop iteration, which lets a page navigate away from inside
// its own signal handlers.
//
// A page finds its navigator with Navigator::of / Router::of from its signal
// handlers; in its constructor it is not in the widget tree yet.
//
// A page that is shown while the keyboard focus is nowhere a user can see
// (at start, or after the focused page left) gets the focus on its default
// control (toolkit/focus.h), or on its first one.

#include <gtkmm/stack.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/broadcast.h"
#include "toolkit/change_notifier.h"

namespace toolkit {

class Navigator : public Gtk::Stack {
 public:
  Navigator();
  ~Navigator() override;

  // Shows page on top; the page below stays, hidden, with its state.
  void push(Gtk::Widget* page);
  // Takes the top page away and shows the one below. The bottom page is
  // never popped: answers false then.
  bool pop();
  // Puts page in place of the top page (the bottom page too, when it is
  // the only one).
  void replace(Gtk::Widget* page);
  // Drops every page and shows page alone.
  void resetTo(Gtk::Widget* page);

  bool canPop() const { return _pages.size() > 1; }
  size_t depth() const { return _pages.size(); }
  Gtk::Widget* top() const { return _pages.empty() ? nullptr : _pages.back(); }
  const std::vector<Gtk::Widget*>& pages() const { return _pages; }

  // Emitted after the shown page changed.
  sigc::signal<void()>& signalPageChanged() { return _pageChanged; }

  // The nearest navigator at or above w, or nullptr (also for a page that
  // has already left its navigator).
  static Navigator* of(const Gtk::Widget& w);

 private:
  void retire(Gtk::Widget* page);
  void showTop(bool freshPage = false);
  void focusTopWhenDrawn(bool takeFocus);

  std::vector<Gtk::Widget*> _pages;
  sigc::signal<void()> _pageChanged;
  sigc::connection _focusOnMap, _focusIdle;
};

// What a builder, the redirect and the error page are told about a location.
struct RouteState {
  std::string location;  // as asked for, e.g. "/vm_list?tab=2"
  std::string path;      // the part that routes match: "/vm_list"
  bool matched = false;  // a route exists for path
};

struct RouteError {
  enum class Kind { notFound, tooManyRedirects, redirectFailed, buildFailed };
  Kind kind = Kind::notFound;
  std::string location;  // the location the error page stands for
  std::string message;   // for people: what went wrong
};

struct Route {
  std::string path;
  // Returns a new managed page for the location; called every time the
  // route is navigated to.
  std::function<Gtk::Widget*(const RouteState&)> builder;
};

struct RouterConfig {
  std::vector<Route> routes;
  // Given the matched location, a different location to go to, or none.
  std::function<std::optional<std::string>(const RouteState&)> redirect;
  // Every notification consults the redirect again for the current location.
  ChangeNotifier* refresh = nullptr;
  std::string initialLocation = "/";
  // Page for a location that cannot be shown; a plain message when unset.
  std::function<Gtk::Widget*(const RouteError&)> errorBuilder;
  // Redirects followed in a row before the error page is shown instead.
  int redirectLimit = 5;
};

class Router : public Navigator {
 public:
  // Shows the initial location at once.
  explicit Router(RouterConfig config);
  ~Router() override;

  // Shows location (after redirects) with a freshly built page in place of
  // every page of the stack. When it resolves to the location already
  // shown, nothing changes.
  void go(const std::string& location);

  // The location shown by the bottom page (after redirects).
  const std::string& location() const { return _location; }
  // Set while the error page is shown.
  const std::optional<RouteError>& error() const { return _error; }

  static Router* of(const Gtk::Widget& w);

  // Splits a location into the path that routes match.
  static std::string pathOf(const std::string& location);

 private:
  struct Resolution {
    std::string location;
    std::optional<RouteError> error;
  };
  Resolution resolve(const std::string& location) const;
  void navigate(const std::string& location);
  void show(const Resolution& r);
  Gtk::Widget* buildError(const RouteError& error) const;
  const Route* find(const std::string& path) const;
  RouteState stateOf(const std::string& location) const;

  RouterConfig _config;
  std::string _location;
  std::optional<RouteError> _error;
  Subscription _refreshSubscription;
  // Navigation requested while a page was being built or a redirect ran.
  bool _navigating = false;
  std::optional<std::string> _pending;
};

}  // namespace toolkit
