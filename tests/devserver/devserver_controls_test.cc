// The test controls and the QR sign-in life cycle.
#include "eventually.h"
#include "devserver_harness.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <png.h>
#include <zbar.h>

#include <chrono>
#include <thread>

namespace devtest {
namespace {

using namespace zbar;
using Clock = std::chrono::steady_clock;

using testsupport::eventually;

// Wall-clock milliseconds since the epoch, to compare with the expireAt that the server sends.
// Durations inside a test use the steady Clock instead, which does not jump when the system time
// is set.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Decodes a "data:image/png;base64,..." URL and reads the QR code in it.
std::string readQr(const std::string& dataUrl) {
  const std::string prefix = "data:image/png;base64,";
  // rfind() with position 0 can match only at the start, so this is a "starts with" test. Failures
  // come back as texts in angle brackets, and the caller's comparison then prints the stage that
  // failed.
  if (dataUrl.rfind(prefix, 0) != 0) return "<not a PNG data URL>";
  gsize len = 0;
  // The decoded buffer belongs to this function. There is no return between here and the g_free()
  // at the end, and a new one would have to free it too.
  guchar* bytes = g_base64_decode(dataUrl.c_str() + prefix.size(), &len);
  png_image image{};
  // libpng's simplified API wants the struct zeroed and the version set before the first call.
  image.version = PNG_IMAGE_VERSION;
  std::string text = "<no PNG>";
  if (png_image_begin_read_from_memory(&image, bytes, len)) {
    // Must be set before PNG_IMAGE_SIZE, which depends on it. Gray has one byte per pixel, the
    // layout that the scanner's Y800 format expects.
    image.format = PNG_FORMAT_GRAY;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
      zbar_image_scanner_t* scanner = zbar_image_scanner_create();
      // Switches all symbol types off first and then only QR on, so another kind of barcode cannot
      // pass for the expected code.
      zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
      zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
      zbar_image_t* zimage = zbar_image_create();
      zbar_image_set_format(zimage, zbar_fourcc('Y', '8', '0', '0'));
      zbar_image_set_size(zimage, image.width, image.height);
      // With no cleanup handler zbar does not free the pixels. They stay with the vector, which
      // has to outlive zimage.
      zbar_image_set_data(zimage, pixels.data(), pixels.size(), nullptr);
      text = "<no QR code>";
      // A positive result is the number of symbols found. The text is copied into a std::string
      // before the image that owns the symbol is destroyed.
      if (zbar_scan_image(scanner, zimage) > 0)
        text = zbar_symbol_get_data(zbar_image_first_symbol(zimage));
      zbar_image_destroy(zimage);
      zbar_image_scanner_destroy(scanner);
    }
    png_image_free(&image);
  }
  g_free(bytes);
  return text;
}

// Each test has its own server here too, so scripts, forced answers and changed versions end with
// the test that set them.
class DevServerControls : public ::testing::Test {
 protected:
  // No delay, since these tests do not look at transitional states; the one that does sets a delay
  // through the control endpoint.
  DevServer server{{"--power-delay-ms", "0"}};

  // A clean exit on SIGTERM, also under the sanitizers.
  void TearDown() override { EXPECT_EQ(server.stop(), 0) << "orvik-devserver did not exit cleanly"; }

  // Returns the whole answer, not just its data, so that a caller can check the envelope as well.
  Json qrStatus(const std::string& id) {
    return server.api("GET", "/api/v1/auth/qr/" + id).json();
  }
  // Starts a session and keeps only its id, for tests that do not need the picture or the expiry
  // time.
  std::string newQr() { return server.api("POST", "/api/v1/auth/qr").json()["data"]["sessionId"]; }
};

TEST_F(DevServerControls, ForcedUnauthorizedCountsDownThenStops) {
  std::string token = server.login();
  // The next two API requests are answered 401 even though their token is valid; the third gets
  // through again.
  server.ctl("POST", "/control/unauthorized", Json{{"count", 2}});
  for (int i = 0; i < 2; ++i) {
    HttpResult r = server.api("GET", "/api/v1/vms", std::nullopt, token);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json(), (Json{{"success", false}, {"message", "Unauthorized"}}));
  }
  // The token itself was never revoked.
  EXPECT_EQ(server.api("GET", "/api/v1/vms", std::nullopt, token).status, 200);

