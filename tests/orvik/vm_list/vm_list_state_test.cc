// The desktop list's flows without a display: the real SDK through the real
// bridge against orvik-devserver, a scripted host in place of the dialogs,
// fake viewers on PATH.

#include <toolkit/timer.h>

#include <chrono>

#include "orvik/pages/profile_page_state.h"
#include "orvik/pages/snapshot_page_state.h"
#include "orvik/pages/vm_list/vm_card_menus.h"
#include "orvik/pages/vm_list/vm_connector.h"
#include "orvik/pages/vm_list/vm_list_state.h"
#include "orvik/services/config_service.h"
#include "orvik/services/favorite_vm_service.h"
#include "orvik/providers/auth_provider.h"
#include "vm_list_support.h"

using namespace vmlisttest;
using orvik::VmConnector;
using orvik::VmListPageState;
using orvik::VmModel;

namespace {

// The devserver that CoreEnvironment keeps for the whole run. Statuses, scripts and recorded
// requests on it outlive a single test, which is why the fixture resets it before each one. Tests
// that stop a server build a ScenarioServer of their own instead, so this one stays up for the
// tests that follow.
devtest::DevServer& dev() { return coretest::CoreEnvironment::server(); }

// Keeps the order of the list, so comparing the result with a literal checks the sorting and
// paging as well as which desktops are there.
std::vector<std::string> ids(const std::vector<VmModel>& vms) {
  std::vector<std::string> out;
  for (const auto& vm : vms) out.push_back(vm.vmid);
  return out;
}

// Goes through text because the tests build their models with the harness's Json while fromJson
// takes orvik::Json. The model is thus made by the client's own parser, with its defaults for
// fields left out.
VmModel vmFrom(const Json& j) { return VmModel::fromJson(orvik::Json::parse(j.dump())); }

// Gives each test a signed-in client, a freshly reset devserver and its own fake viewers. Tests
// that need none of these, such as the parsing and menu tables, use plain TEST and skip the
// sign-in.
class VmListState : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes first because tests change statuses on the shared server, and one even
    // changes the password. Automatic sign-in and the favourite live in singletons of the client,
    // which the server's reset does not touch, so they are put back separately.
    dev().ctl("POST", "/control/reset");
    coretest::CoreEnvironment::pointAtDevServer();
    coretest::await(orvik::ConfigService::instance().setAutoLogin(false));
    coretest::await(orvik::FavoriteVmService::instance().clearFavoriteVm());
    signIn();
    // Cleared after signIn, so the requests a test counts are its own and none that the sign-in
    // made.
    dev().ctl("DELETE", "/control/requests");
  }
  // A script answers one request and is then spent: the password test succeeds right after two
  // scripted refusals without removing anything. One that no request used up would still be
  // waiting, so it is dropped here.
  void TearDown() override { dev().ctl("DELETE", "/control/script"); }

  // Builds the state without an AuthProvider and runs the loop until its first load has ended; the
  // constructor starts that load itself unless its third argument is false. The state keeps using
  // the host, so declare the host before the result, and it will be destroyed after it.
  std::unique_ptr<VmListPageState> loaded(ScriptedHost& host) {
    auto state = std::make_unique<VmListPageState>(host, nullptr);
    EXPECT_TRUE(waitFor([&] { return !state->isLoading(); }));
    return state;
  }
  // Returns a copy, so the caller keeps the desktop as it was listed even when a later reload
  // changes its status. Fetch it again after a reload to see the new one. An unknown id fails the
  // test but still returns an empty model, so the test runs on.
  VmModel desktop(VmListPageState& s, const std::string& vmid) {
    for (const auto& vm : s.vms())
      if (vm.vmid == vmid) return vm;
    ADD_FAILURE() << "no desktop " << vmid;
    return {};
  }

  // A member of the fixture, so each test begins with a new set of viewers and no launches
  // recorded.
  FakeViewers viewers;
};

TEST(VmListPaging, PageSizeFollowsTheWidth) {
  // The grid area is the screen's width less 100.
  const std::vector<std::pair<int, int>> cases = {{1920, 4}, {1280, 3}, {1024, 2}, {800, 2}, {1100, 3},
                                                  {1360, 4}, {400, 2},  {3000, 4}};
  // The cases pin a floor of 2, a ceiling of 4 and where the steps lie. Screen 1024 leaves 924 and
  // gives 2, 1100 leaves 1000 and gives 3; 1280 leaves 1180 and still gives 3, 1360 leaves 1260
  // and gives 4. Even 400, which leaves 300, keeps 2.
  for (auto [screen, size] : cases) EXPECT_EQ(VmListPageState::_calculatePageSize(screen - 100), size) << screen;
}

TEST_F(VmListState, KeepsDesktopsInServerOrderWithoutTemplatesAndUnknown) {
  ScriptedHost host;
  auto s = loaded(host);
  EXPECT_EQ(ids(s->vms()), (std::vector<std::string>{"101", "102", "103", "104", "107"}));
  // No width has been set yet, so this also pins the page size the state starts with.
  EXPECT_EQ(s->_totalPages(), 2);  // five desktops at four a page
  EXPECT_TRUE(host.errors.empty());
}

// Follows desktop d9, at index 8, through two resizes. At four a page it opens page 8 / 4 + 1 = 3;
// at two a page that becomes 8 / 2 + 1 = 5, and back at four it is 3 again. Keeping the page
// number instead would have shown d5 and d6 after the first resize.
TEST_F(VmListState, ThePageKeepsItsFirstDesktopAcrossPageSizes) {
  ScenarioServer nine(manyDesktops(9));
  // The scenario server has taken the devserver's place for the client, so the session from SetUp
  // does not count there and a new sign-in is needed before the list loads.
  signIn();
  ScriptedHost host;
  auto s = loaded(host);
  ASSERT_EQ(s->vms().size(), 9u);
  s->setGridWidth(1820);
  s->setPage(3);
  ASSERT_EQ(ids(s->_currentPageVms()), std::vector<std::string>{"d9"});
  s->setGridWidth(700);
  EXPECT_EQ(s->pageSize(), 4) << "the frame being drawn keeps the old size";
  // The new size takes effect on a later turn of the loop, so the test has to run the loop before
  // it can look at the page number.
  ASSERT_TRUE(waitFor([&] { return s->pageSize() == 2; }));
  EXPECT_EQ(s->currentPage(), 5);
  EXPECT_EQ(ids(s->_currentPageVms()), std::vector<std::string>{"d9"});
  s->setGridWidth(1820);
  ASSERT_TRUE(waitFor([&] { return s->pageSize() == 4; }));
  EXPECT_EQ(s->currentPage(), 3);
}

