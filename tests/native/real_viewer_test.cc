// The SDK's launches with the real viewers against real servers, on a
// private X server: remote-viewer against qemu's SPICE server, xfreerdp
// against freerdp-shadow-cli with NLA. Refused passwords, unreachable hosts
// and good logins each give their answer. Where a viewer or server is not
// installed the test is skipped.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <thread>

#include "connect_codes.h"
#include "connection.h"
#include "sdk_impl.h"
#include "sdk_test_env.h"
#include "xvfb.h"

namespace orvik::sdk {
namespace {

using Json = nlohmann::ordered_json;
using test::TempHome;

// Asks for execute permission and not mere presence, so a file that cannot be run also counts as
// absent and leads to a skip.
bool installed(const char* path) { return ::access(path, X_OK) == 0; }

// Lets the kernel pick the port: bind with port 0, read the choice back with getsockname, close
// the socket. Nothing holds the port after the return. The tests use it in two ways: as the port
// for a server started right away, and as a port where nobody listens, for the unreachable cases.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // sin_port stays 0 from the braces above, and a bind to port 0 is what asks the kernel for an
  // unused one.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  // The port is stored in network byte order. On a little-endian machine 40000 (0x9C40) would read
  // as 16540 (0x409C) without ntohs.
  return ntohs(a.sin_port);
}

// Makes one real TCP connection and closes it without sending a byte, so a server under test sees
// a short, silent client before the viewer comes.
bool accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Tries every 50 ms until the time is up, so 20000 ms allows about 400 tries. The steady clock
// keeps the limit right when the wall clock is set. With ms at 0 or below it returns false without
// a single try.
bool waitAccepting(int port, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A server process of the test's own, ended with the test.
struct Server {
  // Stays at -1 if no process was started, which the destructor checks for.
  pid_t pid = -1;
  Server(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log) {
    pid = testsupport::spawn(argv, env, log);
  }
  // Runs also when a failed ASSERT returns early from the test body, so no server outlives its
  // test. The guard matters because kill() reads 0 and -1 as groups of processes, not as one
  // process.
  ~Server() {
    if (pid > 0) testsupport::terminate(pid);
  }
};

// Googletest builds a new fixture for each test, so each gets its own display and home. A Server
// is a local of the test body and therefore ends before the fixture's members go: its log folder
// and display are still there while it shuts down.
class RealViewers : public ::testing::Test {
 protected:
  // Runs after the members are constructed, so configInit already finds HOME and the XDG variables
  // pointing into the private home, and the display has its name.
  void SetUp() override {
    impl::configInit();
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("PATH", "/usr/bin:/bin", 1);  // the real viewers
  }
  // The environment handed to the servers, built from the live display and home. It is separate
  // from the variables SetUp puts into the test process itself.
  std::vector<std::string> env() const {
    return {"DISPLAY=" + x.display(), "HOME=" + home.root(), "PATH=/usr/bin:/bin"};
  }
  // Members are destroyed in reverse order, so the home is removed first and the X server stops
  // last.
  testsupport::Xvfb x{1024, 768};
  TempHome home;
};

// One server answers two of the three attempts: a wrong password, then a port without a listener,
// then the right password. Success comes last, which also shows that the refusal did not keep the
// server from accepting the next client.
TEST_F(RealViewers, RemoteViewerAgainstQemuSpice) {
  if (!installed("/usr/bin/remote-viewer") || !installed("/usr/bin/qemu-system-x86_64"))
    GTEST_SKIP() << "remote-viewer or qemu-system-x86_64 is not installed";
  int port = freePort();
  // "-machine none" runs no guest, so only the SPICE server matters. The password is not given
  // directly: password-secret names the object sp0, whose data is the ticket, so the two ids must
  // agree.
  Server qemu({"/usr/bin/qemu-system-x86_64", "-nodefaults", "-machine", "none", "-display", "none", "-spice",
               "port=" + std::to_string(port) + ",addr=127.0.0.1,password-secret=sp0", "-object",
               "secret,id=sp0,data=right-ticket"},
              env(), home.root() + "/qemu.log");
  // Without this wait a slow start of qemu would look like an unreachable host. On failure the
  // server's log becomes the message.
  ASSERT_TRUE(waitAccepting(port, 20000)) << testsupport::readFile(home.root() + "/qemu.log");
  // Port and password are the only things that vary between the attempts. The nested braces of key
  // and value pairs become JSON objects.
  auto data = [&](int p, const std::string& password) {
    return Json{{"ip", "127.0.0.1"},
                {"spriceInfo", {{"host", "127.0.0.1"}, {"port", p}, {"password", password}}}}.dump();
  };
  // The whole answer is compared as text, so key order and spacing count too.
  EXPECT_EQ(impl::connectionConnect(data(port, "wrong"), "null", "spice", "", "", "", "", "102", "d"),
            Json({{"Error", "the SPICE server refused the password"}}).dump());
  // The port comes from a new freePort call, so no listener is expected there. Only a part of the
  // message is checked, and the full answer is printed on a mismatch.
  std::string unreachable = impl::connectionConnect(data(freePort(), "x"), "null", "spice", "", "", "", "", "102", "d");
  EXPECT_NE(unreachable.find("cannot connect to the SPICE server"), std::string::npos) << unreachable;
  // The answer is a JSON string, so the quotes belong to it.
  EXPECT_EQ(impl::connectionConnect(data(port, "right-ticket"), "null", "spice", "", "", "", "", "102", "d"), "\"Success\"");
}

// True only for exit status 0. In a chain joined with && the first failing command ends it, so one
// call can vouch for several steps.
bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// TLS with a certificate of our own CA: the expected subject connects, another
// one is refused before any password is sent.
TEST_F(RealViewers, RemoteViewerChecksTheSpiceServersCertificate) {
  if (!installed("/usr/bin/remote-viewer") || !installed("/usr/bin/qemu-system-x86_64") || !installed("/usr/bin/openssl"))
    GTEST_SKIP() << "remote-viewer, qemu-system-x86_64 or openssl is not installed";
  std::string dir = home.root() + "/x509";
  std::filesystem::create_directories(dir);
  // Three steps that build on each other: a self-signed CA, a key and request for the subject
  // O=Orvik, CN=spice.test, and that request signed by the CA. The names ca-cert.pem,
  // server-cert.pem and server-key.pem are fixed, as qemu looks for them in its x509-dir.
  ASSERT_TRUE(run("cd " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca-key.pem -out ca-cert.pem "
                  "-days 2 -subj '/CN=Test CA' && openssl req -newkey rsa:2048 -nodes -keyout server-key.pem -out "
                  "server.csr -subj '/O=Orvik/CN=spice.test' && openssl x509 -req -in server.csr -CA ca-cert.pem -CAkey "
                  "ca-key.pem -CAcreateserial -out server-cert.pem -days 2"));
  int port = freePort();
  // Only tls-port is given and no plain port, so a viewer cannot get through without TLS.
  Server qemu({"/usr/bin/qemu-system-x86_64", "-nodefaults", "-machine", "none", "-display", "none", "-spice",
               "tls-port=" + std::to_string(port) + ",addr=127.0.0.1,x509-dir=" + dir + ",password-secret=sp0", "-object",
               "secret,id=sp0,data=right-ticket"},
              env(), home.root() + "/qemu.log");
  ASSERT_TRUE(waitAccepting(port, 20000)) << testsupport::readFile(home.root() + "/qemu.log");
  std::string ca = testsupport::readFile(dir + "/ca-cert.pem");
  // The password is right in both attempts and only the expected subject changes, so a refusal can
  // only come from the certificate check. The CA travels as PEM text, not as a path.
  auto data = [&](const std::string& subject) {
    return Json{{"ip", "127.0.0.1"},
                {"spriceInfo",
                 {{"host", "127.0.0.1"}, {"tls-port", port}, {"password", "right-ticket"}, {"ca", ca}, {"host-subject", subject}}}}
        .dump();
  };
  // The subject is written with commas here, while the openssl command above takes the same kind
  // of name with slashes.
  EXPECT_EQ(impl::connectionConnect(data("O=Orvik,CN=other.test"), "null", "spice", "", "", "", "", "102", "d"),
            Json({{"Error", "the SPICE server's certificate is not for O=Orvik,CN=other.test"}}).dump());
  EXPECT_EQ(impl::connectionConnect(data("O=Orvik,CN=spice.test"), "null", "spice", "", "", "", "", "102", "d"), "\"Success\"");
}

// Goes through a temporary file and the openssl program, and returns an empty string when that
// gives no usable line. The caller checks the length and skips the test in that case.
std::string ntHash(const std::string& password) {
  // MD4 of the UTF-16LE password; the test's passwords are ASCII.
  std::string utf16;
  // Puts a zero byte after each character: "ab" becomes 61 00 62 00. This is right for ASCII only.
  for (char c : password) utf16 += std::string{c, '\0'};
  // The process id keeps test processes that run side by side from sharing the file. The name has
  // no spaces, so it can stand unquoted in the command.
  std::string file = "/tmp/orvik-nt-" + std::to_string(::getpid());
  { std::FILE* f = std::fopen(file.c_str(), "wb"); std::fwrite(utf16.data(), 1, utf16.size(), f); std::fclose(f); }
  // OpenSSL 3 keeps MD4 in its legacy provider, which has to be asked for by name; the default one
  // is then named as well.
  std::string cmd = "openssl dgst -md4 -provider legacy -provider default " + file + " 2>/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  char buf[256] = {};
  std::string out = p && std::fgets(buf, sizeof buf, p) ? buf : "";
  if (p) ::pclose(p);
  ::unlink(file.c_str());
  // In a line like "MD4(name)= 0f3a" the hash starts two characters after the match, and the line
  // end is trimmed below.
  auto eq = out.find("= ");
  if (eq == std::string::npos) return "";
  std::string hash = out.substr(eq + 2);
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == ' ')) hash.pop_back();
  return hash;
}