  // A negative count is refused here, unlike in a script, where -1 means "until cleared".
  EXPECT_EQ(server.ctlRaw("POST", "/control/unauthorized", R"({"count":-1})").status, 400);
  EXPECT_EQ(server.ctlRaw("POST", "/control/unauthorized", R"({"count":"2"})").status, 400);
  EXPECT_EQ(server.ctlRaw("POST", "/control/unauthorized", "{oops").status, 400);
}

TEST_F(DevServerControls, ScriptedAnswersReplaceOrDelayTheRealOne) {
  std::string token = server.login();
  // Without a count the script serves one request, so the second call below gets the real list
  // again.
  server.ctl("POST", "/control/script",
             Json{{"method", "GET"}, {"path", "/api/v1/vms"}, {"status", 500}, {"body", {{"error", "boom"}}}});
  HttpResult scripted = server.api("GET", "/api/v1/vms", std::nullopt, token);
  EXPECT_EQ(scripted.status, 500);
  EXPECT_EQ(scripted.json(), (Json{{"error", "boom"}}));
  EXPECT_EQ(server.api("GET", "/api/v1/vms", std::nullopt, token).status, 200) << "count defaults to 1";

  // A text body, for answers that are not JSON.
  server.ctl("POST", "/control/script", Json{{"path", "/api/v1/domains"}, {"status", 200}, {"bodyText", "<html>"}});
  HttpResult text = server.api("GET", "/api/v1/domains");
  EXPECT_EQ(text.body, "<html>");
  // Only the start is compared, because a charset may follow the type.
  EXPECT_EQ(text.headers["content-type"].rfind("text/plain", 0), 0u);

  // Delay only: the real answer comes late; other requests are not held up.
  server.ctl("POST", "/control/script", Json{{"path", "/api/v1/domains"}, {"delayMs", 600}});
  // Taken before the thread starts, so the measured time cannot come out shorter than the delay
  // itself.
  auto started = Clock::now();
  // Written by the thread and read only after join(), which is why it needs no lock.
  Clock::time_point slowDone;
  std::thread slow([&] {
    EXPECT_EQ(server.api("GET", "/api/v1/domains").json().size(), 2u);
    slowDone = Clock::now();
  });
  // The script is used up when the slow request arrives: from then on it is
  // held, and the ping must pass it. Not an ASSERT: the thread is joined below.
  EXPECT_TRUE(eventually([&] { return server.ctl("GET", "/control/state")["scripts"] == 0; }, 5000));
  EXPECT_EQ(server.api("GET", "/api/v1/ping").status, 200);
  Clock::time_point pingDone = Clock::now();
  // Must come before slowDone is read, and before any return from this test, because destroying a
  // joinable std::thread ends the process.
  slow.join();
  EXPECT_LT(pingDone, slowDone);
  EXPECT_GE(slowDone - started, std::chrono::milliseconds(600));

  // Method filter and "forever" until cleared.
  server.ctl("POST", "/control/script",
             Json{{"method", "POST"}, {"path", "/api/v1/auth/login"}, {"status", 503}, {"count", -1}});
  // The script is for POST only, so this GET passes it by and gets the real 405.
  EXPECT_EQ(server.api("GET", "/api/v1/auth/login").status, 405);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(server.api("POST", "/api/v1/auth/login", Json{{"username", "test"}, {"password", "test1234"}}).status,
              503);
  // A script with count -1 is never used up, so it has to be removed for the real login to answer
  // again.
  server.ctl("DELETE", "/control/script");
  EXPECT_EQ(server.api("POST", "/api/v1/auth/login", Json{{"username", "test"}, {"password", "test1234"}}).status,
            200);

  EXPECT_EQ(server.ctlRaw("POST", "/control/script", R"({"path":"/x"})").status, 400) << "neither status nor delay";
  // The path has to begin with a slash; the next line tries a status below the three-digit range.
  EXPECT_EQ(server.ctlRaw("POST", "/control/script", R"({"path":"x","status":500})").status, 400);
  EXPECT_EQ(server.ctlRaw("POST", "/control/script", R"({"path":"/x","status":99})").status, 400);
  // The control endpoint must refuse deep nesting too, even in a field whose content is otherwise
  // free.
  std::string deep = R"({"path":"/x","status":200,"body":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(server.ctlRaw("POST", "/control/script", deep).status, 400);
}

