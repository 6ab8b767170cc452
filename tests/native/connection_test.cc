/*
 * Checks how the server's connection data becomes a running viewer, and how the viewer's behaviour
 * becomes an answer. FakeViewers installs programs under the real viewers' names; they record
 * their arguments, standard input, environment and connection file, and play back scripted output
 * and exit statuses. A launch answers JSON text: the string "Success", or an object with Error or
 * AuthFailed. Tests install and script the fakes before the launch and read the records after it.
 * For the orvik client they also take the key from the recorded environment and decode the link to
 * see what was handed over.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>

#include "connect_codes.h"
#include "connection.h"
#include "deeplink.h"
#include "fake_viewer.h"
#include "sdk_impl.h"
#include "util.h"

namespace orvik::sdk {
namespace {

using Json = nlohmann::ordered_json;
using test::FakeViewers;
using test::TempHome;
namespace codes = orvik::sdk::codes;

// The server's answer for desktop 101 as the management API gives it.
Json rdpAnswer() {
  // Each call parses a new object, so a test can erase or overwrite fields without changing what
  // the others get.
  return Json::parse(R"({"success": true, "message": "OK",
    "data": {"vmid": "101", "vmname": "win10-office", "connectType": "freerdp3", "ip": "192.0.2.10",
             "port": 3389, "username": "test",
             "pool": {"poolid": "office", "poolname": "Office", "connecttype": "all", "pool": {"rollback": true}},
             "conf": {"fullscreen": true, "domain": "CORP", "security": "nla",
                      "gateway": {"host": "gw.example", "port": 443, "sameCredentials": true}}}})");
}

// Holds only the data object, without the success wrapper. The CRLF line ends in the certificate
// and the empty proxy are there for the connection file test, which checks how both are written.
Json spiceData() {
  return Json::parse(R"({"vmid": "102", "vmname": "ubuntu-dev", "connectType": "spice", "ip": "192.0.2.11",
    "port": 5900, "username": "test", "pool": {},
    "spriceInfo": {"host": "192.0.2.11", "tls-port": 61000, "password": "ticket-5e3f",
                   "ca": "-----BEGIN CERTIFICATE-----\r\nMIIB\r\n-----END CERTIFICATE-----\r\n",
                   "host-subject": "CN=pve", "proxy": "", "toggle-fullscreen": "shift+f11"},
    "conf": {"fullscreen": false}})");
}

// The session login sits deep down, at pool.pool.orvik. The bitrate and fps are text, and the link
// test expects them to stay text.
Json orvikData() {
  return Json::parse(R"({"vmid": "107", "vmname": "stream-desk", "connectType": "orvik", "ip": "127.0.0.1",
    "port": 9923, "username": "test", "proxy": "/ws",
    "pool": {"pool": {"resource": {"clipboard": true}, "orvik": {"user": "sess-user", "pass": "one-time-8d1e"}}},
    "conf": {"bitrate": "8000", "fps": "60"}})");
}

// An answer that is not valid JSON throws here, which fails the calling test.
Json parse(const std::string& s) { return Json::parse(s); }

// Members are constructed before SetUp runs, so the temporary home is already in place when
// configInit creates the settings file.
class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Launch times are judged against this: tests that need a late event place it after 1000 ms.
    impl::connection::setSettleTime(std::chrono::milliseconds(1000));
    impl::configInit();
  }
  TempHome home;
  // Built from home, so it has to stay declared after it.
  FakeViewers fakes{home};
};

// Failures come back as text starting with "error: " and are not thrown. The success flag must be
// the boolean true, so "yes" is refused like false. Data that arrives as a JSON string is parsed
// once more, and an object with neither success nor data is taken as the connection data itself.
TEST(ConnectionData, ExtractDataTakesTheDataOutOfTheServerAnswer) {
  TempHome home;
  struct Case { std::string in, want; };
  std::vector<Case> cases = {
      {rdpAnswer().dump(), rdpAnswer()["data"].dump()},
      {R"({"success": true, "data": "{\"ip\": \"1.2.3.4\"}"})", R"({"ip":"1.2.3.4"})"},
      // A deep link's payload hands over the connection data itself.
      {R"({"ip": "1.2.3.4", "conf": null})", R"({"ip":"1.2.3.4","conf":null})"},
      {R"({"success": false, "message": "VM is not running"})", "error: VM is not running"},
      {R"({"success": false})", "error: the server refused the connection"},
      {R"({"success": "yes", "data": {}})", "error: the server refused the connection"},
      {R"({"success": true, "message": "OK"})", "error: the server sent no connection data"},
      {R"({"success": true, "data": [1]})", "error: the server's connection data is not an object"},
      {"[1,2]", "error: connection data is not a JSON object"},
      {"{\"data\": ", "error: connection data is not valid JSON"},
      {"", "error: connection data is not valid JSON"},
  };
  // Compares the exact text, so key order counts: {"ip", "conf"} must come out in that order,
  // which a key-sorting JSON type would turn round.
  for (const auto& c : cases) EXPECT_EQ(impl::connectionExtractData(c.in), c.want) << c.in;
}

TEST(ConnectionData, ParseVmConfigAnswersTheConf) {
  TempHome home;
  // The result always wraps the settings in a conf key. A missing conf gives null, and a conf that
  // arrives as JSON text is parsed into an object.
  EXPECT_EQ(parse(impl::connectionParseVmConfig(rdpAnswer()["data"].dump())),
            Json({{"conf", rdpAnswer()["data"]["conf"]}}));
  EXPECT_EQ(impl::connectionParseVmConfig(R"({"ip": "x"})"), R"({"conf":null})");
  EXPECT_EQ(impl::connectionParseVmConfig(R"({"conf": "{\"app\": \"Desktop\"}"})"), R"({"conf":{"app":"Desktop"}})");
  // Unlike connectionExtractData, this call throws on input it cannot use.
  EXPECT_THROW(impl::connectionParseVmConfig("[1]"), std::exception);
  EXPECT_THROW(impl::connectionParseVmConfig("nope"), std::exception);
}

// With sameCredentials true the gateway gets the desktop login bob and pw; with false it gets its
// own username and password. The bare conf has no such field and still yields bob and pw, so a
// missing flag counts as true. No gateway gives two empty strings, not an error.
TEST(ConnectionData, GatewayCredentials) {
  TempHome home;
  struct Case { std::string cfg; Json want; };
  std::vector<Case> cases = {
      {R"({"conf": {"gateway": {"host": "gw", "port": 443, "sameCredentials": true}}})",
       {{"gwuser", "bob"}, {"gwpass", "pw"}}},
      {R"({"conf": {"gateway": {"host": "gw", "sameCredentials": false, "username": "gwu", "password": "gwp"}}})",
       {{"gwuser", "gwu"}, {"gwpass", "gwp"}}},
      {R"({"conf": {"gateway": null}})", {{"gwuser", ""}, {"gwpass", ""}}},
      {R"({"conf": null})", {{"gwuser", ""}, {"gwpass", ""}}},
      {R"({"gateway": {"host": "gw"}})", {{"gwuser", "bob"}, {"gwpass", "pw"}}},  // a bare conf
      {"null", {{"gwuser", ""}, {"gwpass", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(impl::connectionResolveGwCredentials("bob", "pw", c.cfg)), c.want) << c.cfg;
  EXPECT_THROW(impl::connectionResolveGwCredentials("bob", "pw", "[1]"), std::exception);
}

// No fake is installed here, so each kind must answer the code of the program it would have
// needed. Several kinds share one: console needs the SPICE viewer, and blast, pcoip and "Horizon"
// with a capital need the Horizon client. An unknown or empty kind has a code of its own.
TEST_F(Launch, AMissingViewerAnswersItsCode) {
  // The orvik client is found through a setting, so it is pointed at a path that does not exist.
  impl::configSetString("orvik_client_path", home.root() + "/no-such-client");
  struct Case { const char* kind; const char* code; };
  for (auto c : {Case{"spice", codes::kSpiceViewerNotFound}, Case{"console", codes::kSpiceViewerNotFound},
                 Case{"freerdp3", codes::kRdpClientNotInstalled}, Case{"rdp", codes::kRdpClientNotInstalled},
                 Case{"moonlight", codes::kMoonlightNotInstalled}, Case{"blast", codes::kHorizonNotInstalled},
                 Case{"pcoip", codes::kHorizonNotInstalled}, Case{"Horizon", codes::kHorizonNotInstalled},
                 Case{"orvik", codes::kOrvikClientNotFound}, Case{"telnet", codes::kUnsupportedConnectionType},
                 Case{"", codes::kUnsupportedConnectionType}}) {
    Json data = rdpAnswer()["data"];
    EXPECT_EQ(parse(impl::connectionConnect(data.dump(), data["conf"].dump(), c.kind, "u", "p", "", "", "101", "x")),
              Json({{"Error", c.code}}))
        << c.kind;
  }
}

// A command line can be read by other processes on the machine through /proc, so the login,
// gateway and host options all travel on standard input, one per line.
TEST_F(Launch, FreeRdp3GetsEverySecretOnStdinAndNoneOnItsCommandLine) {
  fakes.install("xfreerdp3");
  fakes.install("xfreerdp");  // present too, but the newer one wins
  auto t0 = std::chrono::steady_clock::now();
  std::string answer = impl::connectionConnect(rdpAnswer()["data"].dump(), rdpAnswer()["data"]["conf"].dump(),
                                               "freerdp3", "bob", "S3cret-pw", "bob", "S3cret-pw", "101", "win10-office");
  EXPECT_EQ(answer, "\"Success\"");  // still running after the settle time
  // The call must come back while the viewer is still running, not when it ends.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ASSERT_TRUE(fakes.started("xfreerdp3"));
  EXPECT_FALSE(fakes.started("xfreerdp"));
  // Comparing the whole list shows that this is the only argument, so no secret can stand beside
  // it.
  EXPECT_EQ(fakes.args("xfreerdp3"), std::vector<std::string>{"/args-from:stdin"});
  std::string in = fakes.recorded("xfreerdp3", "stdin");
  for (const char* want : {"/v:192.0.2.10:3389\n", "/u:bob\n", "/d:CORP\n", "/sec:nla\n", "/f\n", "/cert:tofu\n",
                           "/g:gw.example:443\n", "/gu:bob\n", "/p:S3cret-pw\n", "/gp:S3cret-pw\n", "/t:win10-office\n"})
    EXPECT_NE(in.find(want), std::string::npos) << want;
  // The key for sealed links is meant for the orvik client alone, so other viewers must not find
  // it in their environment.
  EXPECT_EQ(fakes.recorded("xfreerdp3", "env").find(impl::deeplink::kKeyEnv), std::string::npos);
}

TEST_F(Launch, FreeRdp2ReadsThePasswordFromStdin) {
  fakes.install("xfreerdp");
  Json data = rdpAnswer()["data"];
  // Without a gateway there is just one secret, so standard input holds that password and a
  // newline and nothing else.
  data["conf"].erase("gateway");
  EXPECT_EQ(impl::connectionConnect(data.dump(), data["conf"].dump(), "freerdp", "bob", "S3cret-pw", "", "", "101", "w"),
            "\"Success\"");
  auto args = fakes.args("xfreerdp");
  // Here the options stay on the command line, and the last one tells the viewer to read the
  // password from standard input.
  EXPECT_EQ(args.back(), "/from-stdin:force");
  EXPECT_EQ(args.front(), "/v:192.0.2.10:3389");
  for (const auto& a : args) EXPECT_EQ(a.find("S3cret-pw"), std::string::npos) << a;
  EXPECT_EQ(fakes.recorded("xfreerdp", "stdin"), "S3cret-pw\n");
}

TEST_F(Launch, ARefusedLoginAnswersAuthFailedWithTheUserName) {
  fakes.install("xfreerdp3");
  fakes.mode("auth");
  // The first launch from the server's answer uses the login the server offers.
  EXPECT_EQ(parse(impl::connectionConnectFromApiData(rdpAnswer().dump(), "freerdp3", "101", "win10-office")),
            Json::parse(R"({"AuthFailed": {"username": "test"}})"));
  fakes.forget("xfreerdp3");
  EXPECT_EQ(parse(impl::connectionConnect(rdpAnswer()["data"].dump(), "null", "freerdp3", "carol", "bad", "", "", "101", "w")),
            Json::parse(R"({"AuthFailed": {"username": "carol"}})"));
}

TEST_F(Launch, AViewerThatFailsAtOnceAnswersAnError) {
  fakes.install("xfreerdp3");
  fakes.mode("fail");
  Json answer = parse(impl::connectionConnectFromApiData(rdpAnswer().dump(), "freerdp3", "101", "w"));
  ASSERT_TRUE(answer.contains("Error"));
  // Status 3 with nothing recognisable in the output gives the general message, made of the
  // program's name and its status.
  EXPECT_EQ(answer["Error"], "xfreerdp3 exited with status 3");
}

// FreeRDP's log (connection states on descriptor 3) and exit status, as real
// xfreerdp 2.11 gives them against freerdp-shadow-cli and Windows servers.
TEST_F(Launch, FreeRdpOutcomesFromItsLogAndStatus) {
  fakes.install("xfreerdp3");
  // The log texts are built up in steps: nego stops at negotiation, nla goes on to network level
  // authentication, and tlsActive skips that and reaches an active session.
  const std::string nego = "rdp_client_transition_to_state CONNECTION_STATE_INITIAL --> CONNECTION_STATE_NEGO\n";
  const std::string nla = nego + "rdp_client_transition_to_state CONNECTION_STATE_NEGO --> CONNECTION_STATE_NLA\n";
  const std::string tlsActive = nego + "Negotiated TLS security\n"
                                "rdp_client_transition_to_state CONNECTION_STATE_FINALIZATION --> CONNECTION_STATE_ACTIVE\n";
  const std::string transport = "transport_read_layer:freerdp_set_last_error_ex ERRCONNECT_CONNECT_TRANSPORT_FAILED [0x0002000D]\n"
                                "rdp_client_transition_to_state CONNECTION_STATE_NLA --> CONNECTION_STATE_INITIAL\n";
  struct Case {
    const char* name;
    std::string output;
    int status;
    Json expected;
  };
  // Neither the log nor the status is enough alone. Status 147 with a transport failure is a
  // refused login once the NLA state was reached, but an unreachable host if negotiation was as
  // far as it got. Status 143 is a changed certificate when the log speaks of a changed host key,
  // and a plain TLS failure otherwise. Statuses 132 and 134 decide with no output at all, while
  // ERRCONNECT_LOGON_FAILURE decides even with status 1.
  const Case cases[] = {
      {"NLA refused by the server", nla + transport, 147, Json{{"AuthFailed", {{"username", "carol"}}}}},
      {"logon refused after TLS", tlsActive + transport, 131, Json{{"AuthFailed", {{"username", "carol"}}}}},
      {"Windows: authentication failure", "", 132, Json{{"AuthFailed", {{"username", "carol"}}}}},
      {"Windows: logon failure", "", 134, Json{{"AuthFailed", {{"username", "carol"}}}}},
      {"logon failure in the log", "ERRCONNECT_LOGON_FAILURE [0x00020014]\n", 1, Json{{"AuthFailed", {{"username", "carol"}}}}},
      {"connection refused", nego + "transport_write:freerdp_set_last_error_ex ERRCONNECT_CONNECT_TRANSPORT_FAILED\n", 147,
       Json{{"Error", codes::kRdpHostUnreachable}}},
      {"no such host", nego + "ERRCONNECT_DNS_NAME_NOT_FOUND [0x00020005]\n", 140, Json{{"Error", codes::kRdpHostUnreachable}}},
      {"certificate changed",
       nego + "Host key for 127.0.0.1 has changed and you have requested strict checking.\nHost key verification failed.\n"
              "transport_connect_tls:freerdp_set_last_error_ex ERRCONNECT_TLS_CONNECT_FAILED [0x00020008]\n",
       143, Json{{"Error", codes::kRdpCertificateChanged}}},
      {"TLS failure", nego + "transport_connect_tls:freerdp_set_last_error_ex ERRCONNECT_TLS_CONNECT_FAILED [0x00020008]\n",
       143, Json{{"Error", codes::kRdpTlsFailed}}},
      {"anything else", "something broke\n", 3, Json{{"Error", "xfreerdp3 exited with status 3"}}},
  };
  for (const auto& c : cases) {
    // Drops the previous case's records, so each pass is judged on its own launch.
    fakes.forget("xfreerdp3");
    fakes.script(c.output, c.status);
    Json answer = parse(impl::connectionConnect(rdpAnswer()["data"].dump(), "null", "freerdp3", "carol", "pw", "", "", "101", "w"));
    EXPECT_EQ(answer, c.expected) << c.name;
  }
  // The log's settings reach the viewer, and only ours.
  std::string env = fakes.recorded("xfreerdp3", "env");
  EXPECT_NE(env.find("WLOG_FILEAPPENDER_OUTPUT_FILE_NAME=3\n"), std::string::npos);
}

// "Connected" is what the viewer shows, not how long it has run: a refusal
// that comes after the settle time is still a refusal.
TEST_F(Launch, ALateRefusalIsNotASuccess) {
  fakes.install("xfreerdp3");
  // The exit comes 1.6 seconds in, past the 1000 ms settle time. A launch judged by running time
  // alone would already have answered Success.
  fakes.scriptLate("rdp_client_transition_to_state CONNECTION_STATE_NEGO --> CONNECTION_STATE_NLA\n", 147, "1.6");
  EXPECT_EQ(parse(impl::connectionConnect(rdpAnswer()["data"].dump(), "null", "freerdp3", "carol", "pw", "", "", "101", "w")),
            Json::parse(R"({"AuthFailed": {"username": "carol"}})"));

  // Without NLA the session must also stay up for a moment after it is active.
  fakes.forget("xfreerdp3");
  // The session turns active and the viewer ends 0.3 seconds later with status 131, so reaching
  // the active state cannot be taken as success at once.
  fakes.scriptLate("Negotiated TLS security\nrdp_client_transition_to_state CONNECTION_STATE_FINALIZATION --> "
                   "CONNECTION_STATE_ACTIVE\n",
                   131, "0.3");
  EXPECT_EQ(parse(impl::connectionConnect(rdpAnswer()["data"].dump(), "null", "freerdp3", "carol", "pw", "", "", "101", "w")),
            Json::parse(R"({"AuthFailed": {"username": "carol"}})"));
}

TEST_F(Launch, AViewerThatShowsNothingCountsAsStartedOnlyAtTheBound) {
  fakes.install("xfreerdp3");
  fakes.mode("silent");
  // The bound is longer than the 1000 ms settle time, so the check on the elapsed time shows that
  // the bound ended the wait and not the settle time.
  impl::connection::setConnectBound(std::chrono::milliseconds(1500));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(impl::connectionConnect(rdpAnswer()["data"].dump(), "null", "freerdp3", "carol", "pw", "", "", "101", "w"),
            "\"Success\"");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  // The bound outlives the test and SetUp sets only the settle time, so it has to be put back for
  // the tests that follow.
  impl::connection::setConnectBound(std::chrono::milliseconds(30000));
}

// The viewer reports a refusal in its debug output and keeps running, so the launch has to read
// the output; there is no exit status to go by.
TEST_F(Launch, ARefusedSpiceConnectionIsAnErrorAndTheViewerEnds) {
  fakes.install("remote-viewer");
  struct Case {
    std::string line;
    std::string error;
  };
  // Each log line maps to a message for the user. The connection error keeps the viewer's own
  // reason after the colon, and the certificate error takes the subject out of the quotes.
  const Case cases[] = {
      {"main channel: auth failure (wrong username/password?)", "the SPICE server refused the password"},
      {"main channel: failed to connect Could not connect to 192.0.2.11: Connection refused",
       "cannot connect to the SPICE server: Could not connect to 192.0.2.11: Connection refused"},
      {"Spice-WARNING **: 23:07:05.254: ssl_verify.c:510:openssl_verify: ssl: subject 'O=Orvik,CN=other.test' "
       "verification failed",
       "the SPICE server's certificate is not for O=Orvik,CN=other.test"},
      {"zap main channel", "the SPICE server closed the connection"},
  };
  for (const auto& c : cases) {
    fakes.forget("remote-viewer");
    fakes.script("(remote-viewer:1): virt-viewer-DEBUG: 22:27:29.807: " + c.line + "\n", 0, /*keepRunning=*/true);
    EXPECT_EQ(parse(impl::connectionConnect(spiceData().dump(), "null", "spice", "", "", "", "", "102", "x")),
              Json({{"Error", c.error}}));
    pid_t pid = std::stoi(fakes.recorded("remote-viewer", "pid"));
    // Signal 0 sends nothing and only asks whether the process exists. A process that ended but
    // was not waited for would still answer 0, so this also requires it to have been reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "the viewer with its error dialog is ended";
  }
}

