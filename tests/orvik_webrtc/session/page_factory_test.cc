// The session page factory on tables of payloads: where the streaming
// server and path come from, the login and its fallback, the clipboard, USB
// and drive switches, the TURN settings and the SPICE connection text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvik/utils/orvik_remote_page_factory.h"

using namespace orvik;
using nlohmann::json;

namespace {

// The two fallback passwords differ on purpose, so that a test can tell which one ended up in
// which parameter. Thin mode is off unless a test changes its own copy.
OrvikRemotePageContext context() { return {"mgmt.example.org:8443", false, "session-fallback", "turn-fallback"}; }

orvik_webrtc::ReruvozovidRemotePageParams params(const json& payload) {
  return orvikRemotePageParamsFromPayload(payload, context());
}

TEST(PageFactory, StreamingServerAndPathByMode) {
  struct Case {
    const char* what;
    json payload;
    std::string server, path;
  };
  // Only a usable desktop address with no payload server and no external mode gives a direct
  // connection; it gets port 9923 and the path "/", and the proxy value is ignored. In the other
  // cases the path is the data's proxy value, or "/ws" without one. External mode must be the JSON
  // value true, and malformed payloads fall back to the management server.
  const std::vector<Case> cases = {
      {"a desktop address: direct, port 9923", {{"data", {{"ip", "192.0.2.11"}, {"proxy", "/p"}}}},
       "192.0.2.11:9923", "/"},
      {"no address: proxied through the management server", {{"data", json::object()}}, "mgmt.example.org:8443",
       "/ws"},
      {"loopback address: proxied, with the data's path", {{"data", {{"ip", "127.0.0.1"}, {"proxy", "/stream/7"}}}},
       "mgmt.example.org:8443", "/stream/7"},
      {"a server in the payload: proxied, used unchanged", {{"server", "edge.example.org"}, {"data", {{"ip", "192.0.2.11"}}}},
       "edge.example.org", "/ws"},
      {"external mode", {{"orvik_external_mode", true}, {"data", {{"ip", "192.0.2.11"}}}}, "mgmt.example.org:8443",
       "/ws"},
      {"external mode as text does not count", {{"orvik_external_mode", "true"}, {"data", {{"ip", "192.0.2.11"}}}},
       "192.0.2.11:9923", "/"},
      {"an empty address counts as absent", {{"data", {{"ip", ""}}}}, "mgmt.example.org:8443", "/ws"},
      {"data that is no object", {{"data", "nonsense"}}, "mgmt.example.org:8443", "/ws"},
      {"no object at all", json::array({1, 2}), "mgmt.example.org:8443", "/ws"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = params(c.payload);
    EXPECT_EQ(p.serverAddress, c.server);
    EXPECT_EQ(p.path, c.path);
    // The launch source does not depend on the payload, so it is checked for each case, malformed
    // ones included.
    EXPECT_EQ(p.launchSource, "deeplink");
  }
}

TEST(PageFactory, LoginStreamSettingsAndThinMode) {
  // The login lies under data, pool, pool, orvik, while bitrate and fps are read from the top
  // level of the payload.
  json payload = {{"bitrate", 8000},
                  {"fps", "60"},
                  {"data", {{"pool", {{"pool", {{"orvik", {{"user", "alice"}, {"pass", "s3cret"}}}}}}}}}};
  auto p = params(payload);
  EXPECT_EQ(p.username, "alice");
  EXPECT_EQ(p.password, "s3cret");
  EXPECT_EQ(p.bitrate, "8000") << "a number travels as its text";
  EXPECT_EQ(p.fps, "60");

  // With no login in the data, the user name is a fixed default and the password comes from the
  // context. Missing stream settings become "auto".
  auto bare = params({{"data", json::object()}});
  EXPECT_EQ(bare.username, "administrator");
  EXPECT_EQ(bare.password, "session-fallback") << "the setting, not a built-in password";
  EXPECT_EQ(bare.bitrate, "auto");
  EXPECT_EQ(bare.fps, "auto");
  EXPECT_FALSE(bare.thinMode);

  // Thin mode is taken from the context; the same payload gave no such setting of its own.
  auto ctx = context();
  ctx.thinMode = true;
  EXPECT_TRUE(orvikRemotePageParamsFromPayload(payload, ctx).thinMode);
}

TEST(PageFactory, SwitchesFromTheResource) {
  struct Case {
    const char* what;
    json resource;
    bool clipboard, toServer, toClient, usb, drives;
  };
  // The enable switches and the two clipboard directions are independent: clipboard false leaves
  // both directions on, and clipboardData "none" turns both off but leaves the clipboard enabled.
  // Only the JSON value false switches something off. A resource may also arrive as JSON text and
  // is then parsed first; text that cannot be parsed counts as absent.
  const std::vector<Case> cases = {
      {"absent: all on", nullptr, true, true, true, true, true},
      {"all false", {{"clipboard", false}, {"usbs", false}, {"drives", false}}, false, true, true, false, false},
      {"server only", {{"clipboardData", "server"}}, true, true, false, true, true},
      {"client only", {{"clipboardData", "client"}}, true, false, true, true, true},
      {"another text: neither way, still enabled", {{"clipboardData", "none"}}, true, false, false, true, true},
      {"text and 0 are not false", {{"clipboard", "false"}, {"usbs", 0}}, true, true, true, true, true},
      {"as JSON text", json(json{{"drives", false}, {"clipboardData", "client"}}.dump()), true, false, true, true,
       false},
      {"text that is not JSON", "not json {", true, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts as an empty object, so that the absent case still sends a data map and not a null.
    json data = json::object();
    // Indexing creates the missing levels on the way. A null resource is skipped, because storing
    // it would test a null entry and not an absent one.
    if (!c.resource.is_null()) data["pool"]["pool"]["resource"] = c.resource;
    auto p = params({{"data", data}});
    EXPECT_EQ(p.enableClipboard, c.clipboard);
    EXPECT_EQ(p.clipboardToServer, c.toServer);
    EXPECT_EQ(p.clipboardToClient, c.toClient);
    EXPECT_EQ(p.enableUsbRedirect, c.usb);
    EXPECT_EQ(p.enableDrives, c.drives);
  }
}

TEST(PageFactory, TurnSettings) {
  struct Case {
    const char* what;
    json payload;
    bool useTurn;
    std::vector<std::string> servers;
    std::string user, password;
  };
  const std::vector<Case> cases = {
      {"none", json::object(), false, {"0.0.0.0"}, "administrator", "turn-fallback"},
      {"a list", {{"useTurn", true}, {"turnServers", {"turn:a:3478", 5}}, {"turnUser", "u"}, {"turnPassword", "p"}},
       true, {"turn:a:3478", "5"}, "u", "p"},
      {"a list as JSON text", {{"turnServers", "[\"turn:b\"]"}}, false, {"turn:b"}, "administrator", "turn-fallback"},
      {"text that is not JSON", {{"turnServers", "turn:a,turn:b"}}, false, {"turn:a,turn:b"}, "administrator",
       "turn-fallback"},
      {"JSON text of no list", {{"turnServers", "{\"a\":1}"}}, false, {"0.0.0.0"}, "administrator", "turn-fallback"},
      {"an empty list", {{"turnServers", json::array()}}, false, {"0.0.0.0"}, "administrator", "turn-fallback"},
      {"an empty text", {{"turnServers", ""}}, false, {"0.0.0.0"}, "administrator", "turn-fallback"},
      {"useTurn as text", {{"useTurn", "true"}}, false, {"0.0.0.0"}, "administrator", "turn-fallback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = params(c.payload);
    EXPECT_EQ(p.useTurn, c.useTurn);
    EXPECT_EQ(p.turnServers, c.servers);
    EXPECT_EQ(p.turnUser, c.user);
    EXPECT_EQ(p.turnPassword, c.password);
  }
}

TEST(PageFactory, SpiceConnectionText) {
  // Every key is written even without a value, in a fixed alphabetical order, and the last line
  // has no line break. Title, type and toggle-fullscreen have defaults.
  EXPECT_EQ(params({{"data", json::object()}}).spiceConfig,
            "[virt-viewer]\nca=\nhost=\nhost-subject=\npassword=\nproxy=\nrelease-cursor=\nsecure-attention=\n"
            "title=orvik\ntls-port=\ntoggle-fullscreen=ctrl+alt+f\ntype=spice");
  // Each setting takes one line, so the certificate's CR LF pairs become a literal backslash and
  // n. An empty toggle-fullscreen replaces the default, while a null value is written as empty.
  // The port is a number and travels as its text.
  json info = {{"ca", "-----BEGIN\r\nAB\r\n-----END\r\n"},
               {"host", "192.0.2.11"},
               {"tls-port", 61000},
               {"password", "pw"},
               {"proxy", "http://proxy:3128"},
               {"toggle-fullscreen", ""},
               {"release-cursor", nullptr}};
  // The connection data is looked up under exactly this key, spriceInfo, so the spelling has to
  // match the payload's.
  EXPECT_EQ(params({{"data", {{"spriceInfo", info}}}}).spiceConfig,
            "[virt-viewer]\nca=-----BEGIN\\nAB\\n-----END\\n\nhost=192.0.2.11\nhost-subject=\npassword=pw\n"
            "proxy=http://proxy:3128\nrelease-cursor=\nsecure-attention=\ntitle=orvik\ntls-port=61000\n"
            "toggle-fullscreen=\ntype=spice");
}

TEST(PageFactory, Helpers) {
  namespace f = remote_page_factory;
  json m = {{"a", {{"b", {{"c", 3}}}}}};
  // nested() returns a pointer to the value, or null as soon as a step is missing or is not a map,
  // so callers must check it before use.
  ASSERT_NE(f::nested(m, {"a", "b", "c"}), nullptr);
  EXPECT_EQ(*f::nested(m, {"a", "b", "c"}), 3);
  EXPECT_EQ(f::nested(m, {"a", "x"}), nullptr);
  EXPECT_EQ(f::nested(m, {"a", "b", "c", "d"}), nullptr) << "a step that is no map";
  EXPECT_EQ(f::nestedString(m, {"a", "b", "c"}, "d"), "3");
  EXPECT_EQ(f::stringValue(nullptr, "d"), "d");
  json empty = "";
  // An empty text counts as missing and gives the default, just as a null pointer does.
  EXPECT_EQ(f::stringValue(&empty, "d"), "d");
  EXPECT_EQ(f::jsonMap("{\"k\":1}"), json({{"k", 1}}));
  // Anything but an object becomes an empty object, so callers can look up keys without checking
  // the type first.
  EXPECT_EQ(f::jsonMap("[1]"), json::object());
  EXPECT_EQ(f::asMap(5), json::object());
}

}  // namespace