TEST_F(DevServerControls, DelayedAnswerToAClientThatHungUpIsDropped) {
  // The server holds the answer for 400 ms but the client gives up after 100 ms, so the connection
  // is already closed when the answer falls due.
  server.ctl("POST", "/control/script", Json{{"path", "/api/v1/domains"}, {"delayMs", 400}});
  HttpOptions o;
  o.caFile = server.caFile;
  o.timeoutMs = 100;
  // Any transport error will do; what counts is that the client got no answer.
  EXPECT_NE(http(server.base + "/api/v1/domains", o).curlCode, 0);
  // A plain sleep, since a dropped answer leaves nothing to poll for. About 300 ms of the delay
  // remain at this point, so 500 ms go safely past it, and the ping then shows that the server
  // survived.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(server.api("GET", "/api/v1/ping").status, 200);
}

TEST_F(DevServerControls, ServerVersionCanBeChangedOrWithheld) {
  // Logs in anew on each call, because the version is part of the login answer.
  auto loginData = [&] {
    return server.api("POST", "/api/v1/auth/login", Json{{"username", "test"}, {"password", "test1234"}})
        .json()["data"];
  };
  EXPECT_EQ(loginData()["version"], "1.0.8");
  // One change must show in three places: the login data, the ping body and the ping header.
  server.ctl("POST", "/control/version", Json{{"version", "1.0.5"}});
  EXPECT_EQ(loginData()["version"], "1.0.5");
  HttpResult ping = server.api("GET", "/api/v1/ping");
  EXPECT_EQ(ping.json()["version"], "1.0.5");
  EXPECT_EQ(ping.headers["x-server-version"], "1.0.5");

  // Null withholds the version: the key and the header are then missing altogether, not sent
  // empty.
  server.ctl("POST", "/control/version", Json{{"version", nullptr}});
  EXPECT_FALSE(loginData().contains("version"));
  EXPECT_EQ(server.api("GET", "/api/v1/ping").headers.count("x-server-version"), 0u);
  EXPECT_EQ(server.ctlRaw("POST", "/control/version", R"({"version":106})").status, 400);

  DevServer fromCommandLine({"--server-version", "2.1"});
  EXPECT_EQ(fromCommandLine.api("GET", "/api/v1/ping").json()["version"], "2.1");
}

TEST_F(DevServerControls, RequestLogKeepsNoSecrets) {
  std::string token = server.login();
  // Clears the entry of the login above, so that the log holds just the two requests that follow.
  server.ctl("DELETE", "/control/requests");
  server.api("GET", "/api/v1/vms/101/config?connectType=spice", std::nullopt, token);
  server.api("POST", "/api/v1/auth/login", Json{{"username", "test"}, {"password", "wrong-secret"}});
  // Fetched raw because the body is searched as text below; a secret in any field would then be
  // found.
  HttpResult r = server.ctlRaw("GET", "/control/requests", std::nullopt);
  ASSERT_EQ(r.status, 200);
  Json log = r.json()["requests"];
  // Two entries also mean that calls to the control endpoint are not logged.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["path"], "/api/v1/vms/101/config");
  EXPECT_EQ(log[0]["query"], "connectType=spice");
  EXPECT_EQ(log[0]["status"], 200);
  // The log only says whether a bearer token was sent, not which one.
  EXPECT_EQ(log[0]["bearer"], true);
  EXPECT_EQ(log[1]["status"], 401);
  EXPECT_EQ(log[1]["bearer"], false);
  EXPECT_EQ(r.body.find(token), std::string::npos);
  EXPECT_EQ(r.body.find("wrong-secret"), std::string::npos);
  // And users are described without their passwords.
  HttpResult state = server.ctlRaw("GET", "/control/state", std::nullopt);
  EXPECT_EQ(state.body.find("test1234"), std::string::npos);

  // "since" is exclusive: asking with the last number gives nothing, and one more ping gives one
  // entry.
  uint64_t last = log[1]["seq"];
  EXPECT_EQ(server.ctl("GET", "/control/requests?since=" + std::to_string(last))["requests"].size(), 0u);
  server.api("GET", "/api/v1/ping");
  EXPECT_EQ(server.ctl("GET", "/control/requests?since=" + std::to_string(last))["requests"].size(), 1u);
  EXPECT_EQ(server.ctlRaw("GET", "/control/requests?since=x", std::nullopt).status, 400);
}

