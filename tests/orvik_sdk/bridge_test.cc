// The real liborvik_sdk.so through the real bridge, in this process: what
// every wrapper puts on the wire, what the synchronous functions answer, and
// how the bridge passes the library's failures on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "orvik_sdk/api/config.h"
#include "orvik_sdk/api/connection.h"
#include "orvik_sdk/api/log.h"
#include "orvik_sdk/api/orvik_api.h"
#include "orvik_sdk/api/system.h"
#include "orvik_sdk/sdk_lib.h"
#include "orvik_sdk/sdk_runtime_service.h"
#include "sdk_test_support.h"

using namespace orvik_sdk;
using orvik_sdk::test::await;
using orvik_sdk::test::outcomeOf;
using testing::HasSubstr;
using testing::StartsWith;
using Bytes = std::vector<uint8_t>;
using Json = nlohmann::json;

namespace {

// Set once in main before any test runs. The tests build the expected configuration and log
// locations from it.
std::string g_home;

// Each test calls this first, so it can also run alone under a filter. After the first call it
// only hands back the stored result.
void bind() { await(SdkRuntimeService::ensureInitialized()); }

// Expected argument bytes, written out independently of the codec.
Bytes T(std::string_view s) {
  // A text is its length in bytes, as four bytes with the lowest first, then the bytes themselves
  // without a terminator. "old" becomes 03 00 00 00 6F 6C 64.
  const auto n = static_cast<uint32_t>(s.size());
  Bytes b(4 + s.size());
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(n >> (8 * i));
  std::copy(s.begin(), s.end(), b.begin() + 4);
  return b;
}
Bytes B(bool v) { return {static_cast<uint8_t>(v)}; }
// Four bytes, lowest first: 500 is 0x1F4 and becomes F4 01 00 00. The shifts work on the unsigned
// value, so negative numbers give their two's complement bytes.
Bytes I(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
          static_cast<uint8_t>(u >> 24)};
}
// An optional text starts with a presence byte. An absent one is the single byte 00, while a
// present but empty one is 01 00 00 00 00, so the library can tell the two apart.
Bytes none() { return {0}; }
Bytes some(std::string_view s) {
  Bytes b{1};
  auto t = T(s);
  b.insert(b.end(), t.begin(), t.end());
  return b;
}
// Arguments follow one another with no count and no separator, so both sides must agree on their
// order and types.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Dispatch {
  int32_t function;
  Bytes args;
};

// Records the dispatches made while it lives.
class WireTap {
 public:
  // The observer holds this, so a tap must stay where it was built. There is one observer slot: a
  // second tap alive at the same time would take over the first one's dispatches. The argument
  // bytes are copied, as the span does not own them.
  WireTap() {
    SdkLib::setDispatchObserverForTesting([this](int32_t f, std::span<const uint8_t> a) {
      seen.push_back({f, Bytes(a.begin(), a.end())});
    });
  }
  // Clears the slot before seen goes away; otherwise the next dispatch would write into a
  // destroyed vector.
  ~WireTap() { SdkLib::setDispatchObserverForTesting(nullptr); }
  std::vector<Dispatch> seen;
};

// Waits for an asynchronous call and forgets its outcome: the wire test only
// wants the call to have finished before the process moves on.
template <class T>
std::function<void()> settle(std::function<toolkit::Future<T>()> start) {
  // start runs only when the returned function is called, which puts the dispatch inside the life
  // of the row's tap. outcomeOf turns a failed call into text, which is dropped, so a refused
  // request does not end the test.
  return [start] { (void)outcomeOf([&] { await(start()); }); };
}

std::string hex(const Bytes& b) {
  std::ostringstream o;
  // The cast to int is needed because a uint8_t would be printed as a character. Values below 16
  // get a leading zero, so 10 shows as 0a.
  for (auto c : b) o << std::hex << (c < 16 ? "0" : "") << static_cast<int>(c) << ' ';
  return o.str();
}

}  // namespace