TEST_F(Launch, AViewerThatEndsCleanlyAtOnceIsASuccess) {
  fakes.install("remote-viewer");
  fakes.mode("exit0");
  // An end before the settle time is no failure by itself: status 0 without an error in the output
  // counts as success, as when the user closes the window quickly.
  EXPECT_EQ(impl::connectionConnect(spiceData().dump(), "null", "spice", "", "", "", "", "102", "ubuntu-dev"),
            "\"Success\"");
}

// The values come from the server or the user and end up among the viewer's options. The newline
// in the user name would become a /p: line of its own on standard input, a host starting with a
// dash could be read as an option, and a host with a space could split in two.
TEST_F(Launch, OutsideValuesCannotAddViewerArguments) {
  fakes.install("xfreerdp3");
  fakes.install("moonlight");
  Json data = rdpAnswer()["data"];
  struct Case { std::string kind, user; Json data; };
  Json badHost = data;
  badHost["ip"] = "-evil";
  Json spaceHost = data;
  spaceHost["ip"] = "1.2.3.4 /p:x";
  std::vector<Case> cases = {{"freerdp3", "bob\n/p:stolen", data}, {"freerdp3", "bob", badHost},
                             {"freerdp3", "bob", spaceHost}, {"moonlight", "bob", badHost}};
  for (const auto& c : cases) {
    Json answer = parse(impl::connectionConnect(c.data.dump(), "null", c.kind, c.user, "pw", "", "", "101", "w"));
    ASSERT_TRUE(answer.contains("Error")) << answer;
    // Only the start is compared, because the code is followed by text that names the bad value.
    EXPECT_EQ(answer["Error"].get<std::string>().rfind(codes::kInvalidConnectionData, 0), 0u) << answer;
  }
  // The values must be refused before anything is started, not by the viewer.
  EXPECT_FALSE(fakes.started("xfreerdp3"));
  EXPECT_FALSE(fakes.started("moonlight"));
}