TEST_F(VmListState, ALastPageThatEmptiesFallsBackToTheLastOne) {
  ScriptedHost host;
  auto s = loaded(host);
  s->setGridWidth(1820);
  s->setPage(2);
  ASSERT_EQ(ids(s->_currentPageVms()), std::vector<std::string>{"107"});
  // An unknown status takes 107 out of the list at the next load. That leaves four desktops, one
  // full page, and page 2 would point past the end, so the current page must come down to 1.
  dev().ctl("POST", "/control/vms/107/status", Json{{"status", "unknown"}});
  coretest::await(s->_loadVmList(true));
  EXPECT_EQ(s->currentPage(), 1);
  EXPECT_EQ(s->_totalPages(), 1);
  EXPECT_EQ(s->_currentPageVms().size(), 4u);
}

TEST_F(VmListState, AReloadTellsTheScreenOnlyOfAChange) {
  ScriptedHost host;
  auto s = loaded(host);
  int notified = 0;
  auto sub = s->addListener([&] { ++notified; });
  // Holds the address of the list, not its contents, so the check below is about identity where
  // the others compare values.
  const std::vector<VmModel>* shown = &s->vms();
  coretest::await(s->_loadVmList(true));
  EXPECT_EQ(notified, 0) << "the same list again redraws nothing";
  EXPECT_EQ(&s->vms(), shown) << "and keeps the list it had";

  // One field of one desktop is enough to count as a change.
  dev().ctl("POST", "/control/vms/103/status", Json{{"status", "stopped"}});
  coretest::await(s->_loadVmList(true));
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(desktop(*s, "103").status, "stopped");
  EXPECT_EQ(ids(s->vms()), (std::vector<std::string>{"101", "102", "103", "104", "107"}));

  // A list load that is not silent always ends its spinner.
  notified = 0;
  coretest::await(s->_loadVmList());
  // The list has not changed since the last load, so neither notice comes from its contents: one
  // belongs to the spinner going up, the other to its going down.
  EXPECT_EQ(notified, 2);
  EXPECT_FALSE(s->isLoading());
}

TEST_F(VmListState, AFailedOrDyingListEndsTheSpinnerWithoutAMessage) {
  ScriptedHost host;
  auto s = loaded(host);
  dev().ctl("POST", "/control/script", Json{{"path", "/api/v1/vms"}, {"status", 500}, {"body", {{"oops", 1}}}});
  // The five desktops from the first load must go too, so an empty result here is a real change
  // and not a leftover. With no desktops the page count still stays at 1, which keeps page 1 a
  // valid page.
  coretest::await(s->_loadVmList());
  EXPECT_FALSE(s->isLoading());
  EXPECT_TRUE(s->vms().empty());  // a failed list reads as an empty one
  EXPECT_EQ(s->_totalPages(), 1);

  ScenarioServer dying(manyDesktops(3));
  signIn();
  // The three seconds of delay hold the answer back long enough to stop the server while the
  // request is in flight.
  dying.server->ctl("POST", "/control/script", Json{{"path", "/api/v1/vms"}, {"delayMs", 3000}});
  // Not awaited, since the server has to be stopped while the load is still running. Waiting for
  // the spinner to show first makes sure the later wait for its end does not pass before the load
  // has begun.
  auto load = s->_loadVmList();
  ASSERT_TRUE(waitFor([&] { return s->isLoading(); }));
  dying.server->stop();
  ASSERT_TRUE(waitFor([&] { return !s->isLoading(); }, 20000));
  EXPECT_TRUE(host.errors.empty());
  EXPECT_TRUE(host.successes.empty());
}

TEST_F(VmListState, MalformedDesktopsInTheAnswerLeaveAnEmptyListNotACrash) {
  ScriptedHost host;
  auto s = loaded(host);
  // An id that is a number, an id that is missing, and an object where a list belongs. One bad row
  // is enough to empty the whole list; the good rows are not picked out of it.
  for (const Json& body : {Json::parse(R"([{"vmid": 5, "vmname": "x", "status": "running"}])"),
                           Json::parse(R"([{"vmname": "no id", "status": "running"}])"),
                           Json::parse(R"({"not": "a list"})")}) {
    dev().ctl("POST", "/control/script", Json{{"path", "/api/v1/vms"}, {"status", 200}, {"body", body}});
    coretest::await(s->_loadVmList());
    EXPECT_FALSE(s->isLoading());
    EXPECT_TRUE(s->vms().empty()) << body;
  }
  // Answers that are no JSON list, however they begin, and a list after
  // blank space, which is one.
  const std::vector<std::pair<std::string, size_t>> texts = {
      {R"([{"vmid": "1", "vmname": "cut", "status": "running"})", 0}, {"[] trailing", 0}, {"", 0}, {"<html>", 0},
      {" \r\n\t[]", 0}, {R"(  [{"vmid": "1", "vmname": "one", "status": "running"}])", 1}};
  for (const auto& [text, count] : texts) {
    // "bodyText" sends the text as it stands, where "body" takes a JSON value and so could not
    // carry a cut-off list or trailing words.
    dev().ctl("POST", "/control/script", Json{{"path", "/api/v1/vms"}, {"status", 200}, {"bodyText", text}});
    coretest::await(s->_loadVmList());
    EXPECT_FALSE(s->isLoading());
    // The blank space followed by [] is a valid list with nothing in it, so its count of 0 looks
    // the same as a rejection. The last row, with one desktop after two blanks, is the one that
    // shows leading space is accepted.
    EXPECT_EQ(s->vms().size(), count) << text;
  }
  EXPECT_TRUE(host.errors.empty());
}

