// The client view's root: a root that is replaced, or whose view goes away,
// is taken off screen like a page that leaves its navigator.
#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <X11/keysym.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>
#include <toolkit/client_view.h>
#include <toolkit/focus.h>
#include <toolkit/router.h>
#include <toolkit/lifetime.h>
#include <toolkit/main_loop.h>
#include <toolkit/task.h>
#include <toolkit/timer.h>

#include "ui_support.h"

using namespace toolkit;

namespace {

// The test cannot read the widget once it is freed, so the root reports through pointers to
// variables of the test: one is set by the destructor, the other counts how often the delayed task
// got as far as touching the child.
struct Root : Gtk::Box, Lifetime {
  bool* destroyed;
  int* touched;
  Gtk::Label* child;
  explicit Root(bool* d, int* t) : destroyed(d), touched(t) {
    child = Gtk::make_managed<Gtk::Label>("child");
    pack_start(*child);
  }
  ~Root() override { *destroyed = true; }
  // Touches a managed child after a while, as a screen's continuation does.
  Task<> later() {
    // In both tests that start this task the root is retired well within the 30 ms, so the
    // coroutine is still suspended here when the lifetime ends. If it were resumed, the next line
    // would use a label that has been freed.
    co_await delay(30);
    child->set_text("touched");
    ++*touched;
  }
};

// The library path leads to no file, so startClient has no client to run and the test can set a
// root of its own.
std::shared_ptr<EngineProject> project() {
  auto p = EngineProject::create();
  p->setApplicationLibraryPath("/nonexistent/libclient_app.so");
  return p;
}

TEST(ClientView, ANewRootRetiresThePreviousOne) {
  Gtk::Window window;
  auto* view = Gtk::make_managed<ClientView>(project());
  window.add(*view);
  view->startClient();
  bool destroyed = false;
  int touched = 0;
  auto* first = Gtk::make_managed<Root>(&destroyed, &touched);
  view->setRoot(*first);
  uitest::showWindow(window, 400, 300);
  first->later().detach();
  // The token is taken while the root is still there, because after setRoot the pointer first may
  // no longer be used, while the token can still be asked.
  auto token = first->token();
  view->setRoot(*Gtk::make_managed<Gtk::Label>("second"));
  EXPECT_FALSE(token.alive()) << "the old root's lifetime ends at once";
  EXPECT_TRUE(runLoopUntil([&] { return destroyed; }, 1000)) << "and the old root is freed";
  // 60 ms is past the 30 ms delay, so a task that had survived the root would have raised the
  // count by now.
  runLoopFor(60);
  EXPECT_EQ(touched, 0);
}

TEST(ClientView, DeletingTheViewTakesItsRootAlong) {
  bool destroyed = false;
  int touched = 0;
  // The view has no parent here and is not managed, so the test deletes it itself; the managed
  // root has to go with it.
  auto* view = new ClientView(project());
  view->startClient();
  auto* root = Gtk::make_managed<Root>(&destroyed, &touched);
  view->setRoot(*root);
  root->later().detach();
  delete view;
  EXPECT_TRUE(runLoopUntil([&] { return destroyed; }, 1000));
  runLoopFor(60);
  EXPECT_EQ(touched, 0);
}

// A sign-in page: two fields and a button, the second field its default.
struct FormPage : Gtk::Box {
  Gtk::Entry name, password;
  Gtk::Button ok{"ok"};
  FormPage() : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
    name.set_text("someone");
    pack_start(name, false, false);
    pack_start(password, false, false);
    pack_start(ok, false, false);
    setDefaultFocus(password);
    show_all_children();
  }
};

TEST(ClientView, TheShownScreenTakesTheFocusAndTabMovesThroughItBothWays) {
  Gtk::Window window;
  auto* view = Gtk::make_managed<ClientView>(project());
  window.add(*view);
  view->startClient();
  // As the runner does, before the client has built anything.
  uitest::showWindow(window, 400, 300);
  view->grab_focus();
  EXPECT_TRUE(focusIsLost(window)) << "the view only keeps the place";
  auto* nav = Gtk::make_managed<Navigator>();
  view->setRoot(*nav);
  auto* page = Gtk::make_managed<FormPage>();
  nav->push(page);
  // The focus arrives while the main loop runs, so it is polled. The Tab sequences below start
  // from this field, hence the assertion that stops the test.
  ASSERT_TRUE(runLoopUntil([&] { return window.get_focus() == &page->password; }, 2000))
      << "the page's default control has the focus when it appears";

  std::vector<Gtk::Widget*> forward, backward;
  // From password, three steps make one full circle: ok, then round the end to name, then password
  // again.
  for (int i = 0; i < 3; ++i) {
    uitest::pressKey(window, XK_Tab);
    forward.push_back(window.get_focus());
  }
  EXPECT_EQ(forward, (std::vector<Gtk::Widget*>{&page->ok, &page->name, &page->password}))
      << "Tab goes round the page's controls, never to the view itself";
  // The same circle the other way, name, ok, password. It ends on the password field, which the
  // typing below relies on.
  for (int i = 0; i < 3; ++i) {
    uitest::pressKey(window, XK_Tab, /*shift=*/true);
    backward.push_back(window.get_focus());
  }
  EXPECT_EQ(backward, (std::vector<Gtk::Widget*>{&page->name, &page->ok, &page->password}));
  uitest::type(window, "pw");
  EXPECT_EQ(page->password.get_text(), "pw") << "typed keys reach the focused field";

  // A page that replaces the focused one takes the focus it leaves.
  auto* second = Gtk::make_managed<FormPage>();
  // The focus sits in a field of the page that is leaving, so the new page must claim it without
  // any call from the test.
  nav->replace(second);
  ASSERT_TRUE(runLoopUntil([&] { return window.get_focus() == &second->password; }, 2000));
}

}  // namespace
