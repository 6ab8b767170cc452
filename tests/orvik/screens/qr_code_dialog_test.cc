// The QR sign-in dialog against the devserver: the code on screen is the
// session's, the server's states show as they come, a confirmed session
// hands its token and user back once, and late answers change nothing.

#include <gdkmm/pixbuf.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/stack.h>
#include <zbar.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "orvik/components/qr_code_dialog.h"
#include "orvik/components/qr_scanner_dialog.h"
#include "screens_support.h"

using namespace screens;
using orvik::QrCodeDialog;
using orvik::QrStatus;

namespace {

// One call of the dialog's callback, copied so that it can be checked after the dialog has gone.
struct SignIn {
  std::string token, user;
};

// The dialog opened from a screen, with what it handed back.
struct OpenQr {
  // Held by reference, so the screen must be declared before this struct and outlive it.
  TestScreen& screen;
  // Grows by one entry for each callback, so its size tells whether the sign-in was handed back
  // once, or not at all.
  std::vector<SignIn> calls;
  std::shared_ptr<Outcome<void>> closed;

  // The callback holds a pointer to this object, so the object must stay where it is until the
  // dialog has closed. Failures are thrown because gtest's ASSERT macros return from the function,
  // which a constructor does not allow.
  explicit OpenQr(TestScreen& s) : screen(s) {
    closed = collect(QrCodeDialog::show(*s.page, [this](const std::string& token, const std::string& user) {
      calls.push_back({token, user});
    }));
    if (!waitFor([&] { return dialogOrNull() != nullptr; })) throw std::runtime_error("no QR dialog");
  }
  // Looked up afresh on each call, since the dialog can close while a test waits. The answer is
  // null when the top dialog is missing or of another type.
  QrCodeDialog* dialogOrNull() const { return dynamic_cast<QrCodeDialog*>(screen.topDialog()); }
  // Dereferences without a check, as do the helpers below that go through it, so they may be used
  // just while the dialog is open. A wait that may outlast it asks dialogOrNull first.
  QrCodeDialog& dialog() const { return *dialogOrNull(); }
  std::string area() const { return named<Gtk::Stack>(dialog(), "qr-area").get_visible_child_name(); }
  std::string statusText() const { return named<Gtk::Label>(dialog(), "qr-status").get_text(); }
  Gtk::Button& refresh() const { return named<Gtk::Button>(dialog(), "qr-refresh"); }
  bool countdownShown() const { return onScreen(named<Gtk::Widget>(dialog(), "qr-countdown-box")); }
  std::string countdown() const { return named<Gtk::Label>(dialog(), "qr-countdown").get_text(); }
  // A hidden layer answers an empty string, whatever text its label still holds.
  std::string layerText() const {
    auto& layer = named<Gtk::Widget>(dialog(), "qr-layer");
    return onScreen(layer) ? named<Gtk::Label>(dialog(), "qr-layer-text").get_text() : "";
  }
  // Waits until a session is on screen and answers its id.
  std::string waitForSession() {
    // Both conditions count: a failed request also ends the loading, but leaves no session id.
    if (!waitFor([&] { return !dialog().isLoading() && dialog().sessionId(); }))
      throw std::runtime_error("no session");
    settle(50);
    return *dialog().sessionId();
  }
};

// Counts status requests of all sessions. The slash at the end of the prefix leaves out the POST
// to /api/v1/auth/qr that creates a session.
size_t statusPolls() {
  size_t n = 0;
  // Kept in a variable because the loop runs over a part of it, which must stay alive until the
  // loop ends.
  auto answer = dev().ctl("GET", "/control/requests");
  for (auto& r : answer["requests"])
    if (r["path"].get<std::string>().rfind("/api/v1/auth/qr/", 0) == 0) ++n;
  return n;
}

// What a camera reads off the screen where the code is drawn.
std::string readCodeOnScreen(Gtk::Widget& image) {
  // The position is worked out within the toplevel window but used below as a position on the root
  // window, so the window must stand at the display's top left corner.
  int x = 0, y = 0;
  image.translate_coordinates(*image.get_toplevel(), 0, 0, x, y);
  auto a = image.get_allocation();
  // The process id keeps test processes that run side by side from writing the same picture.
  std::string path = std::filesystem::temp_directory_path() / ("qr-" + std::to_string(getpid()) + ".png");
  // The crop takes 12 pixels more on each side, because a reader needs a light margin around the
  // code. An image 200 wide at x 100 gives a crop 224 wide from x 88.
  std::string cmd = "DISPLAY=" + display() + " import -window root -crop " + std::to_string(a.get_width() + 24) +
                    "x" + std::to_string(a.get_height() + 24) + "+" + std::to_string(x - 12) + "+" +
                    std::to_string(y - 12) + " +repage '" + path + "' >/dev/null 2>&1";
  // This text can match no expected code, so the comparison in the test fails and names the cause.
  if (std::system(cmd.c_str()) != 0) return "(no screenshot)";
  auto pixbuf = Gdk::Pixbuf::create_from_file(path);
  std::filesystem::remove(path);
  const int w = pixbuf->get_width(), h = pixbuf->get_height(), n = pixbuf->get_n_channels();
  std::vector<unsigned char> grey(static_cast<size_t>(w) * h);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      // Rows may be padded, so the row step comes from the rowstride and not from width times
      // channels. The channel count is 3, or 4 with alpha, and the first three bytes are red,
      // green and blue.
      const guint8* p = pixbuf->get_pixels() + r * pixbuf->get_rowstride() + c * n;
      // The weights add up to 100, so white gives 25500 / 100 = 255 and the result always fits a
      // byte.
      grey[static_cast<size_t>(r) * w + c] = static_cast<unsigned char>((p[0] * 30 + p[1] * 59 + p[2] * 11) / 100);
    }
  using namespace zbar;
  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 1);
  zbar_image_t* img = zbar_image_create();
  // Y800 is plain 8-bit grey, one byte for each pixel without padding, which is how the buffer
  // above is laid out.
  zbar_image_set_format(img, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(img, w, h);
  // With no cleanup handler zbar uses the buffer in place and does not free it, so grey must
  // outlive the image.
  zbar_image_set_data(img, grey.data(), grey.size(), nullptr);
  std::string text;
  // The symbol's text belongs to the image and is copied out before the image is destroyed. When
  // nothing is found the answer stays empty.
  if (zbar_scan_image(scanner, img) > 0) text = zbar_symbol_get_data(zbar_image_first_symbol(img));
  zbar_image_destroy(img);
  zbar_image_scanner_destroy(scanner);
  return text;
}