TEST_F(Launch, RemoteViewerGetsAPrivateConnectionFileThatIsRemovedAfterwards) {
  fakes.install("remote-viewer");
  // The fake ends at once, so the removal of the connection file can be checked as soon as the
  // call returns.
  fakes.mode("exit0");
  EXPECT_EQ(impl::connectionConnectFromApiData(Json({{"success", true}, {"data", spiceData()}}).dump(), "spice", "102",
                                               "ubuntu-dev"),
            "\"Success\"");
  auto args = fakes.args("remote-viewer");
  // Has to stop the test on failure, because args[0] and args[1] are read below.
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[1], "--debug");
  // The mode and the contents are what the fake recorded while it ran; the file itself is gone by
  // now.
  EXPECT_EQ(fakes.recorded("remote-viewer", "filemode"), "600\n");
  EXPECT_FALSE(std::filesystem::exists(args[0]));  // gone once the viewer ended
  EXPECT_EQ(args[0].find("ticket"), std::string::npos);
  std::string file = fakes.recorded("remote-viewer", "file");
  // The format has one key=value per line, so the certificate's line breaks are written as a
  // backslash and an n, and the carriage returns are dropped: "\r\nMIIB\r\n" in the data ends up
  // on a single line.
  for (const char* want : {"[virt-viewer]\n", "type=spice\n", "host=192.0.2.11\n", "tls-port=61000\n",
                           "password=ticket-5e3f\n", "host-subject=CN=pve\n", "toggle-fullscreen=shift+f11\n",
                           "ca=-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END CERTIFICATE-----\\n\n",
                           "title=ubuntu-dev\n", "delete-this-file=1\n"})
    EXPECT_NE(file.find(want), std::string::npos) << want << "\n" << file;
  EXPECT_EQ(file.find("proxy="), std::string::npos);  // empty values are left out
  EXPECT_EQ(file.find('\r'), std::string::npos);

  // A value that would add a line of its own to the file is refused.
  fakes.forget("remote-viewer");
  Json bad = spiceData();
  // Written as it stands, this host would add a second password line to the file.
  bad["spriceInfo"]["host"] = "192.0.2.11\npassword=other";
  Json answer = parse(impl::connectionConnect(bad.dump(), "null", "spice", "", "", "", "", "102", "x"));
  EXPECT_TRUE(answer.contains("Error"));
  EXPECT_FALSE(fakes.started("remote-viewer"));
}