TEST(SdkBridge, BindsOnceAndRefusesASecondInit) {
  bind();
  bind();  // the stored result again
  const auto* state = SdkLib::instance().state();
  ASSERT_NE(state, nullptr);
  EXPECT_THAT(state->binding->description(), HasSubstr("opened by path"));
  EXPECT_THAT(state->binding->description(), HasSubstr("ORVIK_SDK_LIB_DIR"));

  // Calls init() directly, past the stored result that ensureInitialized answers from, to reach
  // the refusal itself.
  EXPECT_THAT(outcomeOf([] { await(SdkLib::instance().init()); }),
              AllOf(StartsWith("StateError:"), HasSubstr("must not be initialised twice")));
  // The refused attempt must leave the existing state object in place, not a rebuilt one.
  EXPECT_EQ(SdkLib::instance().state(), state);
  // The path lies below the test's own home, which shows that the library took up the isolated
  // environment rather than the user's.
  EXPECT_THAT(configGetPath(), StartsWith(g_home + "/config/orvik/"));
}

// Every function of the table through its wrapper (initApp through the API),
// with the bytes that must reach the library.
TEST(SdkBridge, EveryFunctionSendsItsNumberAndWireArguments) {
  // Binding dispatches initApp, so it has to be over before the first tap is set up, or that
  // dispatch would be counted against the first row.
  bind();
  const std::string refused = "https://127.0.0.1:9";  // the discard port: requests fail at once
  // One character but two bytes, so a length counted in characters would show up as a wrong
  // prefix.
  const std::string eAcute = "\xC3\xA9";
  struct Row {
    int32_t function;
    std::function<void()> call;
    Bytes args;
  };
  // The rows run in order. apiInit comes first so that the requests in later rows go to the
  // address that refuses them. A number may occur more than once, as with 7 and 12, to cover an
  // optional argument both absent and present. Some calls refer to the strings above, which
  // therefore have to outlive the table.
  const std::vector<Row> rows = {
      {9, [&] { apiInit(refused); }, T(refused)},
      {1, settle<std::string>([&] { return apiChangePassword("old", "n" + eAcute + "w"); }),
       cat({T("old"), T("n\xC3\xA9w")})},
      {2, [] { apiClearToken(); }, {}},
      {3, [] { apiGetBaseUrl(); }, {}},
      {4, settle<std::string>([] { return apiGetDomainList(); }), {}},
      {5, settle<std::string>([] { return apiGetSnapshotList("101"); }), T("101")},
      {6, [] { apiGetToken(); }, {}},
      {7, settle<std::string>([] { return apiGetVmConfig("101", std::nullopt); }), cat({T("101"), none()})},
      {7, settle<std::string>([] { return apiGetVmConfig("101", "rdp"); }), cat({T("101"), some("rdp")})},
      {7, settle<std::string>([] { return apiGetVmConfig("101", ""); }), cat({T("101"), some("")})},
      {8, settle<std::string>([] { return apiGetVmList(); }), {}},
      {10, [] { apiIsInitialized(); }, {}},
      {12, settle<std::string>([] { return apiLogin("u", "p", std::nullopt); }), cat({T("u"), T("p"), none()})},
      {12, settle<std::string>([] { return apiLogin("u", "p", "mac"); }), cat({T("u"), T("p"), some("mac")})},
      {15, settle<std::string>([] { return apiQrGenerate(); }), {}},
      {17, settle<std::string>([] { return apiQrStatus("s1"); }), T("s1")},
      {18, settle<std::string>([] { return apiRegister("u", "p", "Nick", "corp"); }),
       cat({T("u"), T("p"), T("Nick"), T("corp")})},
      {19, settle<std::string>([] { return apiRollbackSnapshot("101", "snap"); }), cat({T("101"), T("snap")})},
      {20, [] { apiSetToken("tok"); }, T("tok")},
      {21, settle<bool>([] { return apiTestConnection(); }), {}},
      {22, settle<std::string>([] { return apiVmPowerAction("101", "start"); }), cat({T("101"), T("start")})},
      {25, [] { configGetBool("debug", true); }, cat({T("debug"), B(true)})},
      {27, [] { configGetInt("long_press_delay", 500); }, cat({T("long_press_delay"), I(500)})},
      {28, [] { configGetPassword(); }, {}},
      {29, [] { configGetPath(); }, {}},
      {32, [] { configGetString(""); }, T("")},
      {34, [] { configInit(); }, {}},
      {40, [] { configSave(); }, {}},
      {41, [] { configSetBool("fullscreen", false); }, cat({T("fullscreen"), B(false)})},
      {44, [] { configSetManyJson("{}"); }, T("{}")},
      {45, [] { configSetPassword("pw"); }, T("pw")},
      {47, [&] { configSetString("username", eAcute); }, cat({T("username"), T(eAcute)})},
      {49, settle<std::string>([] { return connectionConnect("{}", "{}", "none", "u", "p", "gu", "gp", "101", "vm"); }),
       cat({T("{}"), T("{}"), T("none"), T("u"), T("p"), T("gu"), T("gp"), T("101"), T("vm")})},
      // The wrapper chooses the kind: always the product's own protocol.
      {50, settle<std::string>([] { return connectionConnectDirect("host:0", "u", "p"); }),
       cat({T("orvik"), T("host:0"), T("u"), T("p")})},
      {51, settle<std::string>([] { return connectionConnectFromApiData("{}", "none", "101", "vm"); }),
       cat({T("{}"), T("none"), T("101"), T("vm")})},
      {52, [] { connectionExtractData("{}"); }, T("{}")},
      {61, [] { (void)outcomeOf([] { connectionParseVmConfig("{}"); }); }, T("{}")},
      {66, [] { connectionOrvikParseDeeplink("orvik://x"); }, T("orvik://x")},
      {68, [] { connectionResolveGwCredentials("u", "p", "{}"); }, cat({T("u"), T("p"), T("{}")})},
      {76, [] { SdkLib::instance().api().initApp(); }, {}},
      {79, [] { logInit(3); }, I(3)},
      {81, [] { logSetLevel(0); }, I(0)},
      {82, [] { logWrite(2, "system", "line"); }, cat({I(2), T("system"), T("line")})},
      {96, [] { systemDecodeVmName("%E5%8A%9E"); }, T("%E5%8A%9E")},
      {104, [] { systemGetMacAddress(); }, {}},
  };

  // Collects the numbers that were really dispatched, so repeated rows for one function count
  // once.
  std::set<int32_t> covered;
  for (const auto& row : rows) {
    // A fresh tap for each row keeps one row's dispatches out of the next one's count.
    WireTap tap;
    row.call();
    // Exactly one dispatch per wrapper call. This has to be an ASSERT, because the lines below
    // index the first element.
    ASSERT_EQ(tap.seen.size(), 1u) << "function " << row.function;
    EXPECT_EQ(tap.seen[0].function, row.function);
    EXPECT_EQ(tap.seen[0].args, row.args)
        << "function " << row.function << ": sent " << hex(tap.seen[0].args) << ", expected "
        << hex(row.args);
    covered.insert(row.function);
  }
  // Compares against the function table itself, so a function added there without a row above
  // fails here by name.
  for (const auto& f : orvik::sdk::kFunctions) EXPECT_TRUE(covered.count(f.number)) << f.name;
}