// A real session's image, for scripted answers that need one.
std::string realDataUrl() {
  // This posts to the path that the scripts answer for, so it is called before any of them is set.
  return dev().api("POST", "/api/v1/auth/qr").json()["data"]["qrDataUrl"].get<std::string>();
}

// Wall clock time since the epoch, because the session's expireAt is given that way; a steady
// clock has another starting point.
long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class QrDialog : public testing::Test {
 protected:
  void SetUp() override { resetServer(); }
};

TEST_F(QrDialog, AConfirmedSessionHandsTokenAndUserBack) {
  TestScreen s;
  OpenQr qr(s);
  EXPECT_EQ(named<Gtk::Label>(qr.dialog(), "qr-title").get_text(), "QR Login");
  const std::string id = qr.waitForSession();
  EXPECT_EQ(qr.area(), "image");
  EXPECT_EQ(readCodeOnScreen(named<Gtk::Widget>(qr.dialog(), "qr-image")), "orvik-qr-login:" + id)
      << "the code on screen is the session's";
  EXPECT_EQ(qr.statusText(), "Waiting for scan");
  EXPECT_TRUE(qr.countdownShown());
  // A second may pass while the session loads and the screenshot is taken, so both 300 and 299
  // seconds are accepted.
  EXPECT_TRUE(qr.countdown() == "05:00" || qr.countdown() == "04:59") << qr.countdown();
  EXPECT_TRUE(onScreen(qr.refresh()));
  EXPECT_FALSE(qr.refresh().get_style_context()->has_class("primary-button")) << "grey while pending";

  // The body names the user who confirms. Without one, as in the tests below, the server signs in
  // "test".
  dev().ctl("POST", "/control/qr/" + id + "/confirm", devtest::Json{{"username", "alice"}});
  // The dialog closes by itself soon after it is confirmed, so each round checks that it is still
  // there before asking for its status.
  ASSERT_TRUE(waitFor([&] { return qr.dialogOrNull() && qr.dialog().status() == QrStatus::confirmed; }, 5000));
  EXPECT_EQ(qr.statusText(), "Login successful");
  EXPECT_EQ(qr.layerText(), "Login successful");
  EXPECT_FALSE(onScreen(qr.refresh()));
  EXPECT_TRUE(qr.calls.empty()) << "the dialog closes first, half a second later";

  ASSERT_TRUE(waitFor([&] { return qr.closed->done; }, 3000));
  EXPECT_EQ(s.dialogs(), 0u);
  // Stops the test here if the list is empty, since the lines below read its first entry.
  ASSERT_EQ(qr.calls.size(), 1u);
  EXPECT_EQ(qr.calls[0].user, "alice");
  EXPECT_EQ(dev().api("GET", "/api/v1/vms", std::nullopt, qr.calls[0].token).status, 200)
      << "the token handed back is the server's";
}

