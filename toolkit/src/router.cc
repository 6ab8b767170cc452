/*
 * Keeps a stack of pages in one container and, on top of that, turns location strings into pages.
 * A navigation first resolves redirects, then builds the matching page or an error page, and
 * finally resets the stack to it. Each change of the stack goes through showTop, which switches
 * the visible page, arranges the keyboard focus and emits the page-changed signal; pages that
 * leave are retired after that. Both classes store their own pointer on their GTK object, so that
 * code inside a page can find the nearest one by walking up the parents.
 */
#include "toolkit/router.h"

#include <glibmm/main.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <exception>

#include "retire.h"
#include "toolkit/debug_print.h"
#include "toolkit/focus.h"
#include "toolkit/main_loop.h"

namespace toolkit {
namespace {

const char* kNavigatorKey = "toolkit-navigator";
const char* kRouterKey = "toolkit-router";

// The search starts at the widget itself, so a navigator finds itself. The cast from void* is
// right only if exactly a T* was stored under the key, which is why the two classes use separate
// keys.
template <class T>
T* findUp(const Gtk::Widget& w, const char* key) {
  for (GtkWidget* cur = const_cast<GtkWidget*>(w.gobj()); cur; cur = gtk_widget_get_parent(cur)) {
    if (auto* found = static_cast<T*>(g_object_get_data(G_OBJECT(cur), key))) return found;
  }
  return nullptr;
}

}  // namespace

// ---- Navigator -------------------------------------------------------------

Navigator::Navigator() {
  g_object_set_data(G_OBJECT(gobj()), kNavigatorKey, this);
  set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  set_transition_duration(0);
}

Navigator::~Navigator() {
  // Both callbacks capture this, so they must be gone before the members they use.
  _focusOnMap.disconnect();
  _focusIdle.disconnect();
  if (gobj()) g_object_set_data(G_OBJECT(gobj()), kNavigatorKey, nullptr);
  _pages.clear();
}

void Navigator::push(Gtk::Widget* page) {
  if (!page) {
    debugPrint("Navigator: push without a page ignored");
    return;
  }
  add(*page);
  // GTK only makes a visible widget the stack's visible child, so the page is shown before showTop
  // selects it.
  page->show();
  _pages.push_back(page);
  showTop(true);
}

// The last page stays: with one page or none this returns false and changes nothing. Page-changed
// listeners run when the leaving page is already out of _pages but still in the container.
bool Navigator::pop() {
  if (_pages.size() <= 1) return false;
  Gtk::Widget* leaving = _pages.back();
  _pages.pop_back();
  showTop();
  retire(leaving);
  return true;
}

void Navigator::replace(Gtk::Widget* page) {
  if (!page) {
    debugPrint("Navigator: replace without a page ignored");
    return;
  }
  if (_pages.empty()) {
    push(page);
    return;
  }
  Gtk::Widget* leaving = _pages.back();
  add(*page);
  page->show();
  _pages.back() = page;
  showTop(true);
  retire(leaving);
}

void Navigator::resetTo(Gtk::Widget* page) {
  if (!page) {
    debugPrint("Navigator: resetTo without a page ignored");
    return;
  }
  // The old list is moved out first, so listeners called by showTop already see the new page
  // alone. From [A, B, C] to D, the pages C, B and A are then retired in that order.
  auto leaving = std::move(_pages);
  _pages = {page};
  add(*page);
  page->show();
  showTop(true);
  for (auto it = leaving.rbegin(); it != leaving.rend(); ++it) retire(*it);
}

void Navigator::retire(Gtk::Widget* page) { detail::retireWidget(*page); }

void Navigator::showTop(bool freshPage) {
  // A new page takes the focus from the page it covers or replaces; a page
  // shown again gets back what it had (the stack keeps that), unless the
  // focus has got lost meanwhile.
  bool takeFocus = false;
  // Read before the switch, which can itself move the focus. Focus outside this navigator, in a
  // side bar for instance, leaves takeFocus false and is not taken away.
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel()); window && window->get_is_toplevel()) {
    Gtk::Widget* focus = window->get_focus();
    takeFocus = freshPage && focus && focus->is_ancestor(*this);
  }
  if (!_pages.empty()) set_visible_child(*_pages.back());
  focusTopWhenDrawn(takeFocus);
  _pageChanged.emit();
}

void Navigator::focusTopWhenDrawn(bool takeFocus) {
  // A newer request replaces one still waiting, so quick page changes end in a single focus move.
  _focusOnMap.disconnect();
  _focusIdle.disconnect();
  Gtk::Widget* page = top();
  if (!page) return;
  auto later = [this, takeFocus] {
    // After the page's own first layout: it may choose its default control
    // from what it has loaded by then.
    _focusIdle = Glib::signal_idle().connect([this, takeFocus] {
      // Everything is looked up again here, since the page or the window may have changed while
      // the idle callback waited.
      Gtk::Widget* shown = top();
      auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
      if (!shown || !shown->get_mapped() || !window || !window->get_is_toplevel()) return false;
      Gtk::Widget* focus = window->get_focus();
      // With takeFocus, focus that already landed inside the new page moves on to that page's
      // default control; focus that has gone elsewhere in the meantime stays there.
      if (focusIsLost(*window) || (takeFocus && focus && focus->is_ancestor(*shown))) focusDefault(*shown);
      return false;
    });
  };
  if (page->get_mapped()) {
    later();
  } else {
    _focusOnMap = page->signal_map().connect([this, later] {
      _focusOnMap.disconnect();
      later();
    });
  }
}

