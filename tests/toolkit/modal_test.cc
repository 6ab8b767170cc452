/*
 * Checks dialogs laid over a GTK screen: input is kept from the screen below, focus moves in and
 * comes back, dialogs stack, and they end when their opener or their host goes. Screen gives most
 * tests a window whose overlay carries a ModalHost. showDialog takes an anchor widget and a
 * builder that receives a DialogHandle, and the future it returns ends with the value given to
 * close, or with none when the dialog is dismissed. collect writes that result into an Outcome
 * from a coroutine, so tests run the main loop before they read it.
 */
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/textview.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>
#include <toolkit/client_view.h>
#include <toolkit/focus.h>
#include <toolkit/modal.h>
#include <toolkit/router.h>
#include <toolkit/task.h>

#include <optional>
#include <string>

#include "ui_support.h"

using namespace toolkit;

namespace {

// A window whose content is an overlay with a screen: a button that counts
// clicks and a text field.
struct Screen {
  // The window is a plain member while the widgets below are managed by their containers, so
  // leaving the scope of a Screen takes down window, overlay and host together. One test does this
  // with a dialog still open.
  Gtk::Window window;
  Gtk::Overlay* overlay = Gtk::make_managed<Gtk::Overlay>();
  Gtk::Box* page = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  Gtk::Button* button = Gtk::make_managed<Gtk::Button>("below");
  Gtk::Entry* entry = Gtk::make_managed<Gtk::Entry>();
  int clicks = 0;

  Screen() {
    // With the expanding pack below, the button fills most of the 600 by 400 window. A point near
    // its corner therefore lies outside a dialog and hits the barrier, which the clicks at 10, 10
    // depend on.
    button->set_size_request(-1, 200);
    button->signal_clicked().connect([this] { ++clicks; });
    page->pack_start(*button, true, true);
    page->pack_start(*entry, false, false);
    overlay->add(*page);
    window.add(*overlay);
    ModalHost::install(*overlay);
    uitest::showWindow(window, 600, 400);
  }
  // The host is looked up from the page each time, so Screen keeps no shared pointer that could
  // hold the host beyond its overlay.
  std::shared_ptr<ModalHost> host() { return ModalHost::of(*page); }
};

// Content of a dialog: a text field and a button that closes it with the text.
struct Form : Gtk::Box {
  Gtk::Entry entry;
  Gtk::Button ok{"ok"};
  Form() : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
    set_size_request(200, 100);
    pack_start(entry);
    pack_start(ok);
    show_all_children();
  }
};

// A dismissed dialog finishes with an empty optional, so value alone cannot tell a dialog that is
// still open from one that ended without an answer; done makes the difference.
template <class T>
struct Outcome {
  bool done = false;
  std::optional<T> value;
};

// The coroutine lambda captures nothing and takes all it needs as parameters, because parameters
// are kept in the coroutine's frame while captures would vanish with the temporary lambda at its
// first suspension. The outcome is held by reference and written when the dialog ends.
template <class T>
void collect(Future<std::optional<T>> f, Outcome<T>& out) {
  [](Future<std::optional<T>> f, Outcome<T>& out) -> Task<> {
    // The value is stored before done is raised, so a test that polls done finds the value in
    // place.
    out.value = co_await std::move(f);
    out.done = true;
  }(std::move(f), out)
                                                     .detach();
}