TEST_F(DevServerControls, DesktopAndSnapshotControlsAndReset) {
  std::string token = server.login();
  server.ctl("POST", "/control/vms/101/status", Json{{"status", "paused"}});
  server.ctl("POST", "/control/vms/101/snapshots", Json{{"name", "extra"}, {"description", "added"}});
  Json snaps = server.api("GET", "/api/v1/vms/101/snapshots", std::nullopt, token).json();
  // Three snapshots from the start-up data and the new one.
  ASSERT_EQ(snaps.size(), 4u);
  // The new entry goes before "current", which stays last. It has no snaptime because none was
  // given.
  EXPECT_EQ(snaps[2], (Json{{"name", "extra"}, {"description", "added"}}));
  EXPECT_EQ(server.ctlRaw("POST", "/control/vms/101/snapshots", R"({"name":"extra"})").status, 409);
  server.ctl("DELETE", "/control/vms/101/snapshots/fresh-install");
  // The first deletion took effect, so the second finds nothing and gets a 404.
  EXPECT_EQ(server.ctlRaw("DELETE", "/control/vms/101/snapshots/fresh-install", std::nullopt).status, 404);
  EXPECT_EQ(server.ctlRaw("POST", "/control/vms/999/status", R"({"status":"running"})").status, 404);

  // Changes the password too, so that the reset has accounts as well as desktops to restore.
  server.api("POST", "/api/v1/user/password", Json{{"oldPassword", "test1234"}, {"newPassword", "changed1"}}, token);
  server.ctl("POST", "/control/reset");
  // Back to the start-up data: old password, old snapshots, old status; tokens are gone.
  EXPECT_EQ(server.api("GET", "/api/v1/vms", std::nullopt, token).status, 401);
  std::string fresh = server.login("test", "test1234");
  // Three again: "extra" is gone and "fresh-install" is back.
  EXPECT_EQ(server.api("GET", "/api/v1/vms/101/snapshots", std::nullopt, fresh).json().size(), 3u);
  EXPECT_EQ(server.api("GET", "/api/v1/vms", std::nullopt, fresh).json()[0]["status"], "running");
}

TEST_F(DevServerControls, PowerDelayControl) {
  std::string token = server.login();
  // Replaces the fixture's delay of 0 while the server runs, so that "starting" lasts long enough
  // to be seen.
  server.ctl("POST", "/control/power-delay", Json{{"ms", 300}});
  server.api("POST", "/api/v1/vms/102/power", Json{{"action", "start"}}, token);
  // Index 1 is desktop 102, as the list is ordered by id.
  auto status = [&] { return server.api("GET", "/api/v1/vms", std::nullopt, token).json()[1]["status"]; };
  EXPECT_EQ(status(), "starting");
  EXPECT_TRUE(eventually([&] { return status() == "running"; }, 5000)) << status();
  EXPECT_EQ(server.ctlRaw("POST", "/control/power-delay", R"({"ms":-5})").status, 400);
}