TEST_F(Launch, AConsoleUsesTheDesktopAddressAndItsTicket) {
  fakes.install("remote-viewer");
  fakes.mode("exit0");
  // There is no spriceInfo here: host and port come from the desktop's own ip and port, and the
  // password from conf.ticket. The data is also passed without the success wrapper.
  Json data = Json::parse(R"({"ip": "192.0.2.11", "port": 5901, "username": "test", "conf": {"ticket": "PVE:t1"}})");
  EXPECT_EQ(impl::connectionConnectFromApiData(data.dump(), "console", "102", "ubuntu-dev"), "\"Success\"");
  std::string file = fakes.recorded("remote-viewer", "file");
  for (const char* want : {"host=192.0.2.11\n", "port=5901\n", "password=PVE:t1\n"})
    EXPECT_NE(file.find(want), std::string::npos) << want;
}

TEST_F(Launch, MoonlightAndHorizonCommandLines) {
  fakes.install("moonlight");
  fakes.install("vmware-view");
  // Moonlight's options come from the user's settings, while the application to start comes from
  // the connection's conf.
  impl::configSetManyJson(R"({"fps": "60", "bitrate": "20000", "moonlight_decoder": "software", "moonlight_444": true})");
  Json data = rdpAnswer()["data"];
  EXPECT_EQ(impl::connectionConnect(data.dump(), R"({"app": "Steam"})", "moonlight", "", "", "", "", "101", "w"),
            "\"Success\"");
  // Order matters in this list: the options come first, then the stream command with the host and
  // the application.
  EXPECT_EQ(fakes.args("moonlight"), (std::vector<std::string>{"--fps", "60", "--bitrate", "20000", "--video-decoder",
                                                              "software", "--yuv444", "stream", "192.0.2.10", "Steam"}));
  EXPECT_EQ(impl::connectionConnect(data.dump(), R"({"brokerUrl": "https://broker.example"})", "blast", "bob",
                                    "S3cret-pw", "", "", "101", "win10-office"),
            "\"Success\"");
  auto args = fakes.args("vmware-view");
  // The broker address comes from conf, the desktop name from the last parameter, and the kind
  // "blast" becomes the protocol BLAST.
  EXPECT_EQ(args, (std::vector<std::string>{"--serverURL=https://broker.example", "--userName=bob",
                                            "--desktopName=win10-office", "--protocol=BLAST"}));
  // Together with the exact argument list above, this shows that the Horizon client is not given
  // the password at all.
  EXPECT_EQ(fakes.recorded("vmware-view", "stdin"), "");
}