TEST_F(VmListState, APowerActionShowsTheOverlayThenReloadsTheNewStatus) {
  ScriptedHost host;
  auto s = loaded(host);
  // Without the delay the action could be over before the overlay is looked at.
  dev().ctl("POST", "/control/script", Json{{"path", "/api/v1/vms/102/power"}, {"delayMs", 400}});
  auto done = toolkit::toFuture(s->_handlePowerAction(desktop(*s, "102"), "start"));
  // Checked without running the loop in between: the flag has to be set before the action first
  // suspends, or a second tap could slip in.
  EXPECT_TRUE(s->isPowerProcessing());
  EXPECT_EQ(s->loadingMessage(), "Processing power operation...");
  coretest::awaitVoid(done);
  EXPECT_FALSE(s->busy());
  EXPECT_EQ(host.successes, std::vector<std::string>{"Operation successful"});
  // The reload after it shows the new status (running already when the
  // short transition is over by then).
  EXPECT_TRUE(desktop(*s, "102").status == "starting" || desktop(*s, "102").status == "running")
      << desktop(*s, "102").status;
  // The status on the server moves on by itself, but the state learns of it through a load, so
  // each turn of the wait reloads the list first.
  ASSERT_TRUE(waitFor([&] {
    coretest::await(s->_loadVmList(true));
    return desktop(*s, "102").status == "running";
  }));

  // Refused by the server: its message.
  coretest::await(s->_handlePowerAction(desktop(*s, "102"), "start"));
  // The desktop is running by now, so this second start is a real refusal by the devserver and not
  // a scripted one.
  ASSERT_EQ(host.errors.size(), 1u);
  EXPECT_EQ(host.errors[0], "Cannot start VM in state running");
  // Refused without a message: the catalog's text.
  dev().ctl("POST", "/control/script",
            Json{{"path", "/api/v1/vms/101/power"}, {"status", 409}, {"body", {{"success", false}}}});
  coretest::await(s->_handlePowerAction(desktop(*s, "101"), "reboot"));
  EXPECT_EQ(host.errors.back(), "Operation failed");
  EXPECT_FALSE(s->busy());
}

// Three desktops that are not running, and three ways this ends: 103 is resumed, 102 is started,
// and 104 is refused by the server. That makes two success messages and one error. An explicit
// choice of "spice" for 103 does not get round the waking.
TEST_F(VmListState, ASleepingDesktopIsWokenNotConnected) {
  ScriptedHost host;
  auto s = loaded(host);
  coretest::await(s->_handleConnect(desktop(*s, "103"), std::string("spice")));  // suspended
  coretest::await(s->_handleConnect(desktop(*s, "102")));                         // stopped
  dev().ctl("POST", "/control/vms/104/status", Json{{"status", "paused"}});
  coretest::await(s->_loadVmList(true));
  // Taken after the reload, because the tap goes by the status in the model it is given, and the
  // older copy would not say paused.
  auto paused = desktop(*s, "104");
  coretest::await(s->_handleConnect(paused));
  auto power = requestsTo(dev(), "/api/v1/vms/103/power");
  EXPECT_EQ(power.size(), 1u);
  EXPECT_EQ(requestsTo(dev(), "/api/v1/vms/102/power").size(), 1u);
  EXPECT_TRUE(requestsTo(dev(), "/api/v1/vms/103/config").empty());
  EXPECT_TRUE(requestsTo(dev(), "/api/v1/vms/102/config").empty());
  // "start" would be refused for the suspended one, "resume" for the stopped
  // one: only the external desktop's refusal shows.
  ASSERT_EQ(host.errors.size(), 1u) << ::testing::PrintToString(host.errors);
  EXPECT_EQ(host.successes.size(), 2u);
  // Both wake-ups pass through a transition, so the wait reloads until the two have arrived. By
  // then a connection started on the side would have shown as a viewer launch, which the last
  // check rules out.
  ASSERT_TRUE(waitFor([&] {
    coretest::await(s->_loadVmList(true));
    return desktop(*s, "103").status == "running" && desktop(*s, "102").status == "running";
  }));
  EXPECT_FALSE(viewers.started("xfreerdp3"));
}

TEST_F(VmListState, ATapConnectsARunningDesktopWithThePoolsKind) {
  ScriptedHost host;
  auto s = loaded(host);
  coretest::await(s->_handleConnect(desktop(*s, "101")));  // pool "all": the configured kind
  // The streamed front() is evaluated when the expectation fails, and then the list has an entry;
  // on the passing path it would read from an empty vector.
  EXPECT_TRUE(host.errors.empty()) << host.errors.front();
  EXPECT_FALSE(s->busy());
  auto config = requestsTo(dev(), "/api/v1/vms/101/config");
  ASSERT_EQ(config.size(), 1u);
  // The kind is settled before the configuration is fetched, since the server has to be asked for
  // the connection data of that kind.
  EXPECT_EQ(config[0]["query"], "connectType=freerdp3");
  ASSERT_TRUE(viewers.started("xfreerdp3"));
  // The arguments come on standard input, so no password shows on a command line.
  EXPECT_EQ(viewers.args("xfreerdp3"), std::vector<std::string>{"/args-from:stdin"});
  std::string given = viewers.stdinOf("xfreerdp3");
  EXPECT_NE(given.find("/v:192.0.2.10:3389"), std::string::npos) << given;
  EXPECT_NE(given.find("/u:test"), std::string::npos) << given;

  // The menu's choice wins over the pool's kind.
  viewers.forget();
  coretest::await(s->_handleConnect(desktop(*s, "101"), std::string("spice")));
  // The request log was not cleared along with the viewers' record, so it now holds two entries
  // for this path and the newest is the last.
  EXPECT_EQ(requestsTo(dev(), "/api/v1/vms/101/config").back()["query"], "connectType=spice");
  EXPECT_TRUE(viewers.started("remote-viewer"));
}

TEST_F(VmListState, TheServerDyingDuringAPowerActionLiftsTheOverlayWithAMessage) {
  // Status "stopped" turns the tap into a power action, so the server dies during the start
  // request and not during the connect.
  ScenarioServer dying(manyDesktops(1, "stopped"));
  signIn();
  ScriptedHost host;
  auto s = loaded(host);
  dying.server->ctl("POST", "/control/script", Json{{"path", "/api/v1/vms/d1/power"}, {"delayMs", 3000}});
  auto done = toolkit::toFuture(s->_handleConnect(desktop(*s, "d1")));  // stopped: started
  ASSERT_TRUE(waitFor([&] { return s->isPowerProcessing(); }));
  dying.server->stop();
  coretest::awaitVoid(done);
  EXPECT_FALSE(s->busy());
  ASSERT_EQ(host.errors.size(), 1u);
  // rfind with position 0 matches at the very start or not at all, so this is a prefix test. The
  // rest of the message comes from the transport and may vary. The same form is used for the other
  // messages with a changing tail.
  EXPECT_EQ(host.errors[0].rfind("Network error: ", 0), 0u) << host.errors[0];
}