TEST_F(QrDialog, ScannedThenExpiredThenRefreshed) {
  TestScreen s;
  OpenQr qr(s);
  const std::string id = qr.waitForSession();

  dev().ctl("POST", "/control/qr/" + id + "/scan");
  ASSERT_TRUE(waitFor([&] { return qr.dialog().status() == QrStatus::scanned; }, 5000));
  settle();
  EXPECT_EQ(qr.statusText(), "Scanned, please confirm on your mobile device");
  EXPECT_EQ(qr.layerText(), "Scanned, please confirm on your mobile device");
  EXPECT_FALSE(qr.countdownShown());
  EXPECT_FALSE(onScreen(qr.refresh()));
  EXPECT_TRUE(onScreen(named<Gtk::Button>(qr.dialog(), "qr-cancel")));

  dev().ctl("POST", "/control/qr/" + id + "/expire");
  ASSERT_TRUE(waitFor([&] { return qr.dialog().status() == QrStatus::expired; }, 5000));
  settle();
  EXPECT_EQ(qr.statusText(), "QR code expired");
  EXPECT_EQ(qr.layerText(), "QR code expired");
  EXPECT_TRUE(onScreen(qr.refresh())) << "an expired answer brings the refresh button back";
  EXPECT_TRUE(qr.refresh().get_style_context()->has_class("primary-button"));
  EXPECT_FALSE(qr.countdownShown());
  const size_t polls = statusPolls();
  // Longer than the two seconds between polls, so a timer still running would have sent at least
  // one more request.
  settle(2600);
  EXPECT_EQ(statusPolls(), polls) << "no polling after expiry";

  // A tap on the button's icon presses the button too.
  click(named<Gtk::Widget>(qr.dialog(), "qr-refresh-icon"));
  const std::string next = qr.waitForSession();
  EXPECT_NE(next, id);
  EXPECT_EQ(qr.dialog().status(), QrStatus::pending);
  EXPECT_EQ(qr.statusText(), "Waiting for scan");
  EXPECT_EQ(qr.layerText(), "");
  EXPECT_TRUE(qr.countdownShown());
  EXPECT_EQ(readCodeOnScreen(named<Gtk::Widget>(qr.dialog(), "qr-image")), "orvik-qr-login:" + next);
}

