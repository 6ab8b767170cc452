/*
 * Checks a router that turns locations into pages: redirects, error pages, pages pushed on top of
 * a route, and navigation requested in the middle of other work. The test routes build a named
 * Page that counts its creation and destruction in static maps, which tells a page that was kept
 * from one that was built again. A page that leaves ends its lifetime at once but is freed later
 * by the main loop, so the tests look at these two moments separately.
 */
#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>
#include <toolkit/change_notifier.h>
#include <toolkit/future.h>
#include <toolkit/router.h>
#include <toolkit/task.h>

#include <map>
#include <memory>

#include "ui_support.h"

using namespace toolkit;

namespace {

// A screen: counts how often it is made and destroyed, and owns a Lifetime.
struct Page : Gtk::Button, Lifetime {
  // Static and keyed by name, because a freed page cannot be asked any more. Several pages may
  // share a name, as when a route is visited twice.
  static inline std::map<std::string, int> made, destroyed;
  std::string name;
  // The base class reads n before the member takes it over by move, since bases are initialised
  // first. The body counts by the member because n has been emptied by then.
  explicit Page(std::string n) : Gtk::Button(n), name(std::move(n)) { ++made[name]; }
  ~Page() override { ++destroyed[name]; }
};

// The builder keeps its own copy of the path, as it is called long after this function returned.
// The page is named after the path, so its name tells which route built it.
Route route(const std::string& path) {
  return {path, [path](const RouteState&) { return Gtk::make_managed<Page>(path); }};
}

// Null when the top widget is not a Page, as with the labels used for errors.
Page* shown(Navigator& n) { return dynamic_cast<Page*>(n.top()); }

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This must come before the maps are cleared, or late destructions would be counted in the new
    // test.
    runLoopFor(5);  // pages of earlier tests are freed first
    Page::made.clear();
    Page::destroyed.clear();
  }
  Gtk::Window window;
};

TEST_F(RouterTest, StartsAtTheInitialLocationAndBuildsEachVisitAfresh) {
  RouterConfig config;
  config.routes = {route("/"), route("/vm_list")};
  auto* router = Gtk::make_managed<Router>(config);
  window.add(*router);
  uitest::showWindow(window, 400, 300);
  ASSERT_EQ(shown(*router)->name, "/");
  EXPECT_EQ(router->get_visible_child(), router->top());

  Page* first = shown(*router);
  LifetimeToken firstAlive = first->token();
  router->go("/vm_list");
  EXPECT_EQ(router->location(), "/vm_list");
  EXPECT_EQ(shown(*router)->name, "/vm_list");
  EXPECT_FALSE(firstAlive.alive()) << "the page that left ends its lifetime at once";
  EXPECT_EQ(Page::destroyed["/"], 0) << "but its memory outlives the current handler";
  runLoopFor(20);
  EXPECT_EQ(Page::destroyed["/"], 1);

  router->go("/");
  EXPECT_EQ(Page::made["/"], 2) << "a route's page is built again when navigated to";
  router->go("/");
  EXPECT_EQ(Page::made["/"], 2) << "going where the router already is changes nothing";
  EXPECT_EQ(router->depth(), 1u);
}

TEST_F(RouterTest, RefreshReevaluatesTheRedirectForTheCurrentLocation) {
  ValueNotifier<bool> signedIn(false);
  ValueNotifier<int> busy(0);  // a second notifier on the same refresh path
  int redirectCalls = 0;
  RouterConfig config;
  config.routes = {route("/"), route("/vm_list")};
  config.refresh = &signedIn;
  // The two rules cannot chase each other: signed out, everything but / goes to /, and signed in,
  // / goes to /vm_list. The target of either one gets no further redirect, so a single step
  // settles it.
  config.redirect = [&](const RouteState& s) -> std::optional<std::string> {
    ++redirectCalls;
    if (signedIn.value() && s.path == "/") return "/vm_list";
    if (!signedIn.value() && s.path != "/") return "/";
    return std::nullopt;
  };
  // Starts at a location that the signed-out state does not allow, so the redirect has to act
  // before the first page is built.
  config.initialLocation = "/vm_list";
  auto* router = Gtk::make_managed<Router>(config);
  window.add(*router);
  uitest::showWindow(window, 400, 300);
  EXPECT_EQ(router->location(), "/") << "signed out: sent to the sign-in screen";
  EXPECT_EQ(Page::made["/vm_list"], 0) << "a redirected location is never built";

  Page* login = shown(*router);
  signedIn.notifyListeners();  // a notification that changes nothing
  EXPECT_EQ(shown(*router), login) << "the shown page keeps its state";
  EXPECT_EQ(Page::made["/"], 1);

  // Only growth is checked, because one change can evaluate the redirect for the old location and
  // again for its target.
  int before = redirectCalls;
  signedIn.setValue(true);
  EXPECT_GT(redirectCalls, before);
  EXPECT_EQ(router->location(), "/vm_list");
  EXPECT_EQ(shown(*router)->name, "/vm_list");

  signedIn.setValue(false);
  EXPECT_EQ(router->location(), "/");
  EXPECT_EQ(Page::made["/"], 2);
}

