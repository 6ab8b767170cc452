// The client view's root: a root that is replaced, or whose view goes away,
// is taken off screen like a page that leaves its navigator.
#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>
#include <toolkit/client_view.h>
#include <toolkit/lifetime.h>
#include <toolkit/main_loop.h>
#include <toolkit/task.h>
#include <toolkit/timer.h>

#include "ui_support.h"

using namespace toolkit;

namespace {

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
    co_await delay(30);
    child->set_text("touched");
    ++*touched;
  }
};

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
  auto token = first->token();
  view->setRoot(*Gtk::make_managed<Gtk::Label>("second"));
  EXPECT_FALSE(token.alive()) << "the old root's lifetime ends at once";
  EXPECT_TRUE(runLoopUntil([&] { return destroyed; }, 1000)) << "and the old root is freed";
  runLoopFor(60);
  EXPECT_EQ(touched, 0);
}

TEST(ClientView, DeletingTheViewTakesItsRootAlong) {
  bool destroyed = false;
  int touched = 0;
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

}  // namespace