TEST_F(RealViewers, XfreerdpAgainstTheShadowServerWithNla) {
  if (!installed("/usr/bin/xfreerdp") || !installed("/usr/bin/freerdp-shadow-cli"))
    GTEST_SKIP() << "xfreerdp or freerdp-shadow-cli is not installed";
  std::string hash = ntHash("right-pw");
  // An MD4 hash is 16 bytes, thus 32 hex digits; any other length means the tool failed.
  if (hash.size() != 32) GTEST_SKIP() << "openssl cannot make an MD4 hash here";
  std::string sam = home.root() + "/sam";
  { std::FILE* f = std::fopen(sam.c_str(), "w"); std::fprintf(f, "alice::aad3b435b51404eeaad3b435b51404ee:%s:::\n", hash.c_str()); std::fclose(f); }
  int port = freePort();
  // The server checks logins against the file written above, so that file must be complete before
  // the start.
  Server shadow({"/usr/bin/freerdp-shadow-cli", "/port:" + std::to_string(port), "/bind-address:127.0.0.1", "+auth",
                 "/sec:nla", "/sam-file:" + sam},
                env(), home.root() + "/shadow.log");
  ASSERT_TRUE(waitAccepting(port, 20000)) << testsupport::readFile(home.root() + "/shadow.log");
  // Holds only the address. Unlike in the SPICE tests, user name and password go as arguments of
  // the connect call.
  auto data = [&](int p) { return Json{{"ip", "127.0.0.1"}, {"port", p}}.dump(); };
  // A refused login has an answer of its own that carries the user name, distinct from the Error
  // of the unreachable host below.
  EXPECT_EQ(impl::connectionConnect(data(port), "null", "freerdp2", "alice", "wrong", "", "", "101", "d"),
            Json({{"AuthFailed", {{"username", "alice"}}}}).dump());
  EXPECT_EQ(impl::connectionConnect(data(freePort()), "null", "freerdp2", "alice", "x", "", "", "101", "d"),
            Json({{"Error", codes::kRdpHostUnreachable}}).dump());
  EXPECT_EQ(impl::connectionConnect(data(port), "null", "freerdp2", "alice", "right-pw", "", "", "101", "d"), "\"Success\"");
}

}  // namespace
}  // namespace orvik::sdk