TEST_F(VmListState, TheSilentReloadChainRunsWhileTheScreenLivesAndEndsWithIt) {
  ScriptedHost host;
  size_t loads = 0;
  {
    // The third argument holds back the loading, so the interval can be shortened before the chain
    // sets its first timer. start() then does what the constructor does by default.
    VmListPageState s(host, nullptr, false);
    s.refreshIntervalMs = 200;  // in place of the minute, to see several
    s.start();
    // Four requests are the first load and three silent ones, enough to show that each reload
    // plans the next.
    ASSERT_TRUE(waitFor([&] { return requestsTo(dev(), "/api/v1/vms", "GET").size() >= 4; }));
    EXPECT_FALSE(s.isLoading()) << "silent reloads show no spinner";
  }
  loads = requestsTo(dev(), "/api/v1/vms", "GET").size();
  // The condition never holds, so the loop simply runs for the full 700 ms. At 200 ms a turn a
  // living chain would add about three requests in that time.
  toolkit::runLoopUntil([] { return false; }, 700);
  // One more is allowed for a request that was already on its way when the screen went.
  EXPECT_LE(requestsTo(dev(), "/api/v1/vms", "GET").size(), loads + 1) << "the chain ends with the screen";
  EXPECT_TRUE(host.errors.empty());
}

TEST(VmListKinds, KindFromTheChoiceThePoolOrTheConfiguration) {
  // A null pool leaves the key out altogether, which is a different case from a pool whose type is
  // empty.
  auto vm = [](const Json& pool) {
    Json j = {{"vmid", "1"}, {"vmname", "a"}, {"status", "running"}};
    if (!pool.is_null()) j["pool"] = pool;
    return vmFrom(j);
  };
  // The order is the user's choice, then the pool's type, then the configured kind. "all" in
  // either case, an empty type and a missing pool name no kind and fall through to the
  // configuration. A type that does name one is lowered, so "Spice" becomes "spice".
  EXPECT_EQ(VmConnector::connectionKindFor(vm({{"connecttype", "ALL"}}), std::nullopt, "freerdp3"), "freerdp3");
  EXPECT_EQ(VmConnector::connectionKindFor(vm(nullptr), std::nullopt, "freerdp3"), "freerdp3");
  EXPECT_EQ(VmConnector::connectionKindFor(vm({{"connecttype", ""}}), std::nullopt, "spice"), "spice");
  EXPECT_EQ(VmConnector::connectionKindFor(vm({{"connecttype", "Spice"}}), std::nullopt, "freerdp3"), "spice");
  EXPECT_EQ(VmConnector::connectionKindFor(vm({{"connecttype", "spice"}}), std::string("moonlight"), "freerdp3"),
            "moonlight");
}

TEST(VmListOutcomes, ParsingTheSdksAnswer) {
  using K = VmConnector::ConnResultKind;
  struct Case {
    std::string text;
    K kind;
    std::string user, message;
  };
  // The message is the text the user will see, so an answer in no known form is kept whole: both
  // [1, 2] and plain words come back as errors with themselves as the message. AuthFailed without
  // an object is still a refused login, with no user name to offer. An Error that is empty or null
  // stays an error without text.
  const std::vector<Case> cases = {
      {R"("Success")", K::success, "", ""},
      {R"({"Success": null})", K::success, "", ""},
      {R"({"AuthFailed": {"username": "bob"}})", K::authFailed, "bob", ""},
      {R"({"AuthFailed": "bob"})", K::authFailed, "", ""},
      {R"({"Error": ""})", K::error, "", ""},
      {R"({"Error": null})", K::error, "", ""},
      {R"({"Error": "orvik.moonlight.not_installed"})", K::error, "", "orvik.moonlight.not_installed"},
      {R"({"Success": 1, "Error": "x"})", K::success, "", ""},  // tested in order
      {R"([1, 2])", K::error, "", "[1, 2]"},
      {"not json at all", K::error, "", "not json at all"},
      {"", K::error, "", ""},
  };
  for (const auto& c : cases) {
    auto r = VmConnector::parseConnectionResult(c.text);
    EXPECT_EQ(r.kind, c.kind) << c.text;
    EXPECT_EQ(r.username, c.user) << c.text;
    EXPECT_EQ(r.message, c.message) << c.text;
  }
}

TEST(VmListOutcomes, EachCodeGetsItsLocalizedText) {
  auto en = orvik_i18n::lookupAppLocalizations(orvik_i18n::Locale{"en", "", ""});
  auto zh = orvik_i18n::lookupAppLocalizations(orvik_i18n::Locale{"zh", "", ""});
  // A code counts when the whole string matches, so the one with "x." in front goes into the
  // general text. For connection_error the part after the colon is trimmed and shown alone: " TLS
  // handshake failed " becomes "TLS handshake failed". With just blanks after the colon nothing
  // would be left, so the full code is shown.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"connection_timeout", en->connectionTimeout()},
      {"connection_error: TLS handshake failed ", en->connectionFailedError("TLS handshake failed")},
      {"connection_error:   ", en->connectionFailedError("connection_error:   ")},
      {"connection_error", en->connectionFailedError("connection_error")},
      {"connection_cancelled", en->connectionFailedError("connection_cancelled")},
      {"orvik.spice.remote_viewer_not_found", en->spiceRemoteViewerNotFound()},
      {"orvik.horizon.not_installed", en->horizonClientNotInstalled()},
      {"orvik.moonlight.not_installed", en->moonlightClientNotInstalled()},
      {"orvik.error.unsupported_connection_type", en->unsupportedConnectionType()},
      {"x.orvik.spice.remote_viewer_not_found", en->connectionFailedError("x.orvik.spice.remote_viewer_not_found")},
      {"orvik.rdp.not_installed", en->connectionFailedError("orvik.rdp.not_installed")},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(VmConnector::localizeConnectionResult(*en, code), text) << code;
  EXPECT_EQ(VmConnector::localizeConnectionResult(*zh, "orvik.moonlight.not_installed"),
            zh->moonlightClientNotInstalled());
}

TEST_F(VmListState, SdkErrorsReachTheUserLocalized) {
  ScriptedHost host;
  auto s = loaded(host);
  // Desktop 102 starts out stopped, and a tap would then power it on without ever reaching the
  // viewer.
  dev().ctl("POST", "/control/vms/102/status", Json{{"status", "running"}});
  coretest::await(s->_loadVmList(true));
  // No remote-viewer (nor the real one: PATH holds only the fakes): the
  // SDK's code, and the client's own text for it.
  viewers.remove("remote-viewer");
  // Copied into a string before setenv, because the pointer from getenv may no longer be valid
  // once the variable is changed.
  std::string path = std::getenv("PATH");
  ::setenv("PATH", viewers.bin().c_str(), 1);
  coretest::await(s->_handleConnect(desktop(*s, "102")));
  ASSERT_EQ(host.errors.size(), 1u);
  EXPECT_EQ(host.errors[0], host.catalog->spiceRemoteViewerNotFound());
  // Moonlight is not installed here either.
  viewers.remove("moonlight");
  coretest::await(s->_handleConnect(desktop(*s, "101"), std::string("moonlight")));
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_EQ(host.errors.size(), 2u);
  EXPECT_EQ(host.errors[1], host.catalog->moonlightClientNotInstalled());
  // A viewer that fails: "Connection failed: " and what the SDK said.
  viewers.mode("fail");
  // PATH is whole again and xfreerdp3 is still among the fakes, so this error comes from a viewer
  // that ran and failed, not from one that was not found.
  coretest::await(s->_handleConnect(desktop(*s, "101")));
  ASSERT_EQ(host.errors.size(), 3u);
  EXPECT_EQ(host.errors[2].rfind("Connection failed: ", 0), 0u) << host.errors[2];
  EXPECT_FALSE(s->busy());
}