TEST_F(DevServerControls, QrSessionLifeCycle) {
  HttpResult gen = server.api("POST", "/api/v1/auth/qr");
  ASSERT_EQ(gen.status, 200) << gen.body;
  Json g = gen.json();
  EXPECT_EQ(g["success"], true);
  // A reference into g, which has to outlive it.
  const Json& data = g["data"];
  ASSERT_TRUE(data["sessionId"].is_string());
  ASSERT_TRUE(data["qrDataUrl"].is_string());
  ASSERT_TRUE(data["expireAt"].is_number_integer());
  const std::string id = data["sessionId"];
  // 300000 ms is five minutes. The clock is read after the answer arrived, so the expected value
  // is a little late, and the 5 s allowance covers that.
  EXPECT_NEAR(data["expireAt"].get<int64_t>(), nowMs() + 300000, 5000);
  // A real QR code, readable by a scanner.
  EXPECT_EQ(readQr(data["qrDataUrl"]), "orvik-qr-login:" + id);

  // Comparing the whole answer also shows that a pending session carries no user name and no
  // token.
  EXPECT_EQ(qrStatus(id), (Json{{"success", true}, {"message", "OK"}, {"data", {{"status", "pending"}}}}));
  server.ctl("POST", "/control/qr/" + id + "/scan");
  EXPECT_EQ(qrStatus(id)["data"], (Json{{"status", "scanned"}}));
  // Only a pending session can be scanned, so a second scan is a conflict.
  EXPECT_EQ(server.ctlRaw("POST", "/control/qr/" + id + "/scan", std::nullopt).status, 409);

  server.ctl("POST", "/control/qr/" + id + "/confirm", Json{{"username", "alice"}});
  Json confirmed = qrStatus(id)["data"];
  EXPECT_EQ(confirmed["status"], "confirmed");
  EXPECT_EQ(confirmed["username"], "alice");
  ASSERT_TRUE(confirmed["accessToken"].is_string());
  // The token from the QR sign-in must work like one from a password login.
  EXPECT_EQ(server.api("GET", "/api/v1/vms", std::nullopt, confirmed["accessToken"]).status, 200);
  // A confirmed session can be expired too; its token stays valid.
  server.ctl("POST", "/control/qr/" + id + "/expire");
  EXPECT_EQ(qrStatus(id)["data"], (Json{{"status", "expired"}}));
  EXPECT_EQ(server.api("GET", "/api/v1/vms", std::nullopt, confirmed["accessToken"]).status, 200);

  // Expiry by control, and confirming afterwards is refused.
  std::string second = newQr();
  server.ctl("POST", "/control/qr/" + second + "/expire");
  EXPECT_EQ(qrStatus(second)["data"], (Json{{"status", "expired"}}));
  // The session still exists, so confirming it after expiry is a 409; an unknown id would be a
  // 404.
  EXPECT_EQ(server.ctlRaw("POST", "/control/qr/" + second + "/confirm", std::nullopt).status, 409);
  // Confirming for an unknown account is refused.
  EXPECT_EQ(server.ctlRaw("POST", "/control/qr/" + newQr() + "/confirm", R"({"username":"ghost"})").status, 404);

  HttpResult unknown = server.api("GET", "/api/v1/auth/qr/feedface");
  EXPECT_EQ(unknown.status, 404);
  // Besides the usual error fields this answer has a data.status, so a client that polls can read
  // the state in the same place as for a live session.
  EXPECT_EQ(unknown.json(), (Json{{"success", false},
                                  {"message", "QR session not found"},
                                  {"data", {{"status", "invalid"}}}}));
  EXPECT_EQ(server.ctlRaw("POST", "/control/qr/feedface/scan", std::nullopt).status, 404);
  // The body is optional here, as the calls without one show, but one that is sent must be valid
  // JSON.
  EXPECT_EQ(server.apiRaw("POST", "/api/v1/auth/qr", "{not json").status, 400);
}

TEST_F(DevServerControls, QrSessionsExpireByThemselves) {
  DevServer quick({"--qr-ttl-s", "1"});
  Json data = quick.api("POST", "/api/v1/auth/qr").json()["data"];
  const std::string id = data["sessionId"];
  // The allowance is only 500 ms, because with a life of 1000 ms a wide one would let a wrong
  // expiry pass.
  EXPECT_NEAR(data["expireAt"].get<int64_t>(), nowMs() + 1000, 500);
  // Scanned first, to show that a session past the pending state still runs out by itself.
  quick.ctl("POST", "/control/qr/" + id + "/scan");
  auto status = [&] { return quick.api("GET", "/api/v1/auth/qr/" + id).json()["data"]["status"]; };
  EXPECT_TRUE(eventually([&] { return status() == "expired"; }, 5000)) << status();
}

}  // namespace
}  // namespace devtest
