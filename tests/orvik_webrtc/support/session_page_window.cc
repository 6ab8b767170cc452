/*
 * Shows the session page in a real window and gives tests ways to find, click, read and photograph
 * its widgets. The constructor fixes the text direction, prepares the root overlay, adds the page
 * and waits for layout; later calls look widgets up by name under that root each time. Clicks and
 * screenshots go through the shared input display, which must already be running.
 */
#include "support/session_page_window.h"

#include <gtkmm/label.h>
#include <orvik_i18n/l10n/app_localizations.h>
#include <toolkit/inherited.h>
#include <toolkit/main_loop.h>
#include <toolkit/modal.h>

#include <filesystem>

#include "screen_grab.h"
#include "widget_tree.h"
#include "xtest_input.h"

namespace streamtest {
namespace {

// Called from the initialiser of rtl, which is declared before window and root, so the default
// direction is set before those widgets are built. Only "ar" gives right to left.
bool takeDirection(const std::string& language) {
  const bool rtl = language == "ar";
  Gtk::Widget::set_default_direction(rtl ? Gtk::TEXT_DIR_RTL : Gtk::TEXT_DIR_LTR);
  return rtl;
}

}  // namespace

SessionPageWindow::SessionPageWindow(const std::string& language, orvik_webrtc::ReruvozovidRemotePageParams params,
                                     int width, int height, std::string shotPrefix)
    : language(language), width(width), height(height), shotPrefix(std::move(shotPrefix)), rtl(takeDirection(language)) {
  window.set_decorated(false);
  // The modal layer and the catalog are put on root before the page is created and added beneath
  // it.
  toolkit::ModalHost::install(root);
  toolkit::provideInherited(root, orvik_i18n::lookupAppLocalizations(orvik_i18n::Locale{language, "", ""}));
  page = Gtk::make_managed<orvik_webrtc::ReruvozovidRemotePage>(std::move(params));
  root.add(*page);
  window.add(root);
  EXPECT_TRUE(testsupport::showLaidOut(window, width, height, 10000));
}

SessionPageWindow::~SessionPageWindow() {
  // Takes the content out and lets the loop run before the members are destroyed, so that work
  // already queued can finish.
  window.remove();
  toolkit::runLoopFor(300);
  // The default is process-wide and would otherwise carry over into the next test's window.
  Gtk::Widget::set_default_direction(Gtk::TEXT_DIR_LTR);
}

Gtk::Widget* SessionPageWindow::widget(const std::string& name) { return testsupport::find(root, name); }

bool SessionPageWindow::visible(const std::string& name) {
  auto* w = widget(name);
  return w && testsupport::onScreen(*w);
}

std::string SessionPageWindow::text(const std::string& name) {
  return testsupport::named<Gtk::Label>(root, name).get_text();
}

void SessionPageWindow::click(const std::string& name) {
  // The widget must exist, as the lookup result is dereferenced unchecked.
  testsupport::click(*widget(name));
  testsupport::settle(40);
}

std::pair<int, int> SessionPageWindow::at(const std::string& name) {
  int x = -1, y = -1;
  if (auto* w = widget(name)) w->translate_coordinates(root, 0, 0, x, y);
  return {x, y};
}

std::string SessionPageWindow::focused() {
  auto* f = window.get_focus();
  return f ? std::string(f->get_name()) : "";
}

std::string SessionPageWindow::screenshot(const std::string& name) {
  testsupport::settle(200);
  std::string dir = std::string(ORVIK_BUILD_DIR) + "/screenshots";
  std::filesystem::create_directories(dir);
  std::string path = dir + "/" + shotPrefix + "-" + name + ".png";
  // Grabs the display at the window's size. A failed grab marks the test as failed but does not
  // stop it, and the path is returned either way.
  if (!testsupport::screenshot(testsupport::inputDisplay(), path, width, height))
    ADD_FAILURE() << "screenshot failed: " << path;
  return path;
}

bool SessionPageWindow::waitLive(int ms) {
  // visible() is false for a missing widget as well as a hidden one, so an overlay that was
  // removed also counts as gone.
  return toolkit::runLoopUntil(
      [&] { return state()._isFullyReady && state().videoRenderer().videoWidth() > 0 && !visible("preparing-overlay"); },
      ms);
}

}  // namespace streamtest