TEST_F(VmListState, ARefusedLoginAsksAgainUntilItConnectsOrIsCancelled) {
  ScriptedHost host;
  auto s = loaded(host);
  viewers.mode("auth");
  host.credentialAnswers.push_back(orvik::Credentials{{"username", "admin"}, {"password", "wrong"}});
  host.credentialAnswers.push_back(orvik::Credentials{{"username", "admin"}, {"password", "right pw"}});
  // The second typed password is the one that works: the viewer accepts
  // from the launch that follows the second answer.
  host.onCredentialAsk = [&](size_t asks) {
    // The hook runs when the question is put, before its answer is used. Launch one uses the
    // session's login and is refused, launch two uses "wrong" and is refused, and from the second
    // question on the viewer accepts, so launch three with "right pw" goes through.
    if (asks == 2) viewers.mode("exit0");
  };
  coretest::await(s->_handleConnect(desktop(*s, "101")));
  host.onCredentialAsk = nullptr;
  ASSERT_EQ(host.credentialAsks.size(), 2u);
  // Asked twice (the first typed password failed too), then connected.
  EXPECT_EQ(host.credentialAsks[0], (std::pair<std::string, std::string>{"101", "test"}));
  EXPECT_TRUE(host.errors.empty()) << host.errors.front();
  EXPECT_NE(viewers.stdinOf("xfreerdp3").find("/u:admin"), std::string::npos) << "the typed user name";
  EXPECT_FALSE(s->busy());

  // Cancelled: "connection_cancelled".
  viewers.mode("auth");
  // Both queued answers are used up, so this question gets none, which stands for the user closing
  // the dialog. The viewer is back to refusing, so the question does come.
  coretest::await(s->_handleConnect(desktop(*s, "101")));
  ASSERT_EQ(host.errors.size(), 1u);
  EXPECT_EQ(host.errors[0], host.catalog->connectionFailedError("connection_cancelled"));
}

TEST_F(VmListState, ALaunchSilentForTwentySecondsLiftsTheOverlayAtFifteenWithNoMessage) {
  ScriptedHost host;
  auto s = loaded(host);
  // The real SDK launch, whose answer arrives 20 s late.
  auto sdk = orvik::ConnectionLauncher::sdk();
  // Replaces one function of the launcher and still calls the real one inside, so a viewer is
  // really started. The sdk object is captured by value because the closure outlives this
  // statement in the connector.
  s->connector().launcher.fromApiData = [sdk](const std::string& a, const std::string& k, const std::string& id,
                                              const std::string& name) {
    toolkit::Promise<std::string> late;
    auto result = late.future();
    sdk.fromApiData(a, k, id, name).then([late](toolkit::Future<std::string>) mutable {
      // The promise is handed over as a parameter and not captured. A coroutine copies its
      // parameters into its own frame, while captures stay in the lambda object, a temporary that
      // is gone by the time the delay resumes.
      [](toolkit::Promise<std::string> p) -> toolkit::Task<> {
        co_await toolkit::delay(20000);
        p.setValue(R"({"Error": "late failure"})");
      }(late)
                                                     .detach();
    });
    return result;
  };
  auto start = std::chrono::steady_clock::now();
  auto done = toolkit::toFuture(s->_handleConnect(desktop(*s, "101")));
  // Without this wait the next one would pass at once, since nothing is connecting before the
  // configuration has arrived.
  ASSERT_TRUE(waitFor([&] { return s->isConnecting(); }));
  // The limit of 25 s lies beyond the late answer at 20 s. An overlay that waited for the answer
  // would therefore be seen to end, and then fail the upper bound of 17 s below.
  ASSERT_TRUE(waitFor([&] { return !s->isConnecting(); }, 25000));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 14.5);
  EXPECT_LT(seconds, 17.0);
  coretest::awaitVoid(done);
  EXPECT_TRUE(host.errors.empty());
  // The overlay lifted at about 15 s; 6.5 s more reaches 21.5 s, after the answer at 20 s. The
  // loop has to run for the answer to be delivered at all, otherwise the check below would prove
  // nothing.
  toolkit::runLoopUntil([] { return false; }, 6500);  // past the late answer
  EXPECT_TRUE(host.errors.empty()) << "the late failure is dropped";
}

TEST_F(VmListState, TwoFastTapsMakeOneConnect) {
  ScriptedHost host;
  auto s = loaded(host);
  auto vm = desktop(*s, "101");
  auto first = toolkit::toFuture(s->_handleConnect(vm));
  // Made while the first is still under way, so it has to be turned away. Its future must complete
  // all the same, which the second awaitVoid checks.
  auto second = toolkit::toFuture(s->_handleConnect(vm));
  coretest::awaitVoid(first);
  coretest::awaitVoid(second);
  EXPECT_EQ(requestsTo(dev(), "/api/v1/vms/101/config").size(), 1u);
}

