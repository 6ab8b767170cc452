// The file panel inside the whole session screen on a private X server
// against the devserver: opened over the live picture, it lists the desk's
// folder through the session's own file manager, stays while readiness is
// lost, and its close button clears the screen's switch.

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>
#include <orvik_i18n/l10n/app_localizations.h>
#include <toolkit/inherited.h>
#include <toolkit/main_loop.h>
#include <toolkit/modal.h>
#include <toolkit/provider.h>
#include <webrtc/webrtc_plugin.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "loopback_resolver.h"
#include "orvik_webrtc/pages/reruvozovid_remote_page.h"
#include "orvik_webrtc/services/file_manager_service.h"
#include "orvik_webrtc/services/streaming_platform.h"
#include "screen_grab.h"
#include "support/desk_session.h"
#include "support/devserver_session.h"
#include "support/session_page_window.h"
#include "support/stream_test_support.h"
#include "widget_tree.h"
#include "xtest_input.h"

using namespace orvik_webrtc;
using namespace streamtest;

namespace {

constexpr int kWidth = 1280, kHeight = 720;

struct PageWindow : SessionPageWindow {
  explicit PageWindow(const std::string& language, int width = kWidth, int height = kHeight)
      : SessionPageWindow(language, devserverParams(), width, height, "panels") {}
};

TEST_F(DevserverTest, TheFilePanelOverTheLiveSessionListsTheDeskAndClosesItself) {
  writeBytes(deskRoot() + "/from-desk.txt", "hello");
  PageWindow w("en");
  ASSERT_TRUE(w.waitLive());
  EXPECT_FALSE(w.visible("file-panel"));
  w.state()._showFileManager = true;
  static_cast<SessionHost&>(w.page->content()).rebuild();
  ASSERT_TRUE(toolkit::runLoopUntil(
      [&] {
        auto* label = dynamic_cast<Gtk::Label*>(testsupport::find(w.root, "file-remote-row-0-name"));
        return w.visible("file-panel") && label && label->get_text() == "from-desk.txt";
      },
      10000));
  w.screenshot("file-panel-live");

  w.click("file-close");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !w.visible("file-panel"); }, 3000));
  EXPECT_FALSE(w.state()._showFileManager);

  // Open again, then readiness lost: the panel keeps its place.
  w.state()._showFileManager = true;
  static_cast<SessionHost&>(w.page->content()).rebuild();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("file-panel"); }, 3000));
  devserver().ctl("POST", "/control/streaming/sessions/current/data-channel/close");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !w.state()._isFullyReady; }, 5000));
  testsupport::settle(200);
  EXPECT_TRUE(w.visible("file-panel"));

  // The session's file service speaks the page's language.
  auto files = toolkit::Provider::maybeOf<FileManagerService>(w.page->content());
  ASSERT_TRUE(files);
  auto missing = files->loadLocalDirectory(deskRoot() + "/no-such-folder");
  ASSERT_TRUE(finish(missing));
  EXPECT_EQ(files->localError(), "Failed to load the directory: Exception: The directory does not exist");
}

}  // namespace

int main(int argc, char** argv) { return runDevserverStreamingInputTests(argc, argv); }