TEST_F(QrDialog, AnUnknownServerStatusShowsInvalid) {
  TestScreen s(1920, 1080, "zh");
  OpenQr qr(s);
  const std::string id = qr.waitForSession();
  // The path holds the session's id, so this script answers the status polls of this session and
  // not the creation of another one.
  dev().ctl("POST", "/control/script",
            devtest::Json{{"path", "/api/v1/auth/qr/" + id},
                          {"status", 200},
                          {"body", {{"success", true}, {"data", {{"status", "revoked"}}}}}});
  ASSERT_TRUE(waitFor([&] { return qr.dialog().status() == QrStatus::invalid; }, 5000));
  settle();
  EXPECT_EQ(qr.statusText(), "二维码无效");
  EXPECT_TRUE(named<Gtk::Label>(qr.dialog(), "qr-status").get_style_context()->has_class("orvik-red"));
  // The layer uses the wording for an expired code here, while the status line above says invalid.
  EXPECT_EQ(qr.layerText(), "二维码已过期");
  EXPECT_TRUE(qr.refresh().get_style_context()->has_class("primary-button"));
  EXPECT_EQ(qr.refresh().get_sensitive(), true);
}

// Polls overlap when the server is slow. Here the first poll is held back
// and answers "pending" only after the second poll has already answered
// "confirmed", inside the half second before the dialog closes.
TEST_F(QrDialog, ALateAnswerDoesNotUndoConfirmed) {
  TestScreen s;
  OpenQr qr(s);
  const std::string id = qr.waitForSession();
  // The first poll goes out at 2 s and is answered at 4.25 s. The second goes out at 4 s and is
  // told "confirmed", and the dialog closes at about 4.5 s. The delay must therefore lie between
  // 2000 and 2500 ms, and both control calls must arrive before the first poll.
  dev().ctl("POST", "/control/script",
            devtest::Json{{"method", "GET"},
                          {"path", "/api/v1/auth/qr/" + id},
                          {"status", 200},
                          {"delayMs", 2250},
                          {"body", {{"success", true}, {"data", {{"status", "pending"}}}}}});
  dev().ctl("POST", "/control/qr/" + id + "/confirm");

  // Begins with the text now on screen and gains an entry when the text differs from the last one,
  // so writing the same text again does not count.
  std::vector<std::string> shown{qr.statusText()};
  auto& status = named<Gtk::Label>(qr.dialog(), "qr-status");
  // A signal handler catches each change of the label, even one too short for a test that looks
  // from time to time.
  auto watch = status.property_label().signal_changed().connect([&] {
    if (status.get_text() != shown.back()) shown.push_back(status.get_text());
  });
  ASSERT_TRUE(waitFor([&] { return qr.closed->done; }, 8000));
  watch.disconnect();

  // The server logs a request when it has answered it: the held-back answer
  // must be in the log by the time the dialog has closed, or this run did
  // not test what it is meant to.
  auto requests = dev().ctl("GET", "/control/requests")["requests"];
  int slow = 0;
  // The time in the log picks out the held-back answer from the quick ones for the same session.
  for (auto& r : requests)
    if (r["path"] == "/api/v1/auth/qr/" + id && r["ms"].get<long long>() >= 2250) ++slow;
  ASSERT_EQ(slow, 1) << "the held-back answer came while the confirmed dialog was still up";
  EXPECT_EQ(shown, (std::vector<std::string>{"Waiting for scan", "Login successful"}))
      << "once confirmed, nothing else is shown";
  ASSERT_EQ(qr.calls.size(), 1u);
  EXPECT_EQ(qr.calls[0].user, "test");
}

