// The file transfer panel on a private X server over the real file manager
// service, whose signalling link goes to the devserver's desk: both sides
// browsed, a 5-MB upload and download through the panel's buttons with
// their progress, speed and time left on screen, a cancelled download, and
// hostile remote names drawn as text.

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>
#include <orvik_i18n/l10n/app_localizations.h>
#include <sys/stat.h>
#include <toolkit/inherited.h>
#include <toolkit/main_loop.h>
#include <toolkit/toast.h>

#include <cstdlib>
#include <filesystem>

#include "orvik_webrtc/widgets/file_manager_panel.h"
#include "screen_grab.h"
#include "support/desk_session.h"
#include "support/stream_test_support.h"
#include "widget_tree.h"
#include "xtest_input.h"

using namespace orvik_webrtc;
using namespace streamtest;

namespace {

using FilePanel = DevserverTest;

struct PanelWindow {
  explicit PanelWindow(std::shared_ptr<FileManagerService> files, const std::string& language = "en",
                       int width = 1280, int height = 720)
      : width(width), height(height) {
    Gtk::Widget::set_default_direction(language == "ar" ? Gtk::TEXT_DIR_RTL : Gtk::TEXT_DIR_LTR);
    window.set_decorated(false);
    toolkit::ToastHost::install(root);
    toolkit::provideInherited(root, orvik_i18n::lookupAppLocalizations(orvik_i18n::Locale{language, "", ""}));
    root.add(*Gtk::make_managed<Gtk::Label>("desktop"));
    view = Gtk::make_managed<FilePanelView>(std::move(files), [this] { ++closes; });
    root.add_overlay(*view);
    window.add(root);
    EXPECT_TRUE(testsupport::showLaidOut(window, width, height, 10000));
    // The window takes its final size once laid out; clicks wait for it.
    const int boxWidth = std::min(1300, width * 90 / 100);
    EXPECT_TRUE(toolkit::runLoopUntil(
        [&] { return find("file-panel-box") && find("file-panel-box")->get_allocated_width() == boxWidth; }, 5000));
    testsupport::settle(100);
  }
  ~PanelWindow() {
    window.remove();
    toolkit::runLoopFor(100);
    Gtk::Widget::set_default_direction(Gtk::TEXT_DIR_LTR);
  }
  Gtk::Widget* find(const std::string& name) { return testsupport::find(root, name); }
  bool visible(const std::string& name) {
    auto* w = find(name);
    return w && testsupport::onScreen(*w);
  }
  std::string text(const std::string& name) { return testsupport::named<Gtk::Label>(root, name).get_text(); }
  // The row of that name in a pane, or "".
  std::string row(const std::string& pane, const std::string& name) {
    for (int i = 0;; ++i) {
      const std::string base = "file-" + pane + "-row-" + std::to_string(i);
      auto* label = dynamic_cast<Gtk::Label*>(find(base + "-name"));
      if (!label) return "";
      if (label->get_text() == name) return base;
    }
  }
  void click(const std::string& name) {
    testsupport::click(*find(name));
    testsupport::settle(40);
  }
  void screenshot(const std::string& name) {
    testsupport::settle(200);
    std::string dir = std::string(ORVIK_BUILD_DIR) + "/screenshots";
    std::filesystem::create_directories(dir);
    testsupport::screenshot(testsupport::inputDisplay(), dir + "/file-panel-" + name + ".png", width, height);
  }
  int width, height;
  int closes = 0;
  Gtk::Window window;
  Gtk::Overlay root;
  FilePanelView* view = nullptr;
};

TEST_F(FilePanel, BrowsesBothSidesAndMovesFilesBothWaysWithProgress) {
  const std::string desk = deskRoot();
  mkdir((desk + "/docs").c_str(), 0755);
  const std::string big = patternBytes(5 << 20, 7);
  writeBytes(desk + "/down.bin", big);
  writeBytes(desk + "/<big>hostile<big> &amp; name.txt", "x");
  writeBytes(desk + "/cancel-me.bin", patternBytes(2 << 20, 9));
  TempDir home;
  setenv("HOME", home.path.c_str(), 1);
  writeBytes(home / "up.bin", patternBytes(5 << 20, 3));
  writeBytes(home / "slow.bin", patternBytes(24 << 20, 5));
  mkdir((home / "sub").c_str(), 0755);

  DeskSession session;
  ASSERT_EQ(session.connect(), "");
  auto files = std::make_shared<FileManagerService>();
  files->attachTo(session.service);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return files->localCurrentPath() == home.path; }, 5000));
  PanelWindow w(files);

  // The remote pane opens at the desk's default folder.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !w.row("remote", "down.bin").empty(); }, 10000));
  const std::string hostile = w.row("remote", "<big>hostile<big> &amp; name.txt");
  ASSERT_NE(hostile, "") << "the name is drawn as it is, never as markup";
  EXPECT_FALSE(testsupport::named<Gtk::Label>(w.root, hostile + "-name").get_use_markup());
  EXPECT_EQ(testsupport::named<Gtk::Label>(w.root, hostile + "-name").get_ellipsize(), Pango::ELLIPSIZE_MIDDLE);
  EXPECT_EQ(w.text("file-local-path"), home.path);
  ASSERT_NE(w.row("local", "up.bin"), "");
  EXPECT_EQ(w.text(w.row("local", "up.bin") + "-size"), "5.0 MB");
  EXPECT_FALSE(w.visible("file-transfers")) << "no transfers, no transfer area";

  // Into a remote folder and back up.
  w.click(w.row("remote", "docs"));
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("file-remote-empty"); }, 10000));
  EXPECT_EQ(w.text("file-remote-path"), "docs");
  w.click("file-remote-up");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !w.row("remote", "down.bin").empty(); }, 10000));

  // Upload through the row's button: progress, speed and time left while it runs.
  bool sawSpeed = false, sawRemaining = false;
  w.click(w.row("local", "up.bin") + "-action");
  Gtk::Widget* localList = w.find("file-local-list");
  ASSERT_TRUE(toolkit::runLoopUntil(
      [&] {
        if (w.visible("file-transfer-0-speed")) {
          sawSpeed = true;
          sawRemaining = sawRemaining || w.text("file-transfer-0-speed").find("Remaining ") != std::string::npos;
        }
        return readBytes(desk + "/up.bin") == readBytes(home / "up.bin");
      },
      60000));
  EXPECT_EQ(w.find("file-local-list"), localList) << "the panes are not rebuilt while only a transfer moves";
  EXPECT_TRUE(sawSpeed);
  EXPECT_TRUE(sawRemaining);
  w.screenshot("en-after-upload");

  // Download through the row's button into the local folder.
  w.click(w.row("remote", "down.bin") + "-action");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return readBytes(home / "down.bin") == big; }, 60000));

  // A download cancelled while it runs ends red, with a remove button, and leaves nothing.
  files->clearCompletedTransfers();
  testsupport::settle(40);
  const std::string cancelRow = w.row("remote", "cancel-me.bin");
  w.click(cancelRow + "-check");
  EXPECT_EQ(w.text("file-remote-selected"), "Selected 1 item(s)");
  EXPECT_FALSE(w.visible(cancelRow + "-action")) << "a selected row has no button of its own";
  // The desk stops sending after 8 chunks, so the download is still running when cancelled.
  deskScript("download", "stall", 8);
  w.click("file-remote-action");
  std::string entry;
  ASSERT_TRUE(toolkit::runLoopUntil(
      [&] {
        for (int i = 0; i < 4; ++i) {
          const std::string base = "file-transfer-" + std::to_string(i);
          if (w.visible(base + "-cancel") && w.text(base + "-name") == "cancel-me.bin") entry = base;
        }
        return !entry.empty();
      },
      20000))
      << [&] {
           std::string out;
           for (const auto& t : files->activeTransfers())
             out += t.fileName + " " + name(t.status) + " " + t.error.value_or("") + "; ";
           return out;
         }();
  w.screenshot("en-transferring");
  w.click(entry + "-cancel");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible(entry + "-remove"); }, 10000));
  EXPECT_TRUE(testsupport::find(w.root, entry + "-bar")->get_style_context()->has_class("orvik-file-red"));
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !w.visible("file-remote-selected"); }, 10000))
      << "the batch went on and emptied the selection";
  for (const auto& name : listNames(home.path)) EXPECT_EQ(name.find("cancel-me"), std::string::npos) << name;

  // Cancel clicked as a hand clicks, the button held while the upload's
  // figures change: the row is written anew, not built anew, and the click
  // is not lost between two of its buttons.
  files->clearCompletedTransfers();
  testsupport::settle(40);
  w.click(w.row("local", "slow.bin") + "-action");
  ASSERT_TRUE(toolkit::runLoopUntil(
      [&] { return w.visible("file-transfer-0-cancel") && w.visible("file-transfer-0-speed"); }, 20000));
  Gtk::Widget* cancel = w.find("file-transfer-0-cancel");
  testsupport::movePointerTo(*cancel);
  testsupport::settle(30);
  const std::string before = w.text("file-transfer-0-bytes");
  testsupport::setButton(1, true);
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return w.text("file-transfer-0-bytes") != before; }, 5000))
      << "the upload moved while the button was held";
  EXPECT_EQ(w.find("file-transfer-0-cancel"), cancel);
  testsupport::setButton(1, false);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("file-transfer-0-remove"); }, 10000));
  EXPECT_TRUE(testsupport::find(w.root, "file-transfer-0-bar")->get_style_context()->has_class("orvik-file-red"));

  // Escape closes.
  testsupport::pressKey(w.window, GDK_KEY_Escape, false, false, {80, 60});
  EXPECT_EQ(w.closes, 1);
}