TEST_F(VmListState, ARefusedOrBrokenConfigurationNeverLeavesTheOverlayUp) {
  ScriptedHost host;
  auto s = loaded(host);
  dev().ctl("POST", "/control/script",
            Json{{"path", "/api/v1/vms/101/config"}, {"status", 409}, {"body", {{"success", false}, {"message", "VM is not running"}}}});
  coretest::await(s->_handleConnect(desktop(*s, "101")));
  EXPECT_EQ(host.errors, std::vector<std::string>{"VM is not running"});
  dev().ctl("POST", "/control/script",
            Json{{"path", "/api/v1/vms/101/config"}, {"status", 200}, {"body", {{"success", true}}}});
  // Success without any data: there is nothing to connect with, and the error count below shows
  // that no message is given for it either.
  coretest::await(s->_handleConnect(desktop(*s, "101")));
  dev().ctl("POST", "/control/script",
            Json{{"path", "/api/v1/vms/101/config"}, {"status", 200}, {"body", {{"success", true}, {"data", "text"}}}});
  coretest::await(s->_handleConnect(desktop(*s, "101")));
  EXPECT_EQ(host.errors.size(), 1u) << "data that is no object ends quietly";
  EXPECT_FALSE(s->busy());
  EXPECT_FALSE(viewers.started("xfreerdp3"));

  // The server dies while the configuration is on its way: its reason shows.
  ScenarioServer dying(manyDesktops(1));
  signIn();
  auto s2 = loaded(host);
  dying.server->ctl("POST", "/control/script", Json{{"path", "/api/v1/vms/d1/config"}, {"delayMs", 3000}});
  auto done = toolkit::toFuture(s2->_handleConnect(desktop(*s2, "d1")));
  // Stopping the server before this point could hit the list or nothing at all. The flag shows
  // that the flow is in the step that fetches the configuration.
  ASSERT_TRUE(waitFor([&] { return s2->isGettingConfig(); }));
  dying.server->stop();
  coretest::awaitVoid(done);
  EXPECT_FALSE(s2->busy());
  ASSERT_EQ(host.errors.size(), 2u);
  // The host is shared by both states, so its first error is still the refusal from the top of the
  // test and this one is the second.
  EXPECT_EQ(host.errors[1].rfind("Network error: ", 0), 0u) << host.errors[1];
}

TEST_F(VmListState, TheFavouriteConnectsByItselfOncePerSignIn) {
  coretest::await(orvik::ConfigService::instance().setAutoLogin(true));
  // Both settings are in place before the screen is built, because the check for the favourite is
  // tied to its first load.
  coretest::await(orvik::FavoriteVmService::instance().setFavoriteVm("101", "win10-office"));
  ScriptedHost host;
  {
    auto s = loaded(host);
    ASSERT_TRUE(waitFor([&] { return viewers.started("xfreerdp3"); }));
    EXPECT_EQ(requestsTo(dev(), "/api/v1/vms/101/config").size(), 1u);
    // A connect is turned away while another is under way, so the reloads wait until the state is
    // idle. Otherwise a repeated automatic connect could go unnoticed.
    ASSERT_TRUE(waitFor([&] { return !s->busy(); }));
    coretest::await(s->_loadVmList());
    coretest::await(s->_loadVmList(true));
    EXPECT_EQ(requestsTo(dev(), "/api/v1/vms/101/config").size(), 1u) << "reloads do not connect again";
  }
  {
    // A new screen without a sign-out (as after a restart): the flag holds.
    auto s = loaded(host);
    // The automatic connect comes with a delay after the load, so the absence of a request means
    // something once the loop has run well past it.
    toolkit::runLoopUntil([] { return false; }, 900);
    EXPECT_EQ(requestsTo(dev(), "/api/v1/vms/101/config").size(), 1u);
    // Signing out clears it.
    host.confirmAnswers.push_back(true);
    auto auth = std::make_shared<orvik::AuthProvider>();
    // Not started, so it loads no list of its own and serves for the sign-out alone. It is given a
    // real AuthProvider, which the states from loaded() do not have.
    VmListPageState withAuth(host, auth, false);
    coretest::await(withAuth._handleLogout());
    EXPECT_EQ(host.loginShown, 1);
    EXPECT_EQ(host.confirms.back(), (std::pair<std::string, std::string>{"Logout", host.catalog->confirmLogout()}));
  }
  signIn();
  auto s = loaded(host);
  // The log still holds the request from the first screen, so the new connect makes it two.
  ASSERT_TRUE(waitFor([&] { return requestsTo(dev(), "/api/v1/vms/101/config").size() == 2; }));
  coretest::await(orvik::ConfigService::instance().setAutoLogin(false));
}

TEST_F(VmListState, AFavouriteThatIsNotListedIsNeverConnected) {
  coretest::await(orvik::ConfigService::instance().setAutoLogin(true));
  coretest::await(orvik::FavoriteVmService::instance().setFavoriteVm("105", "win10-template"));  // a template
  ScriptedHost host;
  auto s = loaded(host);
  toolkit::runLoopUntil([] { return false; }, 900);
  // Shows that the check has run and decided against it. Without this line the two empty request
  // lists could also mean that it had not come round yet.
  EXPECT_TRUE(s->autoConnectChecked());
  EXPECT_TRUE(requestsTo(dev(), "/api/v1/vms/105/config").empty());
  // A favourite that is not running would be woken by a power request instead of connected, so
  // that path is ruled out too.
  EXPECT_TRUE(requestsTo(dev(), "/api/v1/vms/105/power").empty());
  coretest::await(orvik::ConfigService::instance().setAutoLogin(false));
}

TEST_F(VmListState, TheStarMovesAndClearsTheFavourite) {
  ScriptedHost host;
  auto s = loaded(host);
  coretest::await(s->_toggleFavorite(desktop(*s, "101")));
  EXPECT_EQ(s->favoriteVmId(), std::optional<std::string>("101"));
  coretest::await(s->_toggleFavorite(desktop(*s, "107")));
  EXPECT_EQ(s->favoriteVmId(), std::optional<std::string>("107"));
  coretest::await(s->_toggleFavorite(desktop(*s, "107")));
  EXPECT_EQ(s->favoriteVmId(), std::nullopt);
  // Moving the star from 101 to 107 reports the new favourite and says nothing about the old one.
  // The "disabled" message comes when the star is taken off, so three toggles give three messages.
  EXPECT_EQ(host.successes, (std::vector<std::string>{host.catalog->autoStartEnabled("win10-office"),
                                                      host.catalog->autoStartEnabled("stream-desk"),
                                                      host.catalog->autoStartDisabled("stream-desk")}));
}