TEST(SdkBridge, ConfigurationRoundTrips) {
  bind();
  configInit();
  const std::string chinese = "\xE5\x8A\x9E\xE5\x85\xAC\xE5\xAE\xA4";  // 办公室: 3 characters, 9 bytes
  configSetString("username", chinese);
  EXPECT_EQ(configGetString("username"), chinese);
  // An empty value can be stored, but it reads back just like a key that was never set. Callers of
  // configGetString cannot tell the two apart.
  configSetString("username", "");
  EXPECT_EQ(configGetString("username"), "");
  EXPECT_EQ(configGetString("no_such_key"), "");

  // Asked with both fallbacks, so a fixed answer for unknown keys would fail one of the two lines.
  EXPECT_TRUE(configGetBool("no_such_flag", true));
  EXPECT_FALSE(configGetBool("no_such_flag", false));
  configSetBool("fullscreen", true);
  EXPECT_TRUE(configGetBool("fullscreen", false));
  EXPECT_EQ(configGetInt("long_press_delay", 500), 500);
  EXPECT_EQ(configGetInt("no_such_number", -7), -7);

  // A number, a flag and a text go in through one call and are read back by their typed getters.
  // An empty return means success.
  EXPECT_EQ(configSetManyJson(R"({"fps": 30, "debug": true, "server": "https://h:1"})"), "");
  EXPECT_EQ(configGetInt("fps", 0), 30);
  EXPECT_TRUE(configGetBool("debug", false));
  EXPECT_EQ(configGetString("server"), "https://h:1");
  // Bad input is reported through the returned text, not by an exception, so a caller that ignores
  // the return value learns nothing of it.
  EXPECT_NE(configSetManyJson("not json"), "");
  EXPECT_EQ(configSave(), "");
  EXPECT_TRUE(std::filesystem::exists(configGetPath()));

  configSetPassword("s3cr" + std::string("\xC3\xA9") + "t");
  EXPECT_EQ(configGetPassword(), "s3cr\xC3\xA9t");
}

TEST(SdkBridge, ServerClientSetUpAndToken) {
  bind();
  EXPECT_EQ(apiInit("https://127.0.0.1:9/"), "");
  EXPECT_TRUE(apiIsInitialized());
  // Only the beginning is compared, which leaves open whether the trailing slash given to apiInit
  // is kept.
  EXPECT_THAT(apiGetBaseUrl(), StartsWith("https://127.0.0.1:9"));
  // An empty string stands for no token. When the whole suite runs in one process, the wire test
  // has set "tok" before this point, so the expectation also needs that token to be gone by now.
  EXPECT_EQ(apiGetToken(), "");
  apiSetToken("t0k");
  EXPECT_EQ(apiGetToken(), "t0k");
  apiClearToken();
  EXPECT_EQ(apiGetToken(), "");
  EXPECT_NE(apiInit("not a url"), "");
}

TEST(SdkBridge, AsynchronousCallsSettleOnTheMainLoop) {
  bind();
  ASSERT_EQ(apiInit("https://127.0.0.1:9"), "");
  // No server there: a request fails with the library's transport error,
  // the connection test answers false.
  EXPECT_THAT(outcomeOf([] { await(apiGetVmList()); }), StartsWith("NativeFailure: "));
  // The same refused connection that fails a request is an ordinary answer here: the future
  // completes with false and nothing is thrown.
  EXPECT_FALSE(await(apiTestConnection()));
  // An unknown connection kind is also no exception. The call succeeds and its text is a JSON
  // object with the message key under "Error", so callers have to look inside the result.
  EXPECT_EQ(Json::parse(await(connectionConnect("{}", "", "nosuchkind", "u", "p", "", "", "1", "vm"))),
            (Json{{"Error", "orvik.error.unsupported_connection_type"}}));
  EXPECT_EQ(Json::parse(await(connectionConnectFromApiData(R"({"success":true,"data":{"ip":"h"}})",
                                                           "nosuchkind", "1", "vm"))),
            (Json{{"Error", "orvik.error.unsupported_connection_type"}}));
  // 70000 is above 65535, the highest port number, and the complaint again arrives as the result
  // text.
  EXPECT_THAT(await(connectionConnectDirect("host:70000", "u", "p")), HasSubstr("port"));
  // Every settled call must have given back its reply port. The count belongs to the whole
  // process, so a port left open by an earlier test would show up here too.
  EXPECT_EQ(ReplyPorts::instance().openCount(), 0u);
}

TEST(SdkBridge, ConnectionDataPreparation) {
  bind();
  // Only the contents of "data" come back, without the envelope. The parentheses around the
  // expected Json keep the preprocessor from splitting the macro's arguments at the commas inside
  // the braces.
  EXPECT_EQ(Json::parse(connectionExtractData(R"({"success":true,"data":{"ip":"10.0.0.1"}})")),
            (Json{{"ip", "10.0.0.1"}}));
  EXPECT_THAT(connectionExtractData(R"({"success":false,"message":"no"})"), StartsWith("error:"));
  // The "ip" member is dropped and "conf" is kept. The result is used as it stands for the gateway
  // step below, so the two functions are checked against each other's format.
  const std::string conf = connectionParseVmConfig(R"({"ip":"h","conf":{"gateway":{"sameCredentials":true}}})");
  EXPECT_EQ(Json::parse(conf), (Json{{"conf", {{"gateway", {{"sameCredentials", true}}}}}}));
  // With sameCredentials set to true, the gateway gets the user's own name and password.
  EXPECT_EQ(Json::parse(connectionResolveGwCredentials("alice", "pw", conf)),
            (Json{{"gwuser", "alice"}, {"gwpass", "pw"}}));

  // {"vmId":"101","connectType":"orvik","server":"hé"}, base64url.
  const Json payload = Json::parse(connectionOrvikParseDeeplink(
      "orvik://connect?payload=eyJ2bUlkIjoiMTAxIiwiY29ubmVjdFR5cGUiOiJvcnZpayIsInNlcnZlciI6ImjDqSJ9"));
  EXPECT_EQ(payload["vmId"], "101");
  EXPECT_EQ(payload["server"], "h\xC3\xA9");
  // A link of the wrong kind gives a JSON object with an "error" member instead of an exception.
  EXPECT_TRUE(Json::parse(connectionOrvikParseDeeplink("https://not-a-link")).contains("error"));
}

TEST(SdkBridge, LogAndSystem) {
  bind();
  // A line is kept when its level is not above the current one. At level 3 the line with 2 is
  // written and the one with 4 is not; once the level is lowered to 1, a line with 2 is dropped as
  // well.
  logInit(3);
  logWrite(2, "system", "bridge test line \xC3\xA9");
  logWrite(4, "system", "above the level");
  logSetLevel(1);
  logWrite(2, "system", "below the level now");
  std::string all;
  // Gathers every file below the state directory, so the test does not depend on the name or place
  // of the log file. It reads straight after writing, which requires the lines to be in the file
  // by the time logWrite returns.
  for (const auto& e : std::filesystem::recursive_directory_iterator(g_home + "/state")) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    all += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_THAT(all, HasSubstr("bridge test line \xC3\xA9"));
  // The two absences mean something only because the check before them found the first line in the
  // same text.
  EXPECT_THAT(all, Not(HasSubstr("above the level")));
  EXPECT_THAT(all, Not(HasSubstr("below the level now")));

  EXPECT_EQ(systemDecodeVmName("%E5%8A%9E"), "\xE5\x8A\x9E");
  EXPECT_EQ(systemDecodeVmName("plain"), "plain");
  // A machine may have no usable address, in which case the answer is the word "none". Otherwise
  // it is six pairs of lower-case hex digits joined by colons.
  EXPECT_THAT(systemGetMacAddress(),
              testing::AnyOf("none", testing::MatchesRegex("([0-9a-f]{2}:){5}[0-9a-f]{2}")));
}

// "[1]" is valid JSON but not an object, so the refusal comes from the library's own check. In the
// second case C3 announces a two-byte character and 28 cannot continue it; the message counts
// arguments from 1, so 2 is the value and not the key.
TEST(SdkBridge, LibraryFailuresReachTheCallerAsNativeFailures) {
  bind();
  // The library's own message, unchanged.
  EXPECT_EQ(outcomeOf([] { connectionParseVmConfig("[1]"); }),
            "NativeFailure: connection data is not a JSON object");
  // A text argument that is not UTF-8 is refused by the library, not passed on.
  EXPECT_THAT(outcomeOf([] { configSetString("username", "\xC3\x28"); }),
              AllOf(StartsWith("NativeFailure: "), HasSubstr("argument 2 (text): malformed UTF-8")));
}

TEST(SdkBridge, ArgumentBuffersGrowThroughTheLibrary) {
  bind();
  // A capacity of 1 makes the very first append outgrow the buffer, and the second one outgrow it
  // again by far.
  NativeArgBuffer buffer(*SdkLib::instance().state()->binding, 1);
  std::string big(100000, 'z');
  buffer.append(reinterpret_cast<const uint8_t*>("ab"), 2);
  buffer.append(reinterpret_cast<const uint8_t*>(big.data()), big.size());
  // An ASSERT, since the checks below index into the bytes: 100,002 in all, with the last at index
  // 100,001.
  ASSERT_EQ(buffer.bytes().size(), big.size() + 2);
  EXPECT_GE(buffer.capacity(), big.size() + 2);
  // The first byte was written before the large append, so it also shows that growing kept the
  // earlier contents.
  EXPECT_EQ(buffer.bytes()[0], 'a');
  EXPECT_EQ(buffer.bytes()[big.size() + 1], 'z');
  // A long text goes through whole.
  const std::string longName(1 << 20, 'n');
  // 1,048,576 bytes without a percent sign, so decoding has nothing to change and the text must
  // come back equal.
  EXPECT_EQ(systemDecodeVmName(longName), longName);
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The home and the library directory must be set before the first test binds, because binding
  // happens once per process and later changes would not undo it.
  g_home = orvik_sdk::test::isolateSdkHome();
  setenv("ORVIK_SDK_LIB_DIR", ORVIK_APP_DIR "/lib", 1);
  return RUN_ALL_TESTS();
}