// Without a signalling link: the remote pane shows the service's error with
// Retry; laid out right to left in Arabic, at both screen sizes.
TEST(FilePanelAlone, TheRemoteErrorWithRetryAndBothLanguagesAndSizes) {
  struct Case {
    std::string language;
    int width, height, boxWidth, boxHeight;
  };
  for (const Case& c : {Case{"zh", 1024, 768, 921, 614}, Case{"ar", 1920, 1080, 1300, 750},
                        Case{"en", 1920, 1080, 1300, 750}}) {
    SCOPED_TRACE(c.language);
    TempDir home;
    setenv("HOME", home.path.c_str(), 1);
    writeBytes(home / "a-rather-long-file-name-that-will-not-fit-in-the-pane-at-all-report.pdf", "x");
    auto files = std::make_shared<FileManagerService>();
    ASSERT_TRUE(toolkit::runLoopUntil([&] { return files->localCurrentPath() == home.path; }, 5000));
    PanelWindow w(files, c.language, c.width, c.height);
    ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("file-remote-error"); }, 5000));
    EXPECT_TRUE(w.visible("file-remote-retry"));
    EXPECT_EQ(w.text("file-remote-path"), "~");
    EXPECT_FALSE(w.find("file-remote-up")->get_sensitive()) << "no parent of the default directory";
    testsupport::settle(100);
    auto box = w.find("file-panel-box")->get_allocation();
    EXPECT_EQ(box.get_width(), c.boxWidth);
    EXPECT_EQ(box.get_height(), c.boxHeight);
    int localX = 0, remoteX = 0, y = 0;
    w.find("file-local")->translate_coordinates(w.root, 0, 0, localX, y);
    w.find("file-remote")->translate_coordinates(w.root, 0, 0, remoteX, y);
    if (c.language == "ar")
      EXPECT_GT(localX, remoteX) << "the local pane on the right";
    else
      EXPECT_LT(localX, remoteX);
    const int localWidth = w.find("file-local")->get_allocated_width();
    const int remoteWidth = w.find("file-remote")->get_allocated_width();
    EXPECT_LE(std::abs(localWidth - remoteWidth), 2) << "a long local name does not widen its pane";
    w.screenshot(c.language + "-" + std::to_string(c.width));
    files->dispose();
  }
}

}  // namespace