TEST_F(VmListState, LocalRebootAndPowerOffAskFirstAndReportAProgramThatCannotRun) {
  ScriptedHost host;
  auto s = loaded(host);
  // The fake has to be in place before the reboot is confirmed: the program is looked up on PATH,
  // and without it the machine running the test would be the one to reboot.
  viewers.install("systemctl");
  // Used up in order: the first reboot is cancelled, the second is confirmed, and the last answer
  // confirms the power-off.
  host.confirmAnswers = {false, true, true};
  coretest::await(s->_handleReboot());
  EXPECT_FALSE(viewers.started("systemctl")) << "cancelled";
  coretest::await(s->_handleReboot());
  ASSERT_TRUE(viewers.started("systemctl"));
  EXPECT_EQ(viewers.args("systemctl"), std::vector<std::string>{"reboot"});
  EXPECT_EQ(host.confirms[0], (std::pair<std::string, std::string>{"Reboot", "Confirm Reboot?"}));
  viewers.remove("systemctl");
  // PATH is narrowed to the fakes before the power-off, so that with the fake systemctl removed
  // the real one cannot be found in its stead. Keep the removal, the narrowing and the call in
  // this order.
  auto path = std::string(std::getenv("PATH"));
  ::setenv("PATH", viewers.bin().c_str(), 1);
  coretest::await(s->_handlePoweroff());
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_EQ(host.errors.size(), 1u);
  EXPECT_EQ(host.errors[0].rfind("Poweroff failed: ", 0), 0u) << host.errors[0];
  EXPECT_EQ(host.errorTitles[0], "Error");

  // Other languages ask in a sentence of their own.
  ScriptedHost ru("ru");
  VmListPageState inRussian(ru, nullptr, false);
  coretest::await(inRussian._handleReboot());
  EXPECT_EQ(ru.confirms[0].second, ru.catalog->confirmActionQuestion(ru.catalog->reboot()));
  // In English, joining the words gives the "Confirm Reboot?" checked above. This makes sure that
  // the Russian question is not put together in the same way.
  EXPECT_NE(ru.confirms[0].second, ru.catalog->confirm() + " " + ru.catalog->reboot() + "?");
}

TEST(VmListMenus, PowerEntriesByStatus) {
  auto en = orvik_i18n::lookupAppLocalizations(orvik_i18n::Locale{"en", "", ""});
  auto entries = [&](const std::string& status) {
    std::vector<std::string> out;
    // Each entry is written as the action sent to the server, a colon and the label shown.
    // Statuses other than running, paused and suspended get the start entry, which is how
    // "Running" with a capital ends up there.
    for (const auto& e : orvik::powerMenuEntries(vmFrom({{"vmid", "1"}, {"vmname", "a"}, {"status", status}}), *en))
      out.push_back(e.value + ":" + e.label);
    return out;
  };
  EXPECT_EQ(entries("running"), (std::vector<std::string>{"shutdown:Shutdown", "stop:Force Shutdown", "reboot:Restart",
                                                          "reset:Reset"}));
  EXPECT_EQ(entries("paused"), std::vector<std::string>{"resume:Resume"});
  EXPECT_EQ(entries("suspended"), std::vector<std::string>{"resume:Resume"});
  EXPECT_EQ(entries("stopped"), std::vector<std::string>{"start:Start"});
  EXPECT_EQ(entries("Running"), std::vector<std::string>{"start:Start"});  // compared exactly
}

TEST(VmListMenus, ConnectionKindsByBackEndThenPoolType) {
  auto kinds = [](const Json& extra) {
    Json j = {{"vmid", "1"}, {"vmname", "a"}, {"status", "running"}};
    // Merges the extra fields over a running desktop, so each case names just the back end or the
    // pool it is about.
    if (!extra.is_null()) j.update(extra);
    std::string out;
    for (const auto& e : orvik::connectionKindEntries(vmFrom(j))) out += e.value + "=" + e.label + " ";
    return out;
  };
  // The back end decides before the pool does: with "PVE" the pool's "all" has no effect, and the
  // RDP entry carries the value freerdp3 where the pool lists use freerdp.
  EXPECT_EQ(kinds({{"backend", "PVE"}, {"pool", {{"connecttype", "all"}}}}), "freerdp3=RDP spice=SPICE orvik=ORVIK ");
  EXPECT_EQ(kinds({{"backend", "hyperv"}}), "freerdp3=RDP console=Console orvik=ORVIK ");
  EXPECT_EQ(kinds({{"pool", {{"connecttype", "ALL"}}}}),
            "freerdp=RDP spice=SPICE moonlight=Moonlight blast=Blast pcoip=PCoIP orvik=ORVIK ");
  // A desktop with no pool does not get the list for "ALL": it offers Horizon, and lacks Blast and
  // PCoIP.
  EXPECT_EQ(kinds(Json::object()), "freerdp=RDP spice=SPICE Horizon=Horizon moonlight=Moonlight orvik=ORVIK ");
  EXPECT_EQ(kinds({{"pool", {{"connecttype", "orvik"}}}}), "orvik=ORVIK ");
  EXPECT_EQ(kinds({{"pool", {{"connecttype", "RDP"}}}}), "freerdp=RDP orvik=ORVIK ");
  EXPECT_EQ(kinds({{"pool", {{"connecttype", "Spice"}}}}), "spice=SPICE orvik=ORVIK ");
  EXPECT_EQ(kinds({{"pool", {{"connecttype", "pcoip"}}}}), "pcoip=PCoIP orvik=ORVIK ");
  // An unknown type falls back to RDP. The orvik entry closes each list and is not doubled when
  // the pool's type is orvik itself.
  EXPECT_EQ(kinds({{"pool", {{"connecttype", "weird"}}}}), "freerdp=RDP orvik=ORVIK ");
}

// ---- the change-password and snapshot dialogs' flows ----------------------

struct DialogHost : orvik::ProfileHost, orvik::SnapshotHost {
  // The messages come back as futures that are already complete, so a flow that waits for a dialog
  // to be dismissed goes straight on.
  toolkit::Future<void> showSuccess(const std::string& m) override {
    successes.push_back(m);
    return toolkit::Future<void>::ofValue();
  }
  toolkit::Future<void> showError(const std::string& m) override {
    errors.push_back(m);
    return toolkit::Future<void>::ofValue();
  }
  toolkit::Future<bool> confirmRestore(const std::string& m) override {
    confirms.push_back(m);
    // The answer is read when the question is asked, so a test can switch it between two restores
    // on the same host.
    return toolkit::Future<bool>::ofValue(answer);
  }
  void close() override { ++closed; }
  std::vector<std::string> successes, errors, confirms;
  bool answer = true;
  int closed = 0;
};

