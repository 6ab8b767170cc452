// The USB device panel on a private X server: over the real SPICE binding
// and our SPICE test server (status once a second), and over a scripted
// binding for device lists, since this machine has no USB device to
// redirect.

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>
#include <orvik_i18n/l10n/app_localizations.h>
#include <toolkit/future.h>
#include <toolkit/inherited.h>
#include <toolkit/main_loop.h>

#include <filesystem>

#include "orvik_webrtc/widgets/usb_manager_panel.h"
#include "screen_grab.h"
#include "spice_server_harness.h"
#include "widget_tree.h"
#include "xtest_input.h"

using namespace orvik_webrtc;
using spice_usbredir::SpiceUsbredir;

namespace {

// Answers at once from a status the test sets; records device calls.
struct ScriptedBinding : UsbPanelBinding {
  // Left unset, this makes a read return no status, which gives the empty panel used by the layout
  // and language tests.
  std::optional<SpiceUsbredirStatus> next;
  std::vector<std::string> calls;
  toolkit::Broadcast<SpiceUsbredirStatus> stream;
  toolkit::Task<std::optional<SpiceUsbredirStatus>> getStatus() override { co_return next; }
  toolkit::Broadcast<SpiceUsbredirStatus>& statusStream() override { return stream; }
  // Connecting is refused and disconnecting succeeds, so one binding gives a test both outcomes.
  // The call is logged before the result is returned.
  toolkit::Task<bool> connectDevice(std::string id) override {
    calls.push_back("connect " + id);
    co_return false;
  }
  toolkit::Task<bool> disconnectDevice(std::string id) override {
    calls.push_back("disconnect " + id);
    co_return true;
  }
};

// Shows the panel over a plain label in an overlay, with the texts of one language. The
// constructor returns after waiting for the box to reach its final width, so a test can click
// straight away.
struct PanelWindow {
  PanelWindow(std::shared_ptr<UsbPanelBinding> binding, const std::string& language, int width = 1024,
              int height = 768)
      : width(width), height(height) {
    window.set_decorated(false);
    // The default direction belongs to the whole process, not to this window. It is set before the
    // panel's widgets are made, and the destructor puts it back so that an Arabic test does not
    // turn the next one round.
    Gtk::Widget::set_default_direction(language == "ar" ? Gtk::TEXT_DIR_RTL : Gtk::TEXT_DIR_LTR);
    toolkit::provideInherited(root, orvik_i18n::lookupAppLocalizations(orvik_i18n::Locale{language, "", ""}));
    auto* background = Gtk::make_managed<Gtk::Label>("desktop");
    root.add(*background);
    view = Gtk::make_managed<UsbPanelView>(std::move(binding), [this] { ++closes; });
    root.add_overlay(*view);
    window.add(root);
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(testsupport::showLaidOut(window, width, height, 10000));
    // The box takes its final size once laid out; clicks wait for it.
    const int boxWidth = std::min(700, width * 70 / 100);
    // The width is 70 % of the window, at most 700. A window of 1024 gives 716 and so 700; the cap
    // decides from a width of 1000 upwards.
    EXPECT_TRUE(toolkit::runLoopUntil(
        [&] { return testsupport::find(root, "usb-panel-box")->get_allocated_width() == boxWidth; }, 5000));
    testsupport::settle(100);
  }
  // The content is taken out of the window first, then the loop gets time for work still pending
  // before the members are destroyed.
  ~PanelWindow() {
    window.remove();
    toolkit::runLoopFor(100);
    Gtk::Widget::set_default_direction(Gtk::TEXT_DIR_LTR);
  }
  // A widget that is not in the tree counts as not visible, just like one that is there but not on
  // screen. Tests can therefore ask for parts the panel may not have built.
  bool visible(const std::string& name) {
    auto* w = testsupport::find(root, name);
    return w && testsupport::onScreen(*w);
  }
  std::string text(const std::string& name) { return testsupport::named<Gtk::Label>(root, name).get_text(); }
  bool waitText(const std::string& name, const std::string& want, int ms = 5000) {
    // Visibility is tested first, so the label is not read before it exists.
    return toolkit::runLoopUntil([&] { return visible(name) && text(name) == want; }, ms);
  }
  // The named widget must exist, as the pointer is dereferenced directly. Where it may be absent,
  // ask visible() first.
  Gtk::Widget& widget(const std::string& name) { return *testsupport::find(root, name); }
  void screenshot(const std::string& name) {
    testsupport::settle(200);
    std::string dir = std::string(ORVIK_BUILD_DIR) + "/screenshots";
    std::filesystem::create_directories(dir);
    std::string path = dir + "/usb-panel-" + name + ".png";
    if (!testsupport::screenshot(testsupport::inputDisplay(), path, width, height))
      ADD_FAILURE() << "screenshot failed: " << path;
  }
  int width, height;
  // Counts the panel's requests to close. The window does not act on them, so one test can try
  // several ways of closing on the same panel.
  int closes = 0;
  Gtk::Window window;
  Gtk::Overlay root;
  UsbPanelView* view = nullptr;
};

UsbDeviceInfo device(std::string id, int vid, int pid, std::string description, bool connected) {
  return UsbDeviceInfo{std::move(id), vid, pid, std::move(description), connected};
}

// Runs in two stages on the process-wide instance: first with no connection, then against a
// server. Each panel has its own block, so the first is gone before the server starts and the
// second before the listeners are checked.
TEST(UsbPanel, OverTheRealBindingItFollowsTheStatusStreamOfASpiceServer) {
  auto& usb = SpiceUsbredir::instance();
  {
    // No connection yet: nothing to read.
    PanelWindow w(usbPanelBinding(usb), "en");
    ASSERT_TRUE(w.waitText("usb-error-text", "Unable to get USB status"));
    EXPECT_EQ(w.text("usb-channel-state"), "USB channel Not Connected");
    EXPECT_EQ(w.text("usb-count"), "Connected: 0 / 0");
    EXPECT_FALSE(w.visible("usb-channels-full"));
    EXPECT_EQ(w.text("usb-empty"), "No USB devices detected");
    EXPECT_TRUE(w.visible("usb-empty-refresh"));
    EXPECT_EQ(w.text("usb-title"), "USB Redirect");
    EXPECT_EQ(w.widget("usb-refresh").get_tooltip_text(), "Refresh Device List");
    // The error box's close removes it and nothing else.
    testsupport::click(w.widget("usb-error-close"));
    ASSERT_TRUE(toolkit::runLoopUntil([&] { return !w.visible("usb-error"); }, 3000));
    EXPECT_TRUE(w.visible("usb-empty"));
  }

  // The 2 given to the server comes back as the second number in "Connected: 0 / 2".
  spicetest::SpiceTestServer server(2);
  ASSERT_TRUE(spicetest::await(usb.spiceUsbredirInit(server.connectionText())));
  {
    PanelWindow w(usbPanelBinding(usb), "en");
    ASSERT_TRUE(w.waitText("usb-channel-state", "USB channel Connected", 10000));
    EXPECT_EQ(w.text("usb-count"), "Connected: 0 / 2");
    EXPECT_FALSE(w.visible("usb-channels-full"));
    // Which devices are found depends on the machine, so an empty list is noted and not required.
    if (w.visible("usb-empty")) {
      std::printf("this machine has no USB device: redirect and release are not run here\n");
    }
    EXPECT_FALSE(w.visible("usb-error"));
    // The stream keeps it current: a status a second while it is open.
    int events = 0;
    // This second listener counts events beside the panel's own. It ends with the block, so the
    // check for listeners afterwards speaks for the panel. Waiting for two events shows that the
    // stream repeats and does not stop after a first status.
    auto watch = usb.statusStream().listen([&](const SpiceUsbredirStatus&) { ++events; });
    ASSERT_TRUE(toolkit::runLoopUntil([&] { return events >= 2; }, 5000));
    EXPECT_EQ(w.text("usb-channel-state"), "USB channel Connected");
    w.screenshot("en-connected");
  }
  // Closed: the panel listens no more.
  EXPECT_FALSE(usb.statusStream().hasListeners());
  // The instance is shared by the process, so it is reset at the end of the test.
  usb.reset();
}

TEST(UsbPanel, DrawsTheDeviceListWithItsButtonsAndRunsThem) {
  auto binding = std::make_shared<ScriptedBinding>();
  SpiceUsbredirStatus s;
  s.spiceConnected = true;
  s.usbMaxChannels = 2;
  s.usbAvailableChannels = 0;
  s.usbConnectedDevices = 1;
  s.devices = {device("1-2", 255, 10, "<b>Flash</b> &amp; Disk", false), device("1-3", 0x046d, 0xc31c, "Keyboard K120", true)};
  // The answer has to be in place before the window is built, because the panel reads its status
  // when it opens.
  binding->next = s;
  PanelWindow w(binding, "en");
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("usb-device-1"); }, 5000));
  EXPECT_TRUE(w.visible("usb-channels-full"));
  EXPECT_EQ(w.text("usb-channels-full-text"), "Channels full, please disconnect other devices first");
  EXPECT_EQ(w.text("usb-count"), "Connected: 1 / 2");
  // A device's name is its own text, never markup.
  EXPECT_EQ(w.text("usb-device-0-name"), "<b>Flash</b> &amp; Disk");
  EXPECT_EQ(w.text("usb-device-0-vidpid"), "00FF:000A");
  EXPECT_EQ(w.text("usb-device-1-vidpid"), "046D:C31C");
  EXPECT_EQ(w.text("usb-device-1-vm"), "Connected to VM");
  EXPECT_FALSE(w.visible("usb-device-0-vm"));
  // The first device is free but has no channel to go to; the second is already redirected. Both
  // Connect buttons are off for different reasons, and being full does not stop the second from
  // being released.
  EXPECT_FALSE(w.widget("usb-device-0-connect").get_sensitive()) << "channels full";
  EXPECT_FALSE(w.widget("usb-device-1-connect").get_sensitive());
  EXPECT_FALSE(w.widget("usb-device-0-disconnect").get_sensitive());
  EXPECT_TRUE(w.widget("usb-device-1-disconnect").get_sensitive());
  w.screenshot("en-full");

  // A channel comes free on the stream: Connect only for the device not redirected.
  s.usbAvailableChannels = 1;
  // The stored answer changes along with the stream, because a device call is followed by a fresh
  // read. With the old answer, the refused connect below would bring the full state back.
  binding->next = s;
  binding->stream.emit(s);
  testsupport::settle(60);
  EXPECT_FALSE(w.visible("usb-channels-full"));
  EXPECT_TRUE(w.widget("usb-device-0-connect").get_sensitive());
  EXPECT_FALSE(w.widget("usb-device-1-connect").get_sensitive());

  // The library refuses: the error names the device.
  testsupport::click(w.widget("usb-device-0-connect"));
  ASSERT_TRUE(w.waitText("usb-error-text", "Failed to connect device: <b>Flash</b> &amp; Disk"));
  EXPECT_EQ(binding->calls, std::vector<std::string>{"connect 1-2"});
  EXPECT_TRUE(w.visible("usb-device-0-connect")) << "the row's buttons come back";

  // Keyboard alone: Tab reaches a row's button, Enter presses it.
  testsupport::KeyWaits waits{80, 60};
  // The number of Tab presses is bounded, so a button that never takes the focus fails the test
  // instead of hanging it.
  for (int i = 0; i < 12 && !w.widget("usb-device-1-disconnect").has_focus(); ++i)
    testsupport::pressKey(w.window, GDK_KEY_Tab, false, false, waits);
  ASSERT_TRUE(w.widget("usb-device-1-disconnect").has_focus());
  testsupport::pressKey(w.window, GDK_KEY_Return, false, false, waits);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return binding->calls.size() == 2; }, 3000));
  EXPECT_EQ(binding->calls[1], "disconnect 1-3");
  // Starting the disconnect clears the earlier refusal, and its success sets no new error.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !w.visible("usb-error"); }, 3000));

  // A tap in the box keeps it; Escape and a tap on the backdrop close it.
  testsupport::clickAt(w.widget("usb-panel-box"), 5, 5);
  testsupport::settle(60);
  EXPECT_EQ(w.closes, 0);
  testsupport::pressKey(w.window, GDK_KEY_Escape, false, false, waits);
  EXPECT_EQ(w.closes, 1);
  // The point is counted from the corner of the whole view, which lies outside the box. The same
  // offset inside the box, tried above, must not close anything.
  testsupport::clickAt(*w.view, 5, 5);
  testsupport::settle(60);
  EXPECT_EQ(w.closes, 2);
}

