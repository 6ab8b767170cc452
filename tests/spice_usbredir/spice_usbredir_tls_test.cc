// A connection text for a TLS-only SPICE server, the way a desktop's SPICE
// data usually comes: the CA travels in the text, and the server's
// certificate is checked against it.

#include <gtest/gtest.h>
#include <spice_usbredir/spice_usbredir_io.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "spice_server_harness.h"
#include "support/test_certificates.h"

using namespace spicetest;
using spice_usbredir::SpiceUsbredir;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SpiceTlsTest : public testing::Test {
 protected:
  // The tests reach one shared SpiceUsbredir instance, so each ends by resetting it; otherwise the
  // next would start from this one's connection.
  void TearDown() override { SpiceUsbredir::instance().reset(); }
};

}  // namespace

TEST_F(SpiceTlsTest, ConnectsOverTlsWithTheCaFromTheText) {
  const auto& certs = streamtest::testCertificates();
  SpiceTestServer server(1, "tls-pw", SpiceTestServer::Tls{certs.caFile, certs.certFile, certs.keyFile});
  auto& usb = SpiceUsbredir::instance();
  std::string text = server.tlsConnectionText(readFile(certs.caFile), "CN=127.0.0.1");
  text += "password=tls-pw\n";
  ASSERT_TRUE(await(usb.spiceUsbredirInit(text)));
  auto status = await(usb.getStatus());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->spiceUrl, "spice://127.0.0.1?tls-port=" + std::to_string(server.tlsPort()));
  EXPECT_EQ(status->usbMaxChannels, 1);
  // The click below needs the inputs, so the test waits for them separately, up to ten seconds.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return usb.inputsAvailable(); }, 10000));
  // Marked just before the click, so that the list compared below holds only the codes that came
  // after it.
  server.mark();
  usb.keyClick(spice_usbredir::SpiceScancode::kUp);
  ASSERT_TRUE(server.waitForScans(4));
  // Up is an extended key: e0 48 for the press, then e0 c8 for the release, where c8 is 48 with
  // the high bit (80) set. These are the four codes waited for above.
  EXPECT_EQ(server.scansSinceMark(), (std::vector<std::string>{"e0", "48", "e0", "c8"}));
}

TEST_F(SpiceTlsTest, ACertificateTheTextDoesNotTrustIsRefused) {
  const auto& certs = streamtest::testCertificates();
  const auto& other = streamtest::testCertificates("other");
  SpiceTestServer server(1, "", SpiceTestServer::Tls{certs.caFile, certs.certFile, certs.keyFile});
  struct Row {
    const char* name;
    std::string text;
  };
  // Each row changes one thing: the first keeps the subject and swaps in the other set's CA, the
  // second keeps the CA and names another subject. A row that connects therefore tells which of
  // the two checks did not hold.
  const std::vector<Row> rows = {
      {"another CA", server.tlsConnectionText(readFile(other.caFile), "CN=127.0.0.1")},
      {"another subject", server.tlsConnectionText(readFile(certs.caFile), "CN=desktop.example.org")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(await(SpiceUsbredir::instance().spiceUsbredirInit(row.text), 30000));
  }
}