TEST_F(Launch, OrvikStartsTheClientWithASealedLinkCarryingTheSession) {
  std::string client = fakes.install("desktop_runner");
  impl::configSetString("orvik_client_path", client);
  impl::configSetBool("orvik_external_mode", true);
  // Given with scheme and trailing slash on purpose; the link is expected to carry just
  // "mgmt.example:8443".
  impl::configSetString("server", "https://mgmt.example:8443/");
  EXPECT_EQ(impl::connectionConnectFromApiData(Json({{"success", true}, {"data", orvikData()}}).dump(), "orvik", "107",
                                               "stream-desk"),
            "\"Success\"");
  auto args = fakes.args("desktop_runner");
  ASSERT_EQ(args.size(), 1u);
  // The link is the single argument and holds the payload sealed. The key to open it travels apart
  // from it, in the environment.
  EXPECT_EQ(args[0].rfind("reruvozovid://connect?sealed=", 0), 0u);
  EXPECT_EQ(args[0].find("one-time-8d1e"), std::string::npos);
  std::string env = fakes.recorded("desktop_runner", "env");
  auto at = env.find(std::string(impl::deeplink::kKeyEnv) + "=");
  ASSERT_NE(at, std::string::npos);
  // The recorded environment has one NAME=value per line, so the key runs from just after the
  // equals sign to the next newline.
  std::string key = env.substr(at + std::strlen(impl::deeplink::kKeyEnv) + 1);
  key = key.substr(0, key.find('\n'));

  // decode takes the key from this process's environment, so it is set just for the call and
  // removed again before it can reach another launch.
  setenv(impl::deeplink::kKeyEnv, key.c_str(), 1);
  Json payload = impl::deeplink::decode(args[0]);
  unsetenv(impl::deeplink::kKeyEnv);
  // Has to be an ASSERT: a failed decode gives an object with an error key, and the checks below
  // would say nothing useful about it.
  ASSERT_FALSE(payload.contains("error")) << payload;
  EXPECT_EQ(payload["connectType"], "orvik");
  EXPECT_EQ(payload["vmId"], "107");
  EXPECT_EQ(payload["data"], orvikData());
  EXPECT_EQ(payload["server"], "mgmt.example:8443");
  EXPECT_EQ(payload["orvik_external_mode"], true);
  // The bitrate and fps are copied from the connection's conf to the top level of the payload,
  // still as text.
  EXPECT_EQ(payload["bitrate"], "8000");
  EXPECT_EQ(payload["fps"], "60");
  EXPECT_EQ(payload["expiresIn"], 60);
  // Both times are in milliseconds, so the link may have been made up to ten seconds before this
  // check.
  EXPECT_NEAR(payload["timestamp"].get<double>(), double(impl::nowMillis()), 10000.0);
}