// A refresh while a poll of the old session is still out: its answer is
// about a session that is gone and must not end the new one.
TEST_F(QrDialog, AnAnswerAboutTheReplacedSessionIsDropped) {
  TestScreen s;
  OpenQr qr(s);
  const std::string old = qr.waitForSession();
  // The poll sent at 2 s is answered at about 5 s, well after the refresh at 2.4 s has replaced
  // the session.
  dev().ctl("POST", "/control/script",
            devtest::Json{{"path", "/api/v1/auth/qr/" + old},
                          {"status", 200},
                          {"delayMs", 3000},
                          {"body", {{"success", true}, {"data", {{"status", "expired"}}}}}});
  settle(2400);  // the first poll went out at 2 s and is held back
  click(qr.refresh());
  const std::string next = qr.waitForSession();
  // Makes sure the id was not read before the refresh took hold; otherwise the rest would test the
  // old session.
  ASSERT_NE(next, old);
  ASSERT_TRUE(waitFor(
      [&] {
        auto answer = dev().ctl("GET", "/control/requests");
        for (auto& r : answer["requests"])
          if (r["path"] == "/api/v1/auth/qr/" + old) return true;
        return false;
      },
      5000))
      << "the old session's answer has come";
  // The log shows that the server has answered. This gives the dialog time to receive the answer
  // and, if it were wrong, to act on it.
  settle(200);
  EXPECT_EQ(qr.dialog().status(), QrStatus::pending);
  EXPECT_EQ(qr.statusText(), "Waiting for scan");
  EXPECT_TRUE(qr.countdownShown());
  // A pending status alone could also mean that polling has stopped, so the new session is
  // confirmed and must still end the dialog.
  dev().ctl("POST", "/control/qr/" + next + "/confirm");
  ASSERT_TRUE(waitFor([&] { return qr.closed->done; }, 6000)) << "the new session is still polled";
  EXPECT_EQ(qr.calls.size(), 1u);
}

TEST_F(QrDialog, CancelAfterConfirmedSignsNobodyIn) {
  TestScreen s;
  OpenQr qr(s);
  const std::string id = qr.waitForSession();
  dev().ctl("POST", "/control/qr/" + id + "/confirm");
  ASSERT_TRUE(waitFor([&] { return qr.dialog().status() == QrStatus::confirmed; }, 5000));
  settle(40);  // the buttons move to the middle as refresh goes
  click(named<Gtk::Button>(qr.dialog(), "qr-cancel"));
  ASSERT_TRUE(waitFor([&] { return qr.closed->done; }, 1000));
  // Longer than the half second after which a confirmed dialog hands back its user, so a callback
  // still waiting would have come by now.
  settle(900);
  EXPECT_TRUE(qr.calls.empty());
  EXPECT_EQ(s.dialogs(), 0u);
}

TEST_F(QrDialog, AFailedSessionRequestShowsTheMessageAndOffersRefresh) {
  TestScreen s;
  // Set before the dialog is opened, because opening it sends the request for a session.
  dev().ctl("POST", "/control/script",
            devtest::Json{{"method", "POST"},
                          {"path", "/api/v1/auth/qr"},
                          {"status", 503},
                          {"body", {{"success", false}, {"message", "QR sign-in is switched off"}}}});
  OpenQr qr(s);
  // waitForSession would throw here, since this request leaves no session behind.
  ASSERT_TRUE(waitFor([&] { return !qr.dialog().isLoading(); }, 5000));
  settle();
  EXPECT_EQ(qr.area(), "error");
  EXPECT_EQ(named<Gtk::Label>(qr.dialog(), "qr-error").get_text(), "QR sign-in is switched off");
  EXPECT_EQ(qr.statusText(), "Waiting for scan");
  EXPECT_FALSE(qr.countdownShown());
  EXPECT_TRUE(qr.refresh().get_style_context()->has_class("primary-button"));
  // Longer than the two seconds before a first poll.
  settle(2500);
  EXPECT_EQ(statusPolls(), 0u) << "no session, no polling";

  // The script answered the first request; this one gets a real session, which must clear the
  // error and turn the button grey again.
  click(qr.refresh());
  qr.waitForSession();
  EXPECT_EQ(qr.area(), "image");
  EXPECT_FALSE(qr.refresh().get_style_context()->has_class("primary-button"));
}

