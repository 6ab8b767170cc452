// The settings screens' flows on a bare main loop: the real SDK through the
// real bridge, its configuration file on disk, the devserver on loopback,
// and a scripted host in place of the widgets.
#include <gtest/gtest.h>
#include <orvik_sdk/api/config.h>
#include <orvik_sdk/api/connection.h>
#include <toolkit/main_loop.h>

#include <memory>

#include "core_test_support.h"
#include "devserver_harness.h"
#include "orvik/pages/settings/direct_connect_state.h"
#include "orvik/services/config_service.h"
#include "settings_support.h"

namespace {

using namespace settingstest;
using orvik::AdvancedSettingsState;
using orvik::DirectConnectState;
using orvik::SettingsNotice;
using orvik::SettingsState;

void freshConfig() {
  coretest::CoreEnvironment::pointAtDevServer();
  orvik_sdk::configSetManyJson(R"({"ignore_ssl": false, "language": "en", "debug": false, "thin_mode": false,
                                   "connecttype": "freerdp3", "fps": "auto", "fullscreen": false})");
  ASSERT_EQ(orvik_sdk::configSave(), "");
}

// ---- the settings card ----------------------------------------------------------

TEST(SettingsAddress, WhatTheCardAcceptsAsAServerAddress) {
  struct Case {
    const char* address;
    bool accepted;
  } cases[] = {
      {"", true},  // the built-in server
      {"https://mgmt.example.org", true},
      {"https://mgmt.example.org:8443/", true},
      {"HTTP://10.0.0.5:8080", true},
      {"mgmt.example.org", true},
      {"10.0.0.5:443", true},
      {"https://[::1]:8443", true},
      {"https://[fe80::zz]:8443", false},
      {"::1", false},
      {"https://mgmt example.org", false},
      {"https://user:secret@mgmt.example.org", false},
      {"https://mgmt.example.org:0", false},
      {"https://mgmt.example.org:70000", false},
      {"https://mgmt.example.org:", false},
      {"https://mgmt.example.org/api/v1", false},
      {"https://mgmt.example.org?x=1", false},
      {"ftp://mgmt.example.org", false},
      {"https://", false},
      {"https://-bad-.example.org", false},
      {"https://服务器.example.org", false},
      {"https://mgmt.example.org😀", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SettingsState::acceptableServerAddress(c.address), c.accepted) << c.address;
  EXPECT_FALSE(SettingsState::acceptableServerAddress(std::string(10000, 'a')));
}

TEST(SettingsLanguage, StoredCodesAndDropDownValues) {
  EXPECT_EQ(SettingsState::valueForCode(std::string("zh_TW")), "zh-tw");
  EXPECT_EQ(SettingsState::valueForCode(std::string("xx")), "zh-cn");
  EXPECT_EQ(SettingsState::valueForCode(std::nullopt), "zh-cn");
  EXPECT_EQ(SettingsState::codeForValue("en-us"), "en");
  EXPECT_EQ(SettingsState::codeForValue("en"), "en");
  EXPECT_EQ(SettingsState::codeForValue("nonsense"), "zh");
  EXPECT_EQ(SettingsState::languages().size(), 13u);
}

TEST(SettingsSave, WritesTheCardsKeysToDiskAndLeavesAdvancedValuesStoredMeanwhile) {
  freshConfig();
  ScriptedCardHost host;
  SettingsState state;
  state.attach(&host);
  // The advanced card, above this one, stores a value while this card is open.
  coretest::await(orvik::ConfigService::instance().setFps("144"));
  coretest::await(orvik::ConfigService::instance().setDebug(true));
  state.setAddress("  https://mgmt.example.org:8443  ");
  state.setIgnoreSsl(true);
  coretest::await(state.saveSettings());
  ASSERT_EQ(host.messages.shown.size(), 1u);
  EXPECT_EQ(host.messages.shown[0].notice, SettingsNotice::saveSuccess);
  Json disk = onDisk();
  EXPECT_EQ(disk["server"], "https://mgmt.example.org:8443");
  EXPECT_EQ(disk["ignore_ssl"], true);
  EXPECT_EQ(disk["language"], "en");
  EXPECT_EQ(disk["fps"], "144") << "a save of this card keeps what the advanced card stored";
  EXPECT_EQ(disk["debug"], true);
  state.detach(&host);
  orvik_sdk::configSetBool("debug", false);
}

TEST(SettingsSave, AnEmptyAddressStoresTheBuiltInServer) {
  freshConfig();
  ScriptedCardHost host;
  SettingsState state;
  state.attach(&host);
  state.setAddress("   ");
  coretest::await(state.saveSettings());
  EXPECT_EQ(onDisk()["server"], "");
  EXPECT_EQ(orvik::ConfigService::instance().serverAddress(), orvik::ConfigService::defaultServerAddress());
  state.detach(&host);
}

TEST(SettingsSave, BadAddressesAreRefusedAndNothingIsWritten) {
  for (std::string bad : std::vector<std::string>{"https://a b.example", "https://u:p@mgmt.example.org", "10.0.0.5:0", "10.0.0.5:70000",
                          "https://mgmt.example.org/desk", std::string(10000, 'x') + ".example",
                          std::string("https://\xD8\xB3\xD8\xB1\xD9\x88\xD8\xB1.example")}) {
    freshConfig();
    const std::string before = onDisk().dump();
    ScriptedCardHost host;
    SettingsState state;
    state.attach(&host);
    state.setAddress(bad);
    coretest::await(state.saveSettings());
    ASSERT_EQ(host.messages.shown.size(), 1u) << bad;
    EXPECT_EQ(host.messages.shown[0].notice, SettingsNotice::serverAddressFormatError) << bad;
    EXPECT_EQ(onDisk().dump(), before) << bad;
    state.detach(&host);
  }
}

TEST(SettingsSave, ASaveThatDoesNotReachTheDiskIsReportedAsFailed) {
  freshConfig();
  ScriptedCardHost host;
  SettingsState state;
  state.attach(&host);
  state.setAddress("https://other.example.org");
  {
    ReadOnlyConfig readOnly;
    coretest::await(state.saveSettings());
  }
  ASSERT_EQ(host.messages.shown.size(), 1u);
  EXPECT_EQ(host.messages.shown[0].notice, SettingsNotice::saveSettingsFailed);
  EXPECT_FALSE(host.messages.shown[0].detail.empty());
  EXPECT_NE(onDisk()["server"], "https://other.example.org");
  state.detach(&host);
}

TEST(SettingsLanguage, AChoiceIsStoredAtOnceAndRetitlesTheWindow) {
  freshConfig();
  ScriptedCardHost host;
  SettingsState state;
  state.attach(&host);
  int notified = 0;
  auto sub = orvik::ConfigService::instance().addListener([&] { ++notified; });
  coretest::await(state.saveLanguage("ja"));
  EXPECT_EQ(onDisk()["language"], "ja");
  EXPECT_EQ(notified, 1);
  ASSERT_EQ(host.titles.size(), 1u);
  EXPECT_EQ(host.titles[0], "ORVIKクラウドデスクトップ");
  coretest::await(state.saveLanguage("zh-tw"));
  EXPECT_EQ(onDisk()["language"], "zh_TW");
  EXPECT_EQ(host.titles.back(), "ORVIK雲桌面");
  EXPECT_TRUE(host.messages.shown.empty());
  state.detach(&host);
}

// ---- the server test -------------------------------------------------------------

struct TestCase {
  std::string name;
  std::string address;
  SettingsNotice expected;
};

SettingsNotice runTest(const std::string& address) {
  ScriptedCardHost host;
  host.messages.holdMessages = true;
  SettingsState state;
  state.attach(&host);
  state.setAddress(address);
  auto task = state.testServer();
  EXPECT_TRUE(waitFor([&] { return !host.messages.shown.empty(); }, 20000)) << address;
  if (host.messages.shown.empty()) return SettingsNotice::saveSuccess;
  auto notice = host.messages.shown[0].notice;
  if (notice == SettingsNotice::connectionTestSuccess || notice == SettingsNotice::connectionTestFailed) {
    EXPECT_TRUE(state.testing()) << "Test stays busy until its message is closed";
  }
  host.messages.closeHeld();
  coretest::await(std::move(task));
  EXPECT_FALSE(state.testing());
  state.detach(&host);
  return notice;
}

TEST(SettingsTest, GoodMalformedRefusedAndUntrustedServers) {
  freshConfig();
  auto& dev = coretest::CoreEnvironment::server();
  const std::string storedBefore = onDisk()["server"];
  // A server whose certificate comes from a CA the client does not trust.
  devtest::DevServer stranger;
  // A port nobody listens on: a refused connection.
  devtest::DevServer gone;
  std::string refused = gone.base;
  gone.stop();
  TestCase cases[] = {
      {"good", dev.base, SettingsNotice::connectionTestSuccess},
      {"blank", "   ", SettingsNotice::pleaseInputServerAddress},
      {"malformed", "https://127.0.0.1:99999", SettingsNotice::serverAddressFormatError},
      {"refused", refused, SettingsNotice::connectionTestFailed},
      {"unknown CA", stranger.base, SettingsNotice::connectionTestFailed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runTest(c.address), c.expected) << c.name;
  }
  EXPECT_EQ(onDisk()["server"], storedBefore) << "a test stores nothing";
  EXPECT_EQ(orvik_sdk::configGetString("server"), dev.base);
}

// ---- the advanced card -----------------------------------------------------------

TEST(AdvancedSettings, SaveStoresEveryKeyOnDiskAndResetReadsThemAgain) {
  freshConfig();
  ScriptedHost host;
  AdvancedSettingsState state;
  state.attach(&host);
  ASSERT_EQ(AdvancedSettingsState::keys().size(), 21u);
  state.setText("connecttype", "spice");
  state.setText("serial", "  /dev/ttyS0 ");
  state.setText("fps", "144");
  state.setFlag("moonlight_444", true);
  state.setFlag("orvik_external_mode", true);
  state.setText("sdl_renderer", "gl");
  coretest::await(state.saveSettings());
  ASSERT_EQ(host.shown.size(), 1u);
  EXPECT_EQ(host.shown[0].notice, SettingsNotice::settingsSavedSuccessfully);
  Json disk = onDisk();
  EXPECT_EQ(disk["connecttype"], "spice");
  EXPECT_EQ(disk["serial"], "  /dev/ttyS0 ") << "stored as typed";
  EXPECT_EQ(disk["fps"], "144");
  EXPECT_EQ(disk["moonlight_444"], true);
  EXPECT_EQ(disk["orvik_external_mode"], true);
  EXPECT_EQ(disk["sdl_renderer"], "gl");
  for (const auto& k : AdvancedSettingsState::keys()) EXPECT_TRUE(disk.contains(k.key)) << k.key;

  // Edits, then Reset: the stored values again, nothing written.
  const std::string before = onDisk().dump();
  state.setText("connecttype", "moonlight");
  state.setFlag("moonlight_444", false);
  state.resetSettings();
  EXPECT_EQ(state.text("connecttype"), "spice");
  EXPECT_TRUE(state.flag("moonlight_444"));
  EXPECT_EQ(host.shown.back().notice, SettingsNotice::settingsReset);
  EXPECT_EQ(onDisk().dump(), before);
  state.detach(&host);
}

TEST(AdvancedSettings, AStoredValueOutsideTheChoicesIsWrittenBackUnchanged) {
  freshConfig();
  orvik_sdk::configSetString("connecttype", "freerdp");
  ScriptedHost host;
  AdvancedSettingsState state;
  state.attach(&host);
  EXPECT_EQ(state.text("connecttype"), "freerdp");
  coretest::await(state.saveSettings());
  EXPECT_EQ(onDisk()["connecttype"], "freerdp");
  state.detach(&host);
}

TEST(AdvancedSettings, AFailedSaveIsReportedAndStopsAtTheFirstKey) {
  freshConfig();
  ScriptedHost host;
  AdvancedSettingsState state;
  state.attach(&host);
  state.setText("connecttype", "orvik");
  state.setText("fps", "60");
  {
    ReadOnlyConfig readOnly;
    coretest::await(state.saveSettings());
  }
  ASSERT_EQ(host.shown.size(), 1u);
  EXPECT_EQ(host.shown[0].notice, SettingsNotice::saveSettingsFailed);
  EXPECT_EQ(onDisk()["fps"], "auto");
  EXPECT_EQ(orvik_sdk::configGetString("fps"), "auto") << "the keys after the failed one are not written";
  state.detach(&host);
}

TEST(AdvancedSettings, FullScreenActsAtOnceButIsStoredOnlyBySave) {
  freshConfig();
  ScriptedHost host;
  AdvancedSettingsState state;
  state.attach(&host);
  coretest::await(state.setFullscreen(true));
  EXPECT_EQ(host.fullScreens, 1);
  EXPECT_EQ(onDisk()["fullscreen"], false);
  coretest::await(state.setFullscreen(false));
  EXPECT_EQ(host.fullScreens, 1);
  state.detach(&host);
}

// ---- the direct connection -------------------------------------------------------

TEST(DirectConnectAddress, TheAddressRule) {
  struct Case {
    const char* typed;
    std::optional<std::string> sent;
  } cases[] = {
      {"192.168.1.100", "192.168.1.100:9923"},
      {"desk-7", "desk-7:9923"},
      {"wss://10.0.0.5:8443/", "10.0.0.5:8443"},
      {"ws://10.0.0.5//", "10.0.0.5:9923"},
      {"  10.0.0.5:8443  ", "10.0.0.5:8443"},
      {"10.0.0.5:0080", "10.0.0.5:0080"},
      {"10.0.0.5:+80", "10.0.0.5:+80"},
      {"10.0.0.5:0x50", "10.0.0.5:0x50"},
      {"HTTP://10.0.0.5", std::nullopt},
      {"10.0.0.5:0", std::nullopt},
      {"10.0.0.5:65536", std::nullopt},
      {"10.0.0.5:", std::nullopt},
      {":9923", std::nullopt},
      {"a:b:c", std::nullopt},
      {"::1", std::nullopt},
      {"[fe80::1]:9923", std::nullopt},
      {"10.0.0.5/desk", std::nullopt},
      {"host_1", std::nullopt},
      {"desk 7", std::nullopt},
      {"wss://", std::nullopt},
      {"", std::nullopt},
      {"user:pw@10.0.0.5", std::nullopt},
      {"سيرفر", std::nullopt},
      {"desk😀", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DirectConnectState::_validateAndNormalizeAddress(c.typed), c.sent) << c.typed;
}

TEST(DirectConnectAnswer, OnlyTheSdksSuccessAnswersCountAsSuccess) {
  struct Case {
    const char* answer;
    bool ok;
  } cases[] = {
      {"\"Success\"", true},
      {"{\"Success\":null}", true},
      {"{\"Success\": {\"pid\": 4242}}", true},
      {"{\"Error\": \"the viewer said \\\"Success\\\" and then exited with status 3\"}", false},
      {"{\"Error\": \"orvik.orvik.client_not_found\"}", false},
      {"{\"AuthFailed\": {\"username\": \"eve\"}}", false},
      {"Success", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto status = DirectConnectState::_connectionResultToStatus(c.answer);
    if (c.ok)
      EXPECT_EQ(status, "ok") << c.answer;
    else
      EXPECT_EQ(status, c.answer);
  }
}

TEST(DirectConnect, TheChecksRunInOrderAndStopAtTheFirst) {
  struct Case {
    const char* address;
    const char* username;
    const char* password;
    SettingsNotice expected;
  } cases[] = {
      {"  ", "", "", SettingsNotice::pleaseInputServerAddress},
      {"host_1", "", "", SettingsNotice::serverAddressFormatError},
      {"10.0.0.5", "  ", "", SettingsNotice::pleaseInputUsername},
      {"10.0.0.5", "eve", "   ", SettingsNotice::pleaseInputPassword},
  };
  for (const auto& c : cases) {
    ScriptedHost host;
    int calls = 0;
    DirectConnectState state([&](const std::string&, const std::string&, const std::string&) {
      ++calls;
      return toolkit::Future<std::string>::ofValue("\"Success\"");
    });
    state.attach(&host);
    state.address = c.address;
    state.username = c.username;
    state.password = c.password;
    coretest::await(state._handleDirectConnect());
    ASSERT_EQ(host.shown.size(), 1u) << c.address;
    EXPECT_EQ(host.shown[0].notice, c.expected) << c.address;
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(state.isConnecting());
    state.detach(&host);
  }
}

TEST(DirectConnect, AValidEntryStartsTheClientsOwnSessionProcessWithASealedLink) {
  freshConfig();
  FakeClient client;
  ScriptedHost host;
  DirectConnectState state;
  state.attach(&host);
  state.address = " wss://127.0.0.1:8443/ ";
  state.username = "eve";
  state.password = "  direct-pw ";
  auto task = state._handleDirectConnect();
  EXPECT_TRUE(state.isConnecting());
  coretest::await(std::move(task), 30000);
  EXPECT_FALSE(state.isConnecting());
  EXPECT_TRUE(host.shown.empty()) << "a launched connection shows no message";
  ASSERT_TRUE(client.started());
  auto args = client.args();
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(args[0].rfind("reruvozovid://", 0), 0u) << args[0];
  EXPECT_EQ(args[0].find("direct-pw"), std::string::npos) << "the password never reaches a command line";
  EXPECT_NE(client.env().find("ORVIK_LINK_KEY="), std::string::npos);
  // What the SDK made of it: the sealed payload, opened with the child's key.
  std::string env = client.env();
  auto at = env.find("ORVIK_LINK_KEY=") + std::string("ORVIK_LINK_KEY=").size();
  setenv("ORVIK_LINK_KEY", env.substr(at, env.find('\n', at) - at).c_str(), 1);
  auto payload = Json::parse(orvik_sdk::connectionOrvikParseDeeplink(args[0]), nullptr, false);
  unsetenv("ORVIK_LINK_KEY");
  ASSERT_FALSE(payload.is_discarded());
  EXPECT_EQ(payload["server"], "127.0.0.1:8443");
  EXPECT_EQ(payload["data"]["pool"]["pool"]["orvik"], Json({{"user", "eve"}, {"pass", "direct-pw"}}));
  state.detach(&host);
}

TEST(DirectConnect, AnErrorAnswerIsShownWithTheRawAnswer) {
  ScriptedHost host;
  DirectConnectState state([](const std::string&, const std::string&, const std::string&) {
    return toolkit::Future<std::string>::ofValue("{\"Error\": \"refused, not \\\"Success\\\"\"}");
  });
  state.attach(&host);
  state.address = "10.0.0.5";
  state.username = "eve";
  state.password = "pw";
  coretest::await(state._handleDirectConnect());
  ASSERT_EQ(host.shown.size(), 1u);
  EXPECT_EQ(host.shown[0].notice, SettingsNotice::connectionFailed);
  EXPECT_EQ(host.shown[0].detail, "Exception: {\"Error\": \"refused, not \\\"Success\\\"\"}");
  state.detach(&host);
}

TEST(DirectConnect, CancelAbandonsASlowAttemptAndItsLateAnswerIsDropped) {
  ScriptedHost host;
  toolkit::Promise<std::string> sdk;
  std::string sentTo;
  DirectConnectState state([&](const std::string& a, const std::string&, const std::string&) {
    sentTo = a;
    return sdk.future();
  });
  state.attach(&host);
  state.address = "desk-7";
  state.username = "eve";
  state.password = "pw";
  auto task = state._handleDirectConnect();
  ASSERT_TRUE(waitFor([&] { return !sentTo.empty(); }, 5000));
  EXPECT_EQ(sentTo, "desk-7:9923");
  EXPECT_TRUE(state.isConnecting());
  EXPECT_TRUE(state.cancel());
  coretest::await(std::move(task), 2000);
  EXPECT_FALSE(state.isConnecting());
  sdk.setValue("{\"Error\": \"too late\"}");
  ASSERT_TRUE(waitFor([&] { return state.droppedAnswers() == 1; }, 5000));
  EXPECT_TRUE(host.shown.empty()) << "neither the cancel nor the late answer shows a message";
  EXPECT_FALSE(state.cancel()) << "idle: Cancel leaves the screen";
  state.detach(&host);
}

TEST(DirectConnect, AnAttemptThatNeverAnswersEndsAtItsBound) {
  ScriptedHost host;
  toolkit::Promise<std::string> never;
  DirectConnectState state([&](const std::string&, const std::string&, const std::string&) { return never.future(); },
                           300);
  state.attach(&host);
  state.address = "10.0.0.5";
  state.username = "eve";
  state.password = "pw";
  coretest::await(state._handleDirectConnect(), 5000);
  ASSERT_EQ(host.shown.size(), 1u);
  EXPECT_EQ(host.shown[0].notice, SettingsNotice::connectionTimedOut);
  EXPECT_FALSE(state.isConnecting());
  state.detach(&host);
}

TEST(DirectConnect, AScreenThatHasGoneShowsNothing) {
  ScriptedHost host;
  toolkit::Promise<std::string> sdk;
  DirectConnectState state([&](const std::string&, const std::string&, const std::string&) { return sdk.future(); });
  state.attach(&host);
  state.address = "10.0.0.5";
  state.username = "eve";
  state.password = "pw";
  auto task = state._handleDirectConnect();
  host.visible = false;
  sdk.setValue("{\"Error\": \"x\"}");
  coretest::await(std::move(task), 5000);
  EXPECT_TRUE(host.shown.empty());
  state.detach(&host);
}

}  // namespace