// Both limits apply at this size: 70 % of 1920 is 1344, cut to 700, and 75 % of 1080 is 810, cut
// to 600.
TEST(UsbPanel, LaysOutRightToLeftInArabicAndSizesItsBox) {
  auto binding = std::make_shared<ScriptedBinding>();
  PanelWindow w(binding, "ar", 1920, 1080);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("usb-empty"); }, 5000));
  testsupport::settle(100);
  auto box = w.widget("usb-panel-box").get_allocation();
  EXPECT_EQ(box.get_width(), 700);
  EXPECT_EQ(box.get_height(), 600);
  int titleX = 0, closeX = 0, y = 0;
  // Both positions are converted to the coordinates of the root so that they can be compared. The
  // vertical result is not used, so the two calls share one variable.
  w.widget("usb-title").translate_coordinates(w.root, 0, 0, titleX, y);
  w.widget("usb-close").translate_coordinates(w.root, 0, 0, closeX, y);
  EXPECT_LT(closeX, titleX) << "the close button at the left end";
  w.screenshot("ar-empty");
}

TEST(UsbPanel, ChineseTexts) {
  auto binding = std::make_shared<ScriptedBinding>();
  PanelWindow w(binding, "zh", 1024, 768);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.visible("usb-empty"); }, 5000));
  EXPECT_EQ(w.text("usb-title"), "USB 重定向");
  auto box = w.widget("usb-panel-box").get_allocation();
  EXPECT_EQ(box.get_width(), 700) << "70 % of 1024, at most 700";
  // 75 % of 768 is 576, below the limit of 600, so here the percentage decides the height while
  // the width is capped.
  EXPECT_EQ(box.get_height(), 768 * 75 / 100);
  w.screenshot("zh-empty");
}

}  // namespace
