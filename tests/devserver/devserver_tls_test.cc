// Start-up, TLS trust and where the two servers listen.
#include "devserver_harness.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace devtest {
namespace {

// A missing file reads as "", just like an empty one, so callers that compare contents should
// check for something in them first.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DevServerTls, AnswersOverHttpsWhenTheGeneratedCaIsTrusted) {
  DevServer server;
  // The certificate has to cover all three hosts, since libcurl checks the name as well as the
  // issuer. An IPv6 address needs brackets in a URL.
  for (const std::string host : {"127.0.0.1", "[::1]", "localhost"}) {
    HttpOptions o;
    o.caFile = server.caFile;
    HttpResult r = http("https://" + host + ":" + std::to_string(server.port) + "/api/v1/ping", o);
    // Stops the test here, because the checks below need an answer.
    ASSERT_EQ(r.curlCode, CURLE_OK) << host << ": " << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["success"], true);
  }
}

TEST(DevServerTls, RefusesTheHandshakeWithoutTheCa) {
  DevServer server;
  HttpResult withSystemStore = http(server.base + "/api/v1/ping");
  EXPECT_EQ(withSystemStore.curlCode, CURLE_PEER_FAILED_VERIFICATION) << withSystemStore.error;
  // Verification fails before any HTTP is exchanged, so no status was received.
  EXPECT_EQ(withSystemStore.status, 0);

  // Another instance's CA is a different CA: no trust across instances.
  DevServer other;
  HttpOptions o;
  o.caFile = other.caFile;
  HttpResult withOtherCa = http(server.base + "/api/v1/ping", o);
  EXPECT_EQ(withOtherCa.curlCode, CURLE_PEER_FAILED_VERIFICATION) << withOtherCa.error;
}

TEST(DevServerTls, ReusesTheCertificatesOfItsStateDirectory) {
  const std::string scratch = makeTempDir();
  const std::string state = scratch + "/state";
  std::string firstCa;
  {
    // The inner scope stops the first server before the second opens the same state directory.
    DevServer first({"--state-dir", state});
    firstCa = readFile(first.caFile);
    // Guards the comparison below, where two unreadable files would both be "" and count as equal.
    ASSERT_NE(firstCa.find("BEGIN CERTIFICATE"), std::string::npos);
  }
  DevServer second({"--state-dir", state});
  // Each instance writes its CA to its own scratch directory, so contents are compared, not paths.
  EXPECT_EQ(readFile(second.caFile), firstCa);
  EXPECT_EQ(second.api("GET", "/api/v1/ping").status, 200);

  // A damaged server key is not reused: new material, and it still serves.
  std::ofstream(state + "/server-key.pem") << "garbage";
  second.stop();
  DevServer third({"--state-dir", state});
  EXPECT_NE(readFile(third.caFile), firstCa);
  EXPECT_EQ(third.api("GET", "/api/v1/ping").status, 200);
  third.stop();
  // No DevServer owns this directory, so the test removes it, after the last server using it has
  // stopped.
  std::filesystem::remove_all(scratch);
}

TEST(DevServerTls, ControlEndpointIsPlainHttpOnIpv4LoopbackOnly) {
  DevServer server;
  EXPECT_EQ(server.ctlRaw("GET", "/control/state", std::nullopt).status, 200);
  HttpResult v6 = http("http://[::1]:" + std::to_string(server.controlPort) + "/control/state");
  // A refused connection, not an HTTP error, shows that nothing listens on this port at the IPv6
  // loopback.
  EXPECT_EQ(v6.curlCode, CURLE_COULDNT_CONNECT) << v6.error;
  // The API port speaks only TLS.
  HttpResult plain = http("http://127.0.0.1:" + std::to_string(server.port) + "/api/v1/ping");
  // Either a transport error, which leaves the status at 0, or an HTTP error answer passes.
  EXPECT_NE(plain.status, 200);
}

TEST(DevServerTls, ExitsWithAClearMessageOnABadStart) {
  std::string dir = makeTempDir();
  struct Case {
    std::string scenario;  // empty: no --scenario
    std::vector<std::string> args;
    std::string message;
  };
  // The first five cases go through a scenario file, the last two through arguments alone. The
  // 5000 nested brackets are balanced, so that case fails on depth and not on syntax.
  const std::vector<Case> cases = {
      {"{\"users\": [{\"username\": \"x\"}]}", {}, "scenario.users[0].password is required"},
      {"{\"desktops\": [{\"vmid\": \"1\", \"pool\": \"nope\"}]}", {}, "names no pool \"nope\""},
      {"{\"usres\": []}", {}, "scenario.usres is not a known member"},
      {"{\"users\": [", {}, "is not valid JSON"},
      {"{\"domains\": " + std::string(5000, '[') + std::string(5000, ']') + "}", {}, "nested too deeply"},
      {"", {"--port", "70000"}, "--port wants a number"},
      {"", {"--bogus"}, "unknown argument --bogus"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::string> args = cases[i].args;
    if (!cases[i].scenario.empty()) {
      std::string path = dir + "/s" + std::to_string(i) + ".json";
      std::ofstream(path) << cases[i].scenario;
      args.insert(args.end(), {"--scenario", path});
    }
    RunResult r = runDevServerToEnd(args);
    // Exit status 2 tells a rejected start apart from a failed execv (127) and from a killed or
    // hung process (-1).
    EXPECT_EQ(r.exitStatus, 2) << cases[i].message;
    EXPECT_NE(r.err.find(cases[i].message), std::string::npos) << r.err;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace devtest