TEST(Modal, BarrierTakesClicksAndKeysFromTheScreenBelow) {
  Screen s;
  // Without a dialog the screen takes input.
  uitest::click(*s.button);
  ASSERT_EQ(s.clicks, 1);
  // The entry has the focus when the dialog opens; the end of this test expects to find it there
  // again.
  s.entry->grab_focus();
  uitest::type(s.window, "a");
  ASSERT_EQ(s.entry->get_text(), "a");

  Form* form = nullptr;
  DialogHandle<std::string> handle;
  Outcome<std::string> out;
  collect(showDialog<std::string>(*s.page,
                                  [&](DialogHandle<std::string> h) {
                                    // A copy of the handle leaves the builder so that the test can
                                    // still ask isOpen after the dialog and its content are gone.
                                    handle = h;
                                    form = Gtk::make_managed<Form>();
                                    // The handler runs long after the builder has returned, so it
                                    // captures the handle and the form pointer by value. The form
                                    // lives at least as long as its own button.
                                    form->ok.signal_clicked().connect(
                                        [h, form] { h.close(std::string(form->entry.get_text())); });
                                    return form;
                                  }),
          out);
  uitest::settle();
  ASSERT_EQ(s.host()->dialogCount(), 1u);
  EXPECT_EQ(s.window.get_focus(), &form->entry) << "focus goes into the dialog";

  // The button below is partly outside the dialog: a click there is eaten
  // and does not close the dialog.
  uitest::clickAt(*s.button, 10, 10);
  EXPECT_EQ(s.clicks, 1);
  EXPECT_EQ(s.host()->dialogCount(), 1u) << "the barrier is not dismissed by a tap";

  uitest::type(s.window, "b");
  EXPECT_EQ(form->entry.get_text(), "b");
  EXPECT_EQ(s.entry->get_text(), "a");

  // Focus forced below by code: keys still do not reach the screen, and the
  // focus comes back into the dialog.
  s.entry->grab_focus();
  uitest::type(s.window, "c");
  EXPECT_EQ(s.entry->get_text(), "a");
  EXPECT_EQ(s.window.get_focus(), &form->entry);

  // Tab moves around inside the dialog only.
  for (int i = 0; i < 5; ++i) {
    uitest::pressKey(s.window, XK_Tab);
    auto* focus = s.window.get_focus();
    ASSERT_TRUE(focus == &form->entry || focus == &form->ok) << "focus left the dialog on Tab " << i;
  }

  // The loop only proves that one of the two controls has the focus. If it is the entry, one more
  // Tab reaches ok.
  if (s.window.get_focus() != &form->ok) uitest::pressKey(s.window, XK_Tab);
  uitest::pressKey(s.window, XK_space);  // presses the focused ok button
  ASSERT_TRUE(runLoopUntil([&] { return out.done; }, 1000));
  // Still b, not bc: the key typed while the focus was forced below reached neither the screen nor
  // the dialog's field.
  EXPECT_EQ(out.value, "b");
  EXPECT_EQ(s.host()->dialogCount(), 0u);
  EXPECT_FALSE(handle.isOpen());

  // The screen gets its focus back and is usable again.
  EXPECT_EQ(s.window.get_focus(), s.entry);
  uitest::type(s.window, "d");
  // The a is from before the dialog and the d is appended to it, so the returning focus did not
  // select the text; a selection would have been overwritten, leaving only d.
  EXPECT_EQ(s.entry->get_text(), "ad");
  uitest::clickAt(*s.button, 10, 10);
  // The first click of the test and this one make two; the click on the barrier in between was
  // never counted.
  EXPECT_EQ(s.clicks, 2);
}

TEST(Modal, DialogsStackAndEachAnswersItsOwnValue) {
  Screen s;
  DialogHandle<int> first, second;
  Gtk::Button* openSecond = nullptr;
  Outcome<int> firstOut, secondOut;
  collect(showDialog<int>(*s.page,
                          [&](DialogHandle<int> h) {
                            first = h;
                            openSecond = Gtk::make_managed<Gtk::Button>("more");
                            // Much larger than the 100 by 50 button of the second dialog, so that
                            // the point 5, 5 of this one stays uncovered by the upper dialog and
                            // is reached only through its barrier.
                            openSecond->set_size_request(300, 200);
                            // The captures by reference reach variables of the test body, which
                            // outlive the dialogs used here. Each click that gets through opens
                            // one more dialog.
                            openSecond->signal_clicked().connect([&] {
                              // A dialog opens another one from its own button.
                              collect(showDialog<int>(*openSecond,
                                                      [&](DialogHandle<int> h2) {
                                                        second = h2;
                                                        auto* b = Gtk::make_managed<Gtk::Button>("inner");
                                                        b->set_size_request(100, 50);
                                                        return b;
                                                      }),
                                      secondOut);
                            });
                            return openSecond;
                          }),
          firstOut);
  uitest::settle();
  uitest::click(*openSecond);
  ASSERT_EQ(s.host()->dialogCount(), 2u);
  // topDialog gives the widget the builder returned, so it can be compared with the content
  // directly, as is done with openSecond further down.
  auto* inner = s.host()->topDialog();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(s.window.get_focus(), inner) << "the top dialog holds the focus";

  // The lower dialog is below the barrier of the upper one.
  uitest::clickAt(*openSecond, 5, 5);
  EXPECT_EQ(s.host()->dialogCount(), 2u);

  second.close(2);  // closing from code
  ASSERT_TRUE(runLoopUntil([&] { return secondOut.done; }, 1000));
  EXPECT_EQ(secondOut.value, 2);
  EXPECT_FALSE(firstOut.done);
  EXPECT_EQ(s.host()->topDialog(), openSecond);
  EXPECT_EQ(s.window.get_focus(), openSecond) << "focus returns to where it was in the dialog below";

  second.close(3);  // a second close is ignored
  first.close(1);
  ASSERT_TRUE(runLoopUntil([&] { return firstOut.done; }, 1000));
  EXPECT_EQ(firstOut.value, 1);
  // Checked again after the loop has run: the late close with 3 must not overwrite the 2 already
  // delivered.
  EXPECT_EQ(secondOut.value, 2);
  EXPECT_EQ(s.host()->dialogCount(), 0u);
}