TEST_F(RouterTest, RedirectsStopAfterFiveInARow) {
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(const std::string&)> next;
    bool shows;
    std::string finalLocation;
  };
  // /r0 -> /r1 -> ... ; the chain is as long as the case says.
  auto chainOf = [](int length) {
    return [length](const std::string& path) -> std::optional<std::string> {
      int n = std::stoi(path.substr(2));
      if (n >= length) return std::nullopt;
      return "/r" + std::to_string(n + 1);
    };
  };
  std::vector<Case> cases = {
      {"five redirects are followed", chainOf(5), true, "/r5"},
      {"a sixth is refused", chainOf(6), false, "/r0"},
      {"an endless chain is refused", chainOf(1000), false, "/r0"},
      {"a ping-pong loop is refused",
       [](const std::string& p) -> std::optional<std::string> { return p == "/r0" ? "/r1" : "/r0"; }, false, "/r0"},
      {"redirecting to itself is no redirect", [](const std::string& p) -> std::optional<std::string> { return p; },
       true, "/r0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    RouterConfig config;
    // Routes up to /r6 exist, so the chain of six would end on a real page. It can fail only
    // because of the limit, not for want of a route.
    for (int i = 0; i <= 6; ++i) config.routes.push_back(route("/r" + std::to_string(i)));
    config.initialLocation = "/r0";
    config.redirect = [&](const RouteState& s) {
      ++calls;
      return c.next(s.path);
    };
    std::optional<RouteError> seen;
    config.errorBuilder = [&](const RouteError& e) {
      seen = e;
      return Gtk::make_managed<Gtk::Label>(e.message);
    };
    Router router(config);
    if (c.shows) {
      EXPECT_FALSE(router.error());
      ASSERT_NE(shown(router), nullptr);
      EXPECT_EQ(shown(router)->name, c.finalLocation);
    } else {
      ASSERT_TRUE(seen);
      EXPECT_EQ(seen->kind, RouteError::Kind::tooManyRedirects);
      EXPECT_NE(seen->message.find("Too many redirects"), std::string::npos) << seen->message;
      // The redirect is evaluated for /r0 to /r5. The sixth call answers /r6, and that step is the
      // one refused.
      EXPECT_EQ(calls, 6) << "five redirects followed, the sixth refused";
      // The location stays the one that was asked for, not the point where the chain was cut.
      EXPECT_EQ(router.location(), c.finalLocation);
      // Looked up with count, since indexing the map would insert an entry for the name.
      EXPECT_EQ(Page::made.count("/r1"), 0u) << "no page of the chain is built";
    }
  }
}

TEST_F(RouterTest, UnknownLocationsShowTheErrorPage) {
  RouterConfig config;
  config.routes = {route("/"), route("/vm_list")};
  std::vector<RouteError> errors;
  config.errorBuilder = [&](const RouteError& e) {
    errors.push_back(e);
    return Gtk::make_managed<Gtk::Label>("error page");
  };
  Router router(config);
  router.go("/nowhere?x=1");
  // The start at / produced no error, so this single entry comes from the call to go. The reported
  // location keeps its query.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, RouteError::Kind::notFound);
  EXPECT_EQ(errors[0].location, "/nowhere?x=1");
  EXPECT_EQ(router.location(), "/nowhere?x=1");
  EXPECT_TRUE(router.error());
  auto* label = dynamic_cast<Gtk::Label*>(router.top());
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->get_text(), "error page");

  // A location that resolves must also clear the error left by the previous one.
  router.go("/vm_list?tab=2");
  EXPECT_FALSE(router.error());
  EXPECT_EQ(shown(router)->name, "/vm_list") << "the query is not part of the matched path";
}