// The typed login must replace the one the server issued (sess-user and its one-time password)
// inside the session data; it is not added beside it.
TEST_F(Launch, OrvikRetryPutsTheTypedLoginIntoTheSession) {
  std::string client = fakes.install("desktop_runner");
  impl::configSetString("orvik_client_path", client);
  EXPECT_EQ(impl::connectionConnect(orvikData().dump(), "null", "orvik", "dave", "typed-pw", "", "", "107", "s"),
            "\"Success\"");
  std::string env = fakes.recorded("desktop_runner", "env");
  std::string key = env.substr(env.find(std::string(impl::deeplink::kKeyEnv) + "=") + std::strlen(impl::deeplink::kKeyEnv) + 1);
  setenv(impl::deeplink::kKeyEnv, key.substr(0, key.find('\n')).c_str(), 1);
  Json payload = impl::deeplink::decode(fakes.args("desktop_runner")[0]);
  unsetenv(impl::deeplink::kKeyEnv);
  EXPECT_EQ(payload["data"]["pool"]["pool"]["orvik"], Json({{"user", "dave"}, {"pass", "typed-pw"}}));
  EXPECT_FALSE(payload.contains("server"));  // not in external mode
}

TEST_F(Launch, DirectConnectionStartsTheClientForThatAddress) {
  std::string client = fakes.install("desktop_runner");
  impl::configSetString("orvik_client_path", client);
  EXPECT_EQ(impl::connectionConnectDirect("orvik", "10.0.0.5:8443", "eve", "direct-pw"), "\"Success\"");
  std::string env = fakes.recorded("desktop_runner", "env");
  std::string key = env.substr(env.find(std::string(impl::deeplink::kKeyEnv) + "=") + std::strlen(impl::deeplink::kKeyEnv) + 1);
  setenv(impl::deeplink::kKeyEnv, key.substr(0, key.find('\n')).c_str(), 1);
  Json payload = impl::deeplink::decode(fakes.args("desktop_runner")[0]);
  unsetenv(impl::deeplink::kKeyEnv);
  EXPECT_EQ(payload["server"], "10.0.0.5:8443");
  EXPECT_EQ(payload["data"]["ip"], "10.0.0.5");
  EXPECT_EQ(payload["data"]["proxy"], "/");
  EXPECT_EQ(payload["data"]["pool"]["pool"]["orvik"], Json({{"user", "eve"}, {"pass", "direct-pw"}}));
  // A host starting with a dash is refused here just as it is when it comes from the server.
  EXPECT_EQ(parse(impl::connectionConnectDirect("orvik", "-x:1", "eve", "pw"))["Error"].get<std::string>().rfind(
                codes::kInvalidConnectionData, 0),
            0u);
}