TEST(Modal, TappingTheBarrierDismissesOnlyWhenAllowed) {
  for (bool dismissible : {true, false}) {
    SCOPED_TRACE(dismissible ? "dismissible" : "not dismissible");
    Screen s;
    Gtk::Label* content = nullptr;
    Outcome<bool> out;
    DialogHandle<bool> handle;
    collect(showDialog<bool>(
                *s.page,
                [&](DialogHandle<bool> h) {
                  handle = h;
                  content = Gtk::make_managed<Gtk::Label>("message");
                  content->set_size_request(200, 100);
                  return content;
                },
                DialogOptions{dismissible}),
            out);
    uitest::settle();
    // A plain label does not handle clicks, so the press travels on to the widgets around it. It
    // must still not be taken for a tap on the barrier.
    uitest::click(*content);  // on the dialog itself
    EXPECT_EQ(s.host()->dialogCount(), 1u) << "a tap on the dialog never dismisses it";
    uitest::clickAt(*s.button, 10, 10);  // on the dimmed area
    EXPECT_EQ(s.clicks, 0);
    // A fixed run of the loop suits both cases: it delivers the result of a dismissal, and it
    // gives a wrong dismissal time to show.
    runLoopFor(20);
    if (dismissible) {
      EXPECT_TRUE(out.done);
      EXPECT_EQ(out.value, std::nullopt) << "dismissed without a value";
    } else {
      EXPECT_FALSE(out.done);
      EXPECT_EQ(s.host()->dialogCount(), 1u);
      // The option only governs taps on the barrier; the handle can dismiss the dialog in either
      // case, again without a value.
      handle.dismiss();
      ASSERT_TRUE(runLoopUntil([&] { return out.done; }, 1000));
      EXPECT_EQ(out.value, std::nullopt);
    }
  }
}

// A screen that asks something and goes on afterwards.
struct AskingScreen : Gtk::Label, Lifetime {
  // Static, because the screen has been replaced and may be freed by the time the test reads the
  // flag.
  static inline bool resumedAfterDialog = false;
  Task<> ask() {
    auto v = co_await showDialog<int>(*this, [](DialogHandle<int>) {
      auto* b = Gtk::make_managed<Gtk::Button>("first");
      // The second dialog waits until the button is mapped. Inside the builder the button has no
      // parent yet, so no host could be found from it as an anchor.
      b->signal_map().connect([b] {
        // A dialog stacked on the first, anchored inside it.
        (void)showDialog<void>(*b, [](DialogHandle<>) { return Gtk::make_managed<Gtk::Label>("second"); });
      });
      return b;
    });
    (void)v;
    resumedAfterDialog = true;  // would touch a screen that is gone
  }
};