Navigator* Navigator::of(const Gtk::Widget& w) { return findUp<Navigator>(w, kNavigatorKey); }

// ---- Router ----------------------------------------------------------------

Router::Router(RouterConfig config) : _config(std::move(config)) {
  g_object_set_data(G_OBJECT(gobj()), kRouterKey, this);
  if (_config.refresh) {
    // Asks the redirect again about the resolved location, not the one first requested. If the
    // outcome is the same, navigate keeps the page and its state.
    _refreshSubscription = _config.refresh->addListener([this] { navigate(_location); });
  }
  navigate(_config.initialLocation);
}

Router::~Router() {
  _refreshSubscription.cancel();
  if (gobj()) g_object_set_data(G_OBJECT(gobj()), kRouterKey, nullptr);
}

Router* Router::of(const Gtk::Widget& w) { return findUp<Router>(w, kRouterKey); }

void Router::go(const std::string& location) { navigate(location); }

// "/item?id=3#top" gives "/item"; routes are compared with this part only, and exactly.
std::string Router::pathOf(const std::string& location) {
  auto end = location.find_first_of("?#");
  return end == std::string::npos ? location : location.substr(0, end);
}

const Route* Router::find(const std::string& path) const {
  for (const auto& r : _config.routes)
    if (r.path == path) return &r;
  return nullptr;
}

RouteState Router::stateOf(const std::string& location) const {
  RouteState s;
  s.location = location;
  s.path = pathOf(location);
  s.matched = find(s.path) != nullptr;
  return s;
}

// Asks the redirect about each new location until it returns nothing or the location it was given.
// With a limit of 2, /a -> /b -> /c is accepted, but a third redirect to /d is an error. Redirect
// errors carry the location first requested, so a later refresh starts from there again.
Router::Resolution Router::resolve(const std::string& location) const {
  std::string current = location;
  std::string chain = location;
  for (int redirects = 0;;) {
    RouteState state = stateOf(current);
    std::optional<std::string> next;
    if (_config.redirect) {
      try {
        next = _config.redirect(state);
      } catch (...) {
        return {location, RouteError{RouteError::Kind::redirectFailed, location,
                                     "Redirect failed at " + current + ": " + errorMessage(std::current_exception())}};
      }
    }
    if (!next || *next == current) {
      // Checked only once the redirect has no more to say, so it can still send an unknown
      // location elsewhere.
      if (!state.matched) return {current, RouteError{RouteError::Kind::notFound, current, "No page for " + current}};
      return {current, std::nullopt};
    }
    chain += " -> " + *next;
    if (++redirects > _config.redirectLimit) {
      return {location, RouteError{RouteError::Kind::tooManyRedirects, location,
                                   "Too many redirects (more than " + std::to_string(_config.redirectLimit) +
                                       " in a row): " + chain}};
    }
    current = *next;
  }
}

void Router::navigate(const std::string& location) {
  // A builder or the redirect may itself navigate, or notify the refresh
  // source; that request runs once the current one is done.
  if (_navigating) {
    // Only the latest request is kept; an earlier one still waiting is overwritten.
    _pending = location;
    return;
  }
  _navigating = true;
  Resolution r = resolve(location);
  // An unchanged outcome keeps the current pages, including those pushed on top. A failed build
  // counts as changed, because resolve reports no error where _error holds one, so going to the
  // same location tries the builder again.
  bool unchanged = depth() > 0 && r.location == _location && r.error.has_value() == _error.has_value() &&
                   (!r.error || r.error->kind == _error->kind);
  if (!unchanged) show(r);
  _navigating = false;
  if (_pending) {
    auto next = std::move(*_pending);
    // Cleared before the call, or the nested navigate would find the same request and run it
    // again.
    _pending.reset();
    navigate(next);
  }
}

void Router::show(const Resolution& r) {
  std::optional<RouteError> error = r.error;
  Gtk::Widget* page = nullptr;
  if (!error) {
    try {
      // find cannot return null here: resolve reports an unmatched path as an error.
      page = find(pathOf(r.location))->builder(stateOf(r.location));
      if (!page) error = RouteError{RouteError::Kind::buildFailed, r.location, "No page was built for " + r.location};
    } catch (...) {
      error = RouteError{RouteError::Kind::buildFailed, r.location,
                         "Building the page for " + r.location + " failed: " + errorMessage(std::current_exception())};
    }
  }
  if (error) {
    debugPrint("Router: " + error->message);
    page = buildError(*error);
  }
  // Set before resetTo, so page-changed listeners read the new location. The builder above still
  // ran with the old one.
  _location = r.location;
  _error = error;
  resetTo(page);
}

// Does not return null, which resetTo would ignore, leaving the old page under the new location.
// An error builder that throws or returns null falls back to a plain label.
Gtk::Widget* Router::buildError(const RouteError& error) const {
  if (_config.errorBuilder) {
    try {
      if (auto* page = _config.errorBuilder(error)) return page;
    } catch (...) {
      debugPrint("Router: the error page failed: " + errorMessage(std::current_exception()));
    }
  }
  auto* label = Gtk::make_managed<Gtk::Label>(error.message);
  label->set_line_wrap(true);
  return label;
}

}  // namespace toolkit