// Ports are decimal whatever their leading zeros: "010" is port 10, not 8.
TEST_F(Launch, DirectConnectionReadsThePortInDecimal) {
  std::string client = fakes.install("desktop_runner");
  impl::configSetString("orvik_client_path", client);
  struct Case { std::string address; int port; };
  // Leading zeros do not change the base, so 0080 is 80 and 010 is 10. An address without a port
  // gets 9923.
  for (const Case& c : std::vector<Case>{{"10.0.0.5:0080", 80}, {"10.0.0.5:010", 10}, {"10.0.0.5", 9923}}) {
    ASSERT_EQ(impl::connectionConnectDirect("orvik", c.address, "eve", "pw"), "\"Success\"") << c.address;
    std::string env = fakes.recorded("desktop_runner", "env");
    std::string key = env.substr(env.find(std::string(impl::deeplink::kKeyEnv) + "=") + std::strlen(impl::deeplink::kKeyEnv) + 1);
    setenv(impl::deeplink::kKeyEnv, key.substr(0, key.find('\n')).c_str(), 1);
    Json payload = impl::deeplink::decode(fakes.args("desktop_runner")[0]);
    unsetenv(impl::deeplink::kKeyEnv);
    EXPECT_EQ(payload["data"]["port"], c.port) << c.address;
  }
  // Only digits are accepted, so hex, signs, spaces, trailing letters and an empty port are
  // refused. 0 and 65536 lie just outside the valid range of 1 to 65535, and the 20-digit number
  // does not fit in 64 bits, so it must not wrap round into a valid port.
  for (const char* bad : {"h:0x50", "h:+80", "h: 80", "h:-80", "h:", "h:0", "h:65536", "h:99999999999999999999", "h:80a"}) {
    EXPECT_EQ(parse(impl::connectionConnectDirect("orvik", bad, "eve", "pw"))["Error"].get<std::string>(),
              std::string(codes::kInvalidConnectionData) + ": port")
        << bad;
  }
}