TEST_F(RouterTest, FailingRedirectsAndBuildersEndOnTheErrorPage) {
  struct Case {
    const char* name;
    // Each case switches on one of these failures; the others stay off, so the kind of error has
    // only one possible source.
    bool redirectThrows, builderThrows, builderReturnsNull, errorBuilderThrows;
    RouteError::Kind kind;
  };
  std::vector<Case> cases = {
      {"redirect throws", true, false, false, false, RouteError::Kind::redirectFailed},
      {"builder throws", false, true, false, false, RouteError::Kind::buildFailed},
      {"builder makes nothing", false, false, true, false, RouteError::Kind::buildFailed},
      {"unknown location, error builder throws too", false, false, false, true, RouteError::Kind::notFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterConfig config;
    // An error builder is needed only when there is an error to show, so its case starts at a
    // location without a route. The kind must stay notFound and not change to the builder's own
    // failure.
    config.initialLocation = c.errorBuilderThrows ? "/missing" : "/";
    config.routes = {{"/", [&](const RouteState&) -> Gtk::Widget* {
                        if (c.builderThrows) throw std::runtime_error("no data");
                        if (c.builderReturnsNull) return nullptr;
                        return Gtk::make_managed<Page>("/");
                      }}};
    config.redirect = [&](const RouteState&) -> std::optional<std::string> {
      if (c.redirectThrows) throw std::runtime_error("state unavailable");
      return std::nullopt;
    };
    if (c.errorBuilderThrows) config.errorBuilder = [](const RouteError&) -> Gtk::Widget* { throw std::bad_alloc(); };
    Router router(config);
    ASSERT_TRUE(router.error());
    EXPECT_EQ(router.error()->kind, c.kind);
    ASSERT_NE(router.top(), nullptr) << "some page is always shown";
    if (c.errorBuilderThrows) {
      // With the error builder failing as well, the router falls back to a label of its own that
      // carries the error's message.
      auto* fallback = dynamic_cast<Gtk::Label*>(router.top());
      ASSERT_NE(fallback, nullptr);
      EXPECT_EQ(fallback->get_text(), router.error()->message);
    }
  }
}

TEST_F(RouterTest, NavigationRequestedWhileBuildingRunsAfterwards) {
  RouterConfig config;
  Router* self = nullptr;
  config.routes = {route("/target"), {"/", [&](const RouteState&) {
                                        // The router is still busy building the page for /, so
                                        // this request has to wait until that page is done. It
                                        // runs before the outer go returns, as the checks below
                                        // follow without running the loop.
                                        self->go("/target");  // e.g. a page that forwards at once
                                        return Gtk::make_managed<Page>("/");
                                      }}};
  // The router must not start at /, because that builder uses self, which is null until the
  // constructor has returned.
  config.initialLocation = "/target";
  Router router(config);
  self = &router;
  router.go("/");
  EXPECT_EQ(router.location(), "/target");
  EXPECT_EQ(shown(router)->name, "/target");
  // The forwarding page was replaced and not left underneath.
  EXPECT_EQ(router.depth(), 1u);
}

TEST_F(RouterTest, PushedPagesStackOnTheRouteAndPopBack) {
  RouterConfig config;
  config.routes = {route("/")};
  auto* router = Gtk::make_managed<Router>(config);
  window.add(*router);
  uitest::showWindow(window, 400, 300);
  Page* login = shown(*router);

  auto* settings = Gtk::make_managed<Page>("settings");
  // The settings page closes itself from its own button.
  settings->signal_clicked().connect([settings] { Navigator::of(*settings)->pop(); });
  login->signal_clicked().connect([login] { Navigator::of(*login)->push(Gtk::make_managed<Page>("settings2")); });
  ASSERT_EQ(Navigator::of(*login), router);
  EXPECT_EQ(Router::of(*login), router);

  router->push(settings);
  uitest::settle();
  EXPECT_EQ(router->depth(), 2u);
  EXPECT_EQ(router->get_visible_child(), settings);
  EXPECT_TRUE(login->alive()) << "the page below keeps its state";
  // A covered page is hidden but not destroyed, so its lifetime and its tasks go on.
  EXPECT_FALSE(login->get_mapped());

  uitest::click(*settings);
  EXPECT_EQ(router->depth(), 1u);
  EXPECT_EQ(router->get_visible_child(), login);
  EXPECT_EQ(Page::destroyed["settings"], 1);
  EXPECT_EQ(Page::destroyed["/"], 0);
  EXPECT_FALSE(router->pop()) << "the route's own page is never popped";

  uitest::click(*login);
  EXPECT_EQ(router->depth(), 2u);
  EXPECT_EQ(shown(*router)->name, "settings2");

  // A screen replaces itself with another one.
  router->replace(Gtk::make_managed<Page>("vm list"));
  EXPECT_EQ(router->depth(), 2u);
  EXPECT_EQ(shown(*router)->name, "vm list");
  runLoopFor(20);
  EXPECT_EQ(Page::destroyed["settings2"], 1);

  // A new location drops the whole stack.
  router->go("/nowhere");
  EXPECT_EQ(router->depth(), 1u);
  runLoopFor(20);
  EXPECT_EQ(Page::destroyed["vm list"], 1);
  EXPECT_EQ(Page::destroyed["/"], 1);
}

TEST_F(RouterTest, APageThatLeftFindsNoNavigatorAndItsTasksStop) {
  RouterConfig config;
  config.routes = {route("/"), route("/b")};
  Router router(config);
  Page* page = shown(router);
  Promise<int> answer;
  bool resumed = false;
  // The page is passed as a parameter, and it is the only thing that ties this coroutine to a
  // lifetime. The body has no other use for it.
  [](Page& p, Future<int> f, bool& resumed) -> Task<> {
    co_await std::move(f);
    (void)p;
    resumed = true;
  }(*page, answer.future(), resumed)
                             .detach();
  router.go("/b");
  EXPECT_EQ(Navigator::of(*page), nullptr) << "asked before the page is freed on the next iteration";
  // The promise is still alive and the future gets its value, so nothing but the ended lifetime
  // can keep the coroutine from going on.
  answer.setValue(1);
  runLoopFor(20);
  EXPECT_FALSE(resumed) << "continuations of a page that left are dropped";
}

}  // namespace
