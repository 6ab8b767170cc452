/*
 * Checks deep links in both directions: the encoders turn a payload into a link, and
 * connectionOrvikParseDeeplink turns a link back into JSON text, for bad links as well as good
 * ones. The round trips compare against one sample payload. Sealed links also depend on a key held
 * in the process environment, so the tests that care about it set or clear it before parsing.
 */
#include <gtest/gtest.h>

#include "connection.h"
#include "deeplink.h"
#include "sdk_impl.h"
#include "sdk_test_env.h"
#include "util.h"

namespace orvik::sdk {
namespace {

using Json = nlohmann::ordered_json;
namespace dl = impl::deeplink;

// The non-ASCII name and the password p&=?# are there to upset careless encoding: they hold
// multi-byte text and characters that delimit a URL query.
Json samplePayload() {
  return Json{{"timestamp", 1766317200000},
              {"expiresIn", 30},
              {"data", {{"ip", "192.0.2.10"}, {"vmname", "办公桌面"}, {"pool", {{"pool", {{"orvik", {{"user", "u"}, {"pass", "p&=?#"}}}}}}}}},
              {"connectType", "orvik"},
              {"vmId", "107"},
              {"server", "mgmt.example:8443"}};
}

// Json::parse throws on text that is not JSON, so a rejected link must still answer with
// well-formed JSON.
Json decodeViaSdk(const std::string& url) { return Json::parse(impl::connectionOrvikParseDeeplink(url)); }

TEST(DeepLink, EncodedLinksOfBothSchemesDecodeToThePayload) {
  test::TempHome home;
  for (const char* scheme : {"orvik", "reruvozovid"}) {
    std::string link = dl::encode(scheme, samplePayload());
    // rfind with position 0 can only match at the start, which makes this a prefix test.
    EXPECT_EQ(link.rfind(std::string(scheme) + "://connect?payload=", 0), 0u);
    // Nothing in the link needs escaping on a command line or in a browser.
    EXPECT_EQ(link.find_first_of(" +/=&#%", link.find("payload=") + 8), std::string::npos);
    EXPECT_EQ(decodeViaSdk(link), samplePayload());
  }
}

TEST(DeepLink, AcceptedVariations) {
  test::TempHome home;
  std::string text = samplePayload().dump();
  std::string std64 = impl::base64Encode(text, false);
  std::string escaped;
  // Escapes the three characters of standard base64 that are special in a query, so "a+b=" becomes
  // "a%2Bb%3D".
  for (char c : std64) escaped += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  std::string url64 = impl::base64Encode(text, true);
  for (std::string link : {"  orvik://connect?payload=" + url64 + "\n", "ORVIK://Connect/?payload=" + url64,
                           "reruvozovid://connect?payload=" + escaped, "orvik://connect?v=2&payload=" + url64 + "#x"}) {
    EXPECT_EQ(decodeViaSdk(link), samplePayload()) << link;
  }
}

TEST(DeepLink, MalformedLinksAnswerAnError) {
  test::TempHome home;
  auto b = [](const std::string& s) { return impl::base64Encode(s, true); };
  struct Case { std::string link; const char* why; };
  // Where the fault lies in the scheme or action, the payload is a valid object, so it cannot be
  // what causes the rejection.
  std::vector<Case> cases = {
      {"", "empty"},
      {"https://connect?payload=" + b("{}"), "other scheme"},
      {"orvik:connect", "no //"},
      {"orvik://", "no action"},
      {"orvik://open?payload=" + b("{}"), "unknown action"},
      {"orvik://connect", "no query"},
      {"orvik://connect?payload=", "empty payload"},
      {"orvik://connect?payload=***", "not base64"},
      {"orvik://connect?payload=%zz", "bad percent"},
      {"orvik://connect?payload=" + b("[1,2]"), "not an object"},
      {"orvik://connect?payload=" + b("{\"a\":"), "truncated JSON"},
      {"orvik://connect?payload=" + b("{\"a\":\"\xff\"}"), "not UTF-8"},
      {"orvik://connect?payload=" + std::string(300000, 'A'), "too long"},
      {"reruvozovid://connect?sealed=" + b("short"), "sealed without key"},
  };
  // A key inherited from the environment would change why the sealed case fails.
  unsetenv(dl::kKeyEnv);
  for (const auto& c : cases) {
    Json j = decodeViaSdk(c.link);
    ASSERT_TRUE(j.is_object()) << c.why;
    EXPECT_TRUE(j.contains("error") && j["error"].is_string()) << c.why << ": " << j.dump();
    // Exactly one member means no part of a payload comes back beside the error.
    EXPECT_EQ(j.size(), 1u) << c.why;
  }
}

TEST(DeepLink, SealedLinksOpenOnlyWithTheirKey) {
  test::TempHome home;
  std::string key = dl::newKey();
  std::string link = dl::encodeSealed("reruvozovid", samplePayload(), key);
  // The session's password is not readable from the link.
  EXPECT_EQ(link.find("p&=?#"), std::string::npos);
  // Base64 would hide the password from a plain search anyway, so the decoded bytes are searched
  // too.
  EXPECT_EQ(impl::base64Decode(link.substr(link.find('=') + 1))->find("p&=?#"), std::string::npos);

  unsetenv(dl::kKeyEnv);
  EXPECT_TRUE(decodeViaSdk(link).contains("error"));
  setenv(dl::kKeyEnv, dl::newKey().c_str(), 1);
  EXPECT_TRUE(decodeViaSdk(link).contains("error"));
  setenv(dl::kKeyEnv, "not-a-key", 1);
  EXPECT_TRUE(decodeViaSdk(link).contains("error"));
  // The right key stays set for the altered link below, so that failure cannot come from a missing
  // key.
  setenv(dl::kKeyEnv, key.c_str(), 1);
  EXPECT_EQ(decodeViaSdk(link), samplePayload());
  // One altered character breaks the seal.
  std::string tampered = link;
  // Stays clear of the last character, whose low bits base64 may leave unused.
  char& c = tampered[tampered.size() - 10];
  c = c == 'A' ? 'B' : 'A';
  EXPECT_TRUE(decodeViaSdk(tampered).contains("error"));
  unsetenv(dl::kKeyEnv);
}

}  // namespace
}  // namespace orvik::sdk