// Runs the probe program in a process of its own and returns its output without trailing newlines.
// The argument is put in single quotes for the shell, so it must not contain one itself. The child
// inherits this process's environment, which is how PROBE_LINK gets to it.
std::string runProbe(const std::string& arg) {
  std::string cmd = std::string(ORVIK_BUILD_DIR) + "/bin/sdk_session_probe '" + arg + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(Launch, TheProcessStartedForASessionRunsItInsteadOfStartingAnother) {
  std::string client = fakes.install("desktop_runner");
  impl::configSetString("orvik_client_path", client);
  // The probe is a separate process and sees only what is on disk, so the client path has to be
  // saved first.
  impl::configSave();
  Json payload = {{"timestamp", impl::nowMillis()}, {"data", orvikData()}, {"connectType", "orvik"}, {"vmId", "107"}};
  std::string link = impl::deeplink::encode("reruvozovid", payload);
  // The link on the process's own command line: this process is the session.
  EXPECT_EQ(parse(runProbe(link)), Json({{"Error", codes::kOrvikSessionInProcess}}));
  EXPECT_FALSE(fakes.started("desktop_runner"));
  // The same link handed over otherwise (a running client): a new process.
  setenv("PROBE_LINK", link.c_str(), 1);
  // The probe's own argument is now only "-", so its command line holds no link and the launch has
  // to start the client.
  EXPECT_EQ(runProbe("-"), "\"Success\"");
  unsetenv("PROBE_LINK");
  EXPECT_TRUE(fakes.started("desktop_runner"));
}

}  // namespace
}  // namespace orvik::sdk