TEST(Modal, ADialogClosesWhenTheScreenThatOpenedItGoesAway) {
  Gtk::Window window;
  auto* overlay = Gtk::make_managed<Gtk::Overlay>();
  auto* nav = Gtk::make_managed<Navigator>();
  overlay->add(*nav);
  window.add(*overlay);
  auto host = ModalHost::install(*overlay);
  auto* login = Gtk::make_managed<AskingScreen>();
  nav->push(login);
  uitest::showWindow(window, 500, 400);
  Outcome<int> direct;
  // This dialog is awaited by the coroutine in collect, which is not tied to the screen's
  // lifetime. It is therefore resumed with an empty value when the screen leaves, while ask, a
  // member of the screen, must not be.
  collect(showDialog<int>(*login, [](DialogHandle<int>) { return Gtk::make_managed<Gtk::Label>("direct"); }), direct);
  login->ask().detach();
  uitest::settle();
  // The direct dialog, the first one from ask, and the second one that the first opened when it
  // was mapped.
  ASSERT_EQ(host->dialogCount(), 3u);

  nav->replace(Gtk::make_managed<Gtk::Label>("vm list"));
  // No loop runs between replace and this check, so the dialogs have to close inside replace
  // itself. Only the awaiting coroutine is given time afterwards.
  EXPECT_EQ(host->dialogCount(), 0u) << "every dialog of the screen closed as it left";
  ASSERT_TRUE(runLoopUntil([&] { return direct.done; }, 1000));
  EXPECT_EQ(direct.value, std::nullopt);
  runLoopFor(30);
  EXPECT_FALSE(AskingScreen::resumedAfterDialog) << "the screen's own coroutine is dropped, not resumed";
}