TEST(PasswordForm, ChecksEachFieldAsTyped) {
  auto en = orvik_i18n::lookupAppLocalizations(orvik_i18n::Locale{"en", "", ""});
  using E = std::array<std::optional<std::string>, 3>;
  const std::string none;
  struct Case {
    orvik::PasswordForm form;
    E errors;
  };
  // The errors stand in the order old, new, repeated. An empty new password asks for input and
  // does not also complain about its length, and a mismatch is reported at the repeated field. An
  // emoji outside the basic plane takes two UTF-16 units, so three of them reach the minimum of
  // six and two, with four units, do not.
  const std::vector<Case> cases = {
      {{"", "", ""}, E{"Please input old password", "Please input new password", "Please input new password again"}},
      {{"old", "12345", "12345"}, E{std::nullopt, "Password must be at least 6 characters", std::nullopt}},
      {{"old", "123456", "123456"}, E{}},
      {{"", "123456", "123456"}, E{"Please input old password", std::nullopt, std::nullopt}},
      {{"old", "123456", "123456 "}, E{std::nullopt, std::nullopt, "The two passwords do not match"}},
      {{"old", " abcd ", " abcd "}, E{}},                   // blanks count for the length
      {{"old", "😀😀😀", "😀😀😀"}, E{}},                   // six UTF-16 units
      {{"old", "😀😀", "😀😀"}, E{std::nullopt, "Password must be at least 6 characters", std::nullopt}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(orvik::ProfilePageState::validate(c.form, *en), c.errors) << c.form.newPassword;
}

TEST_F(VmListState, APasswordIsSentTrimmedAndRefusalsSayWhy) {
  DialogHost host;
  auto en = orvik_i18n::lookupAppLocalizations(orvik_i18n::Locale{"en", "", ""});
  orvik::ProfilePageState state(host, en);
  coretest::await(state._handleChangePassword({"wrong-old", "newpass1", "newpass1"}));
  EXPECT_EQ(host.errors, std::vector<std::string>{"Old password is incorrect"});
  EXPECT_EQ(host.closed, 0);
  dev().ctl("POST", "/control/script", Json{{"path", "/api/v1/user/password"}, {"status", 403}, {"body", {{"success", false}}}});
  coretest::await(state._handleChangePassword({"test1234", "newpass1", "newpass1"}));
  EXPECT_EQ(host.errors.back(), "Operation failed");
  dev().ctl("POST", "/control/script",
            Json{{"path", "/api/v1/user/password"}, {"status", 403}, {"body", {{"success", false}, {"message", 7}}}});
  coretest::await(state._handleChangePassword({"test1234", "newpass1", "newpass1"}));
  // The message is a number and not a string, so it cannot be shown as the server's reason. The
  // flow ends in its error branch, with the general text and a detail after it.
  EXPECT_EQ(host.errors.back().rfind("Operation failed: ", 0), 0u) << host.errors.back();
  EXPECT_FALSE(state.isSubmitting());
  coretest::await(state._handleChangePassword({" test1234 ", " abcd ", " abcd "}));
  EXPECT_EQ(host.successes, std::vector<std::string>{"Operation successful"});
  EXPECT_EQ(host.closed, 1);
  // " abcd " has six characters with its blanks and passes the form, but four are sent. Signing in
  // with "abcd" proves that the server stored the trimmed form; the old password was trimmed too,
  // or the change would have been refused.
  EXPECT_TRUE(coretest::await(orvik::ApiService::instance().login("test", "abcd")).success);
}

TEST(SnapshotRows, MissingFieldsShowDashes) {
  // A snaptime of 0 is a real time and must be formatted, unlike a missing one.
  Json full = {{"name", "a"}, {"snaptime", 0}, {"description", "d"}};
  EXPECT_EQ(orvik::SnapshotPageState::timeOf(orvik::Json::parse(R"({"name": "x"})")), "--");
  EXPECT_EQ(orvik::SnapshotPageState::descriptionOf(orvik::Json::parse(R"({"name": "x"})")), "--");
  EXPECT_EQ(orvik::SnapshotPageState::nameOf(orvik::Json::parse(R"({"snaptime": 1})")), "");
  // Compares the length alone, since the digits depend on the time zone of the machine.
  EXPECT_EQ(orvik::SnapshotPageState::timeOf(orvik::Json::parse(full.dump())).size(), std::string("MM-dd HH:mm").size());
}

TEST_F(VmListState, ARestoreAsksFirstAndReportsRefusalsAndNamelessSnapshots) {
  DialogHost host;
  auto en = orvik_i18n::lookupAppLocalizations(orvik_i18n::Locale{"en", "", ""});
  VmModel vm = vmFrom({{"vmid", "101"}, {"vmname", "win10-office"}, {"status", "running"}});
  orvik::SnapshotPageState state(host, vm, en);
  // The state starts loading its snapshots when it is built, so the list is waited for before rows
  // are picked from it.
  ASSERT_TRUE(waitFor([&] { return !state.isLoading(); }));
  ASSERT_EQ(state.snapshots().size(), 2u);
  // The pause between the result message and what follows it is shortened to keep the test quick.
  // It is set before the first restore reads it.
  state.resultPauseMs = 100;
  // Cancelled: nothing is sent.
  host.answer = false;
  coretest::await(state._restoreSnapshot(state.snapshots()[0]));
  EXPECT_TRUE(requestsTo(dev(), "/api/v1/vms/101/rollback").empty());
  host.answer = true;
  // Without a name: an error at once, nothing sent.
  coretest::await(state._restoreSnapshot(orvik::Json::parse(R"({"snaptime": 1})")));
  // The question comes before the name is looked at, so even a nameless snapshot is asked about,
  // with empty quotes.
  EXPECT_EQ(host.confirms.back(), "Are you sure you want to restore the VM to snapshot ''?");
  ASSERT_EQ(host.errors.size(), 1u);
  EXPECT_EQ(host.errors[0].rfind("Restore failed: ", 0), 0u);
  EXPECT_TRUE(requestsTo(dev(), "/api/v1/vms/101/rollback").empty());
  // Refused by the server: its message; the dialog stays.
  coretest::await(state._restoreSnapshot(orvik::Json::parse(R"({"name": "no-such"})")));
  ASSERT_EQ(host.errors.size(), 2u);
  EXPECT_FALSE(host.errors[1].empty());
  // After two failures the dialog is still open, so the user can pick another snapshot. The single
  // close counted further down therefore belongs to the restore that worked.
  EXPECT_EQ(host.closed, 0);
  // Restored: the success message, then the dialog closes.
  coretest::await(state._restoreSnapshot(state.snapshots()[1]));
  EXPECT_EQ(host.successes, std::vector<std::string>{"VM restored successfully"});
  EXPECT_EQ(host.closed, 1);
  EXPECT_FALSE(state.isRestoring());
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // googletest takes ownership of the environments and sets them up in the order they are added.
  // The server environment goes first, so that it is ready when Services starts the configuration
  // service; teardown runs the other way round.
  testing::AddGlobalTestEnvironment(new coretest::CoreEnvironment);
  struct Services : testing::Environment {
    void SetUp() override { coretest::await(orvik::ConfigService::instance().init()); }
  };
  testing::AddGlobalTestEnvironment(new Services);
  return RUN_ALL_TESTS();
}