TEST_F(QrDialog, SessionAnswersOfEveryShape) {
  const std::string image = realDataUrl();
  // The base64 text follows the last comma of the data URL. Were there no comma, npos + 1 wraps to
  // 0 and the whole text is kept.
  const std::string base64 = image.substr(image.rfind(',') + 1);
  struct Case {
    const char* what;
    devtest::Json data;
    std::string area;
    // The status 1.5 s after the session appears. One countdown tick has passed by then, but the
    // first poll at 2 s has not gone out, so the server is not asked about these made-up ids.
    QrStatus after1500ms;
    std::string countdown;  // empty: none shown
  };
  // Without an expiry the countdown starts at 300 s, and after one tick 299 s shows as 04:59. An
  // answer without a usable picture still counts as a session: its countdown runs and its status
  // stays pending. In the second row the expiry is a minute back when the table is built, so the
  // time the rows before it take does not matter.
  const std::vector<Case> cases = {
      {"no expiry: five minutes", {{"sessionId", "s-1"}, {"qrDataUrl", image}}, "image", QrStatus::pending, "04:59"},
      {"expiry in the past", {{"sessionId", "s-2"}, {"qrDataUrl", image}, {"expireAt", nowMs() - 60000}}, "image",
       QrStatus::expired, ""},
      {"bare base64 without a header", {{"sessionId", "s-3"}, {"qrDataUrl", base64}}, "image", QrStatus::pending,
       "04:59"},
      {"no image", {{"sessionId", "s-4"}}, "nodata", QrStatus::pending, "04:59"},
      {"not base64", {{"sessionId", "s-5"}, {"qrDataUrl", "data:image/png;base64,%%%not-base64%%%"}}, "nodata",
       QrStatus::pending, "04:59"},
      {"not a picture", {{"sessionId", "s-6"}, {"qrDataUrl", "data:image/png;base64,aGVsbG8gd29ybGQ="}}, "nodata",
       QrStatus::pending, "04:59"},
  };
  TestScreen s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dev().ctl("POST", "/control/script",
              devtest::Json{{"method", "POST"},
                            {"path", "/api/v1/auth/qr"},
                            {"status", 200},
                            {"body", {{"success", true}, {"data", c.data}}}});
    OpenQr qr(s);
    qr.waitForSession();
    EXPECT_EQ(qr.area(), c.area);
    if (c.area == "nodata") {
      // The screen was opened without a language, yet this text is expected in Chinese.
      EXPECT_EQ(named<Gtk::Label>(qr.dialog(), "qr-nodata").get_text(), "无法加载二维码");
    }
    settle(1500);
    EXPECT_EQ(qr.dialog().status(), c.after1500ms);
    // A hidden countdown is compared as an empty string, whatever its label still says.
    EXPECT_EQ(qr.countdownShown() ? qr.countdown() : "", c.countdown);
    click(named<Gtk::Button>(qr.dialog(), "qr-cancel"));
    // The dialog must be gone before the round ends, because its callback points into qr, which is
    // destroyed there.
    ASSERT_TRUE(waitFor([&] { return qr.closed->done; }, 2000));
    EXPECT_TRUE(qr.calls.empty());
  }
}

TEST(QrFormat, RemainingTime) {
  // Minutes do not roll over into hours: 6000 s is 100 minutes and takes three digits, so two
  // digits are a minimum width. 61 s is one minute and one second, both padded.
  for (auto [seconds, text] : std::vector<std::pair<int, std::string>>{
           {300, "05:00"}, {59, "00:59"}, {61, "01:01"}, {1, "00:01"}, {0, "00:00"}, {6000, "100:00"}})
    EXPECT_EQ(QrCodeDialog::_formatRemainingTime(seconds), text) << seconds;
}

TEST(QrScanner, ClosesAtOnceWithFalse) {
  TestScreen s;
  auto answer = collect(orvik::QrScannerDialog::show(*s.page));
  ASSERT_TRUE(waitFor([&] { return answer->done; }, 2000));
  // The outer value says that an answer came, the optional inside it that the answer is false and
  // not empty.
  EXPECT_EQ(*answer->value, std::optional<bool>(false));
  EXPECT_EQ(s.dialogs(), 0u);
}

}  // namespace