TEST(Modal, HostGoingAwayAndBadBuildersDoNotStrandTheCaller) {
  // Declared outside the block below because the pending result arrives only after the Screen is
  // gone.
  Outcome<int> pending, empty;
  {
    Screen s;
    // The return type is spelled out since a lambda that returns only nullptr would not have a
    // widget pointer as its type. The caller still gets an answer, an empty one.
    collect(showDialog<int>(*s.page, [](DialogHandle<int>) -> Gtk::Widget* { return nullptr; }), empty);
    EXPECT_EQ(s.host()->dialogCount(), 0u) << "a builder that makes nothing opens nothing";
    // An exception from the builder comes straight out of showDialog and not through the future,
    // and it must leave no half-opened dialog behind in the count.
    EXPECT_THROW(showDialog<int>(*s.page, [](DialogHandle<int>) -> Gtk::Widget* { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(s.host()->dialogCount(), 0u);
    collect(showDialog<int>(*s.page, [](DialogHandle<int>) { return Gtk::make_managed<Gtk::Label>("up"); }), pending);
    uitest::settle();
  }  // window, overlay and host destroyed with a dialog open
  // Both results must arrive with no host left: one dialog never opened, the other was cut off by
  // the end of its window.
  ASSERT_TRUE(runLoopUntil([&] { return pending.done && empty.done; }, 1000));
  EXPECT_EQ(pending.value, std::nullopt);
  EXPECT_EQ(empty.value, std::nullopt);

  // A label without any parent has no host above it, which is reported at once by an exception and
  // not by an empty result.
  Gtk::Label loose("not in any window");
  EXPECT_THROW(showDialog<int>(loose, [](DialogHandle<int>) { return Gtk::make_managed<Gtk::Label>("x"); }),
               std::logic_error);
}

TEST(Modal, TheClientViewGetsAModalLayerOfItsOwn) {
  Gtk::Window window;
  auto project = EngineProject::create();
  project->setApplicationLibraryPath("/nonexistent/libclient_app.so");
  auto* view = Gtk::make_managed<ClientView>(project);
  window.add(*view);
  view->startClient();  // no client library here: it only leaves a placeholder root
  auto* root = Gtk::make_managed<Gtk::Button>("root");
  view->setRoot(*root);
  uitest::showWindow(window, 500, 400);
  int clicks = 0;
  root->signal_clicked().connect([&] { ++clicks; });
  bool closed = false;
  // Anchor and flag are parameters for the same reason as in collect: the lambda object is gone
  // while the coroutine still waits for the dialog.
  [](Gtk::Widget& anchor, bool& closed) -> Task<> {
    co_await showDialog<void>(anchor, [](DialogHandle<> h) {
      auto* b = Gtk::make_managed<Gtk::Button>("OK");
      b->signal_clicked().connect([h] { h.close(); });
      return b;
    });
    closed = true;
  }(*root, closed)
                                          .detach();
  uitest::settle();
  // The test installs no host itself, so one found from the root must have come with the view.
  auto host = ModalHost::of(*root);
  ASSERT_TRUE(host);
  uitest::clickAt(*root, 5, 5);
  EXPECT_EQ(clicks, 0);
  // The builder returned the OK button itself, so a click on the top dialog presses it and closes
  // the dialog.
  uitest::click(*host->topDialog());
  ASSERT_TRUE(runLoopUntil([&] { return closed; }, 1000));
  // The same point that was blocked before now reaches the root, which shows that the barrier went
  // away with the dialog.
  uitest::clickAt(*root, 5, 5);
  EXPECT_EQ(clicks, 1);
}


// A dialog as the screens build them: a close control in its header, a
// field, and a button that closes it with the field's text.
struct HeaderForm : Gtk::Box {
  Gtk::Button close{"x"};
  Gtk::Entry entry;
  Gtk::Button ok{"ok"};
  explicit HeaderForm(DialogHandle<std::string> h) : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
    set_size_request(220, 120);
    pack_start(close, false, false);
    pack_start(entry, false, false);
    pack_start(ok, false, false);
    close.signal_clicked().connect([h] { h.close("closed"); });
    ok.signal_clicked().connect([this, h] { h.close(std::string(entry.get_text())); });
    show_all_children();
  }
};

TEST(Modal, EscapeDoesWhatTheCloseControlDoesAndNothingWhereThereIsNone) {
  struct Case {
    const char* what;
    bool cancelControl;
    bool dismissible;
    bool closes;
    std::optional<std::string> value;
  };
  // In the first case the dialog is not dismissible, so only the marked control can close it, and
  // the value closed proves that its click handler ran. The other two cases contain the same
  // button but do not mark it: Escape then dismisses without a value where that is allowed, and
  // otherwise leaves the dialog open.
  for (const Case& c : {Case{"close control", true, false, true, "closed"},
                        Case{"no close control, dismissible", false, true, true, std::nullopt},
                        Case{"no close control, a decision", false, false, false, std::nullopt}}) {
    SCOPED_TRACE(c.what);
    Screen s;
    HeaderForm* form = nullptr;
    Outcome<std::string> out;
    collect(showDialog<std::string>(
                *s.page,
                [&](DialogHandle<std::string> h) {
                  form = Gtk::make_managed<HeaderForm>(h);
                  if (c.cancelControl) setCancelControl(form->close);
                  return form;
                },
                DialogOptions{c.dismissible}),
            out);
    uitest::settle();
    uitest::pressKey(s.window, XK_Escape);
    // The third case expects nothing to happen, which cannot be polled for, so all cases get the
    // same fixed time.
    runLoopFor(20);
    EXPECT_EQ(out.done, c.closes);
    if (c.closes) EXPECT_EQ(out.value, c.value);
    EXPECT_EQ(s.host()->dialogCount(), c.closes ? 0u : 1u);
    EXPECT_EQ(s.clicks, 0);
  }
}

TEST(Modal, EscapeClosesOnlyTheTopDialog) {
  Screen s;
  HeaderForm* lower = nullptr;
  Outcome<std::string> lowerOut, upperOut;
  collect(showDialog<std::string>(*s.page,
                                  [&](DialogHandle<std::string> h) {
                                    lower = Gtk::make_managed<HeaderForm>(h);
                                    setCancelControl(lower->close);
                                    return lower;
                                  }),
          lowerOut);
  uitest::settle();
  // Anchored on a button inside the lower dialog, so the new dialog is stacked on it.
  collect(showDialog<std::string>(
              lower->ok,
              [&](DialogHandle<std::string>) {
                auto* b = Gtk::make_managed<Gtk::Button>("message");
                b->set_size_request(100, 40);
                return b;
              },
              DialogOptions{true}),
          upperOut);
  uitest::settle();
  ASSERT_EQ(s.host()->dialogCount(), 2u);
  uitest::pressKey(s.window, XK_Escape);
  ASSERT_TRUE(runLoopUntil([&] { return upperOut.done; }, 1000));
  EXPECT_FALSE(lowerOut.done);
  EXPECT_EQ(s.window.get_focus(), &lower->entry) << "the dialog below has its focus back";
  uitest::pressKey(s.window, XK_Escape);
  ASSERT_TRUE(runLoopUntil([&] { return lowerOut.done; }, 1000));
  // The lower dialog's own close handler supplies this value, so the second Escape went to its
  // marked control.
  EXPECT_EQ(lowerOut.value, "closed");
}

TEST(Modal, ADialogOpensWithTheFocusOnItsDefaultControlNeverOnItsCloseControl) {
  for (bool markOk : {false, true}) {
    SCOPED_TRACE(markOk ? "ok marked as default" : "nothing marked");
    Screen s;
    HeaderForm* form = nullptr;
    Outcome<std::string> out;
    collect(showDialog<std::string>(*s.page,
                                    [&](DialogHandle<std::string> h) {
                                      form = Gtk::make_managed<HeaderForm>(h);
                                      form->entry.set_text("kept");
                                      setCancelControl(form->close);
                                      if (markOk) setDefaultFocus(form->ok);
                                      return form;
                                    }),
            out);
    uitest::settle();
    // The cast gives both branches a common type, since a button pointer and an entry pointer do
    // not convert to each other.
    EXPECT_EQ(s.window.get_focus(), markOk ? static_cast<Gtk::Widget*>(&form->ok) : &form->entry);
    if (!markOk) {
      // The field's text is not selected: typing adds to it.
      uitest::type(s.window, "s");
      EXPECT_EQ(form->entry.get_text(), "kepts");
      // The focus is on the entry and ok is packed right after it, so one Tab gets there and both
      // cases press Return on the same button.
      uitest::pressKey(s.window, XK_Tab);
    }
    uitest::pressKey(s.window, XK_Return);  // the focused ok button
    ASSERT_TRUE(runLoopUntil([&] { return out.done; }, 1000));
    // Nothing is typed when ok is marked, so the text stays kept; otherwise the added s makes it
    // kepts.
    EXPECT_EQ(out.value, markOk ? "kept" : "kepts");
  }
}

// A widget with a GDK window of its own receives events whose coordinates are relative to that
// window, so a position inside the dialog can look like one elsewhere. Three such widgets are
// clicked in turn in the same open dialog.
TEST(Modal, ClicksOnWidgetsWithWindowsOfTheirOwnInsideADialogAreNotTapsOutside) {
  Screen s;
  Outcome<bool> out;
  Gtk::EventBox* windowed = nullptr;
  Gtk::TextView* text = nullptr;
  Gtk::Entry* entry = nullptr;
  collect(showDialog<bool>(
              *s.page,
              [&](DialogHandle<bool>) {
                auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
                windowed = Gtk::make_managed<Gtk::EventBox>();
                // A visible window gives the event box its own GDK window, the situation this test
                // needs.
                windowed->set_visible_window(true);
                windowed->set_size_request(200, 40);
                windowed->add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK);
                // Lets the press through, as many windowed widgets do.
                windowed->signal_button_press_event().connect([](GdkEventButton*) { return false; }, false);
                box->pack_start(*windowed, false, false);
                auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
                scroller->set_size_request(200, 60);
                text = Gtk::make_managed<Gtk::TextView>();
                text->get_buffer()->set_text("a text that scrolls\nline two\nline three\nline four\nline five");
                text->set_editable(false);
                scroller->add(*text);
                box->pack_start(*scroller, false, false);
                entry = Gtk::make_managed<Gtk::Entry>();
                box->pack_start(*entry, false, false);
                box->show_all();
                return box;
              },
              DialogOptions{true}),
          out);
  uitest::settle();
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{windowed, text, entry}) {
    uitest::click(*w);
    runLoopFor(20);
    EXPECT_FALSE(out.done) << "a click on " << G_OBJECT_TYPE_NAME(w->gobj()) << " closed the dialog";
  }
  // Shows that the barrier does dismiss this dialog, so the three checks above did not pass merely
  // because taps have no effect.
  uitest::clickAt(*s.button, 10, 10);
  EXPECT_TRUE(runLoopUntil([&] { return out.done; }, 1000)) << "a tap outside still closes it";
}

}  // namespace
