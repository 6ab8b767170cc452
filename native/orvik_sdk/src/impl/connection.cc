/*
 * Turns connection data into a running viewer and reports the outcome as a JSON connect result.
 * The calls that start a viewer meet in launchImpl(), where launchKind() picks a prepare function
 * by connection type. That function checks the values and fills in a Viewer, or gives a ready
 * answer. runViewer() then spawns the program, follows its output until it has connected, ended or
 * run out of time, and leaves a thread behind to reap it. Shared state is three atomics: two time
 * bounds and the flag set by noteDecodedLink().
 */
#include "connection.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "config_store.h"
#include "connect_codes.h"
#include "deeplink.h"
#include "log.h"
#include "util.h"

extern char** environ;

namespace orvik::sdk::impl::connection {
namespace {

constexpr char kTarget[] = "sdk.connection";
// How long a viewer with no readable events must stay up to count as started. It also caps the
// logon grace for RDP.
std::atomic<int64_t> gSettleMs{5000};
// Set by noteDecodedLink() and read by prepareOrvik(); once set, it stays so for the life of the
// process.
std::atomic<bool> gSessionProcess{false};

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Reads a scalar as text, so "port": 3389 and "port": "3389" look alike to callers. Objects,
// arrays and fractions count as missing. An empty text is returned as it is and does not bring in
// the fallback.
std::string str(const Json& obj, const char* key, const std::string& fallback = "") {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer() || it->is_number_unsigned()) return std::to_string(it->get<int64_t>());
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  return fallback;
}

// Only a real JSON boolean counts: the text "true" gives no value, and the caller's own default
// applies.
std::optional<bool> flag(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// A port is written in decimal digits only: "0080" is port 80, never octal,
// and a sign, a space or a hexadecimal prefix is refused.
int decimalPort(const std::string& text) {
  // Allows leading zeros but bounds the length; what is still too large fails the range check
  // below. "3389" gives 3389, "70000" and "+80" give -1.
  if (text.empty() || text.size() > 10) return -1;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return -1;
  long v = std::strtol(text.c_str(), nullptr, 10);
  return v < 1 || v > 65535 ? -1 : static_cast<int>(v);
}

// A missing or empty value gives the fallback, but a malformed one gives -1, which callers must
// refuse: a bad port never turns quietly into the default.
int port(const Json& obj, const char* key, int fallback) {
  std::string p = str(obj, key);
  if (p.empty()) return fallback;
  return decimalPort(p);
}

// Does not throw on bad text: callers test the result with is_discarded() or is_object(). One
// level of quoting is undone, so a JSON string that holds "{}" gives the empty object.
Json parseObject(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_string()) j = Json::parse(j.get<std::string>(), nullptr, false);  // JSON held as text
  return j;
}

// Viewer files and arguments sent through stdin hold one entry a line, so a line break inside a
// value would begin an entry of its own.
bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }
bool hasControl(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Without the cast, bytes from 0x80 up could be negative and pass for control characters;
    // UTF-8 names must get through.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}
// A value that becomes a viewer argument of its own must not pass for an option.
bool safeWord(const std::string& s) { return !s.empty() && s[0] != '-' && !hasControl(s); }

// ---- finding and starting a viewer ------------------------------------------

std::optional<std::string> findOnPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t colon = path.find(':', pos);
    std::string dir = path.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    // Relative entries (and the empty one, which means ".") would let the
    // current directory choose the viewer.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/" + name;
      struct stat st{};
      // stat() follows symbolic links, so a link to a program is accepted. The regular file test
      // is needed because a folder can have execute permission too.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  return std::nullopt;
}

bool isExecutableFile(const std::string& p) {
  struct stat st{};
  return !p.empty() && p[0] == '/' && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(p.c_str(), X_OK) == 0;
}

// How a viewer tells that it has connected, or why it has not.
enum class Watch {
  kTime,          // nothing to read: still running after the settle time counts as started
  kFreeRdp,       // its connection states, through its log (WLog) on descriptor 3
  kRemoteViewer,  // its main channel's events, in its --debug output
};

// All that runViewer() needs to know, filled in by a prepare function. runViewer() takes over the
// temporary files and removes them when the start fails or the viewer ends.
struct Viewer {
  std::string program;  // absolute path
  std::vector<std::string> args;
  std::string stdinData;  // secrets travel here, never in args
  std::vector<std::string> extraEnv;
  std::vector<std::string> tempFiles;  // removed once the viewer has ended
  Watch watch = Watch::kTime;
  std::string username;  // reported with an authentication failure
  // Lets a session dropped just after logon be read as a refused password only if there was a
  // password to refuse.
  bool hasPassword = false;
};

void removeFiles(const std::vector<std::string>& files) {
  for (const auto& f : files) ::unlink(f.c_str());
}

// Turns the status from waitpid() into words for logs and errors, such as "exited with status 131"
// or "was killed by signal 9".
std::string describeStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exited with status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) return "was killed by signal " + std::to_string(WTERMSIG(waitStatus));
  return "ended";
}

// Keeps only the last 16 KiB, so a talkative viewer cannot use up memory while its closing
// messages remain.
void appendTail(std::string& buf, const char* data, size_t n) {
  constexpr size_t kKeep = 16 * 1024;
  buf.append(data, n);
  if (buf.size() > kKeep) buf.erase(0, buf.size() - kKeep);
}

// Line ends at the very end go first, or the last line of "a\nb\n" would be empty instead of "b".
// The cut at 300 bytes keeps log entries short.
std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  auto nl = t.find_last_of('\n');
  std::string line = nl == std::string::npos ? t : t.substr(nl + 1);
  if (line.size() > 300) line.resize(300);
  return line;
}

bool contains(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

// What the viewer's output has said so far.
struct Observed {
  // FreeRDP
  std::string state;  // the last connection state it entered, other than the initial one
  bool nla = false;   // network level authentication was negotiated
  // Set on the first entry into the active state; the logon grace is counted from here.
  std::optional<std::chrono::steady_clock::time_point> activeAt;
  // remote-viewer
  bool spiceOpened = false;
  // Holds the first failure seen, already worded for the user.
  std::optional<std::string> spiceFailure;

  // Takes one line without its line end and only records what it says; runViewer() acts on the
  // fields. In a FreeRDP transition line, the text after the arrow, such as CONNECTION_STATE_NLA,
  // becomes the state.
  void line(Watch watch, const std::string& l) {
    if (watch == Watch::kFreeRdp) {
      if (auto at = l.find("rdp_client_transition_to_state "); at != std::string::npos) {
        auto arrow = l.find("--> ", at);
        if (arrow != std::string::npos) {
          std::string next = l.substr(arrow + 4);
          while (!next.empty() && (next.back() == '\r' || next.back() == ' ')) next.pop_back();
          // A failed connection falls back to the initial state: what counts
          // is how far it got.
          if (next != "CONNECTION_STATE_INITIAL") state = next;
          // Taken only once: entering the active state again must not restart the logon grace.
          if (state == "CONNECTION_STATE_ACTIVE" && !activeAt) activeAt = std::chrono::steady_clock::now();
        }
      }
      // With NLA the credentials are checked before the session becomes active, so runViewer() can
      // count such a session as connected without the grace.
      if (contains(l, "Negotiated NLA security") || contains(l, "Negotiated NLA_EXT security")) nla = true;
    } else if (watch == Watch::kRemoteViewer) {
      if (spiceOpened || spiceFailure) return;  // the first word on it stands
      if (auto subject = l.find("ssl: subject '"); subject != std::string::npos && contains(l, "verification failed")) {
        // 14 is the length of "ssl: subject '", so the search starts inside the quotes. For "ssl:
        // subject 'CN=a' verification failed" the message names CN=a.
        auto end = l.find('\'', subject + 14);
        spiceFailure = "the SPICE server's certificate is not for " +
                       (end == std::string::npos ? std::string("the expected subject") : l.substr(subject + 14, end - subject - 14));
        return;
      }
      if (contains(l, "ssl: verification failed") || contains(l, "SSL_connect:")) {
        spiceFailure = "the secure (TLS) connection to the SPICE server failed";
        return;
      }
      if (contains(l, "zap main channel")) {
        spiceFailure = "the SPICE server closed the connection";
        return;
      }
      auto at = l.find("main channel: ");
      if (at == std::string::npos) return;
      // The marker is 14 characters long and the event follows it. "opened" must match whole,
      // while failures match by their start because details may follow.
      std::string event = l.substr(at + 14);
      while (!event.empty() && (event.back() == '\r' || event.back() == ' ')) event.pop_back();
      if (event == "opened") spiceOpened = true;
      else if (event.rfind("auth failure", 0) == 0) spiceFailure = "the SPICE server refused the password";
      else if (event.rfind("failed to connect", 0) == 0) {
        // 17 is the length of "failed to connect". From "failed to connect: timeout" the loop
        // below then strips the colon and the space, leaving "timeout".
        std::string why = event.substr(17);
        while (!why.empty() && (why[0] == ' ' || why[0] == ':')) why.erase(0, 1);
        spiceFailure = "cannot connect to the SPICE server" + (why.empty() ? std::string() : ": " + why);
      } else if (event.rfind("error", 0) == 0 || event.rfind("closed", 0) == 0) {
        if (!spiceOpened) spiceFailure = "the SPICE server closed the connection";
      }
    }
  }
};

// FreeRDP's answers for refused credentials: the codes Windows servers give
// (authentication, logon, account) and its log lines, then the two ways a
// FreeRDP or shadow server refuses without saying why: it closes the
// connection during NLA (exit 147), or after logging on over TLS (131).
bool freeRdpAuthFailure(int status, const std::string& err, const Observed& seen, bool hasPassword) {
  // These two codes settle it alone; the text and the states are needed for the others.
  if (status == 132 || status == 134) return true;
  for (const char* p : {"ERRCONNECT_AUTHENTICATION_FAILED", "ERRCONNECT_LOGON_FAILURE", "STATUS_LOGON_FAILURE",
                        "ERRCONNECT_WRONG_PASSWORD", "SEC_E_LOGON_DENIED"})
    if (contains(err, p)) return true;
  // Exit 147 proves nothing by itself: freeRdpFailureText() reads it as an unreachable host when
  // no security step was reached, so the last state decides.
  if (status == 147 && seen.state == "CONNECTION_STATE_NLA") return true;
  // Asks for all signs together: the session became active, NLA had not checked the logon before
  // that, and a password was given.
  if (status == 131 && seen.activeAt && !seen.nla && hasPassword) return true;
  return false;
}

// A clear text for the common ways an RDP connection fails, else none.
std::optional<std::string> freeRdpFailureText(int status, const std::string& err, const Observed& seen) {
  // Tested first, so that the more precise reason wins when the same run also reports a TLS
  // failure.
  if ((contains(err, "Host key for") && contains(err, "has changed")) || contains(err, "REMOTE HOST IDENTIFICATION HAS CHANGED") ||
      contains(err, "Host key verification failed"))
    return std::string(codes::kRdpCertificateChanged);
  if (contains(err, "ERRCONNECT_TLS_CONNECT_FAILED") || status == 143) return std::string(codes::kRdpTlsFailed);
  // An empty state means that no transition was seen at all.
  bool beforeSecurity = seen.state.empty() || seen.state == "CONNECTION_STATE_NEGO" || seen.state == "CONNECTION_STATE_INITIAL";
  // The last condition depends on progress: exit 131 in CONNECTION_STATE_NEGO means unreachable,
  // but after a later state it gives no text here and runViewer() reports the plain exit status.
  if (contains(err, "ERRCONNECT_DNS_NAME_NOT_FOUND") || contains(err, "ERRCONNECT_DNS_ERROR") ||
      contains(err, "ERRCONNECT_CONNECT_FAILED") || status == 139 || status == 140 || status == 141 ||
      (beforeSecurity && !seen.activeAt && (status == 131 || status == 147)))
    return std::string(codes::kRdpHostUnreachable);
  return std::nullopt;
}

// The longest wait for a viewer whose events are read. It must be an atomic because
// setConnectBound() may run while another thread launches.
std::atomic<int64_t> gConnectBoundMs{30000};
// After an RDP session has become active without NLA, a server that checks
// the logon itself may still drop it: it counts as connected once it has
// stayed up this long.
constexpr int64_t kRdpLogonGraceMs = 3000;

// Ends the viewer and its helpers: it leads its own session and process group, which the negative
// pid addresses. SIGTERM gets two seconds, then SIGKILL follows. The child has been reaped on
// return, so the pid must not be used again.
void endViewer(pid_t pid) {
  ::kill(-pid, SIGTERM);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int st = 0;
  while (std::chrono::steady_clock::now() < until) {
    pid_t w = ::waitpid(pid, &st, WNOHANG);
    // An error other than EINTR, such as ECHILD, means there is no child left to wait for.
    if (w == pid || (w < 0 && errno != EINTR)) return;
    ::usleep(20000);
  }
  ::kill(-pid, SIGKILL);
  // This wait has no time limit, which works because SIGKILL cannot be caught or ignored.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

// Blocks the caller until there is an answer. Success means that the viewer connected, was still
// running at the deadline, or ended with status 0.
std::string runViewer(Viewer v) {
  std::string name = v.program.substr(v.program.find_last_of('/') + 1);
  // A socket pair and not a pipe, because the send() flags used below work on sockets only. in[0]
  // is our end, in[1] becomes the viewer's stdin.
  int in[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    removeFiles(v.tempFiles);
    return resultError("Cannot start " + name + ": " + std::strerror(errno));
  }
  int err[2];
  // Close-on-exec keeps both ends out of programs that other threads start meanwhile; a stray copy
  // of the write end would hold back the end of the output.
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    removeFiles(v.tempFiles);
    return resultError("Cannot start " + name + ": " + std::strerror(errno));
  }
  // The viewer's descriptors 0 to 3 are made from these: none may be one of them.
  for (int* fd : {&in[1], &err[1]}) {
    // If err[1] were 0, the first dup2 in the child would overwrite it before it is used. A dup2
    // onto the same number is no better, as it may leave close-on-exec set. Such low numbers occur
    // when the client itself runs with standard descriptors closed.
    if (*fd > 3) continue;
    int moved = ::fcntl(*fd, F_DUPFD_CLOEXEC, 10);
    if (moved >= 0) {
      ::close(*fd);
      *fd = moved;
    }
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child carries out these actions in the order they are added. The copies made by dup2 lack
  // close-on-exec, so 0 to 3 survive into the viewer.
  posix_spawn_file_actions_adddup2(&fa, in[1], 0);
  // Everything it says (its log included) comes to us through one pipe.
  posix_spawn_file_actions_adddup2(&fa, err[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_adddup2(&fa, err[1], 3);
  // Must stay last: it also closes the originals that the lines above copy from. Descriptors the
  // client opened without close-on-exec do not leak into the viewer either.
  posix_spawn_file_actions_addclosefrom_np(&fa, 4);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals would pass through exec. With an empty mask and default handling,
  // a client that ignores SIGPIPE or SIGTERM does not hand that on.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Its own session: the viewer outlives the client and is not hit by the
  // client's terminal signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> envStore;
  // The link key this process may have been started with is not passed on to the viewer.
  std::vector<std::string> dropped = {std::string(deeplink::kKeyEnv) + "="};
  // Variables set for the viewer replace inherited ones instead of appearing twice. The "=" stays
  // in the prefix, so dropping "A=" leaves "AB=1" alone.
  for (const auto& e : v.extraEnv) dropped.push_back(e.substr(0, e.find('=') + 1));
  for (char** e = environ; e && *e; ++e) {
    bool drop = false;
    for (const auto& prefix : dropped) drop = drop || std::strncmp(*e, prefix.c_str(), prefix.size()) == 0;
    if (!drop) envStore.emplace_back(*e);
  }
  // Added after the filter, so the new key from prepareOrvik() gets through although an inherited
  // one is dropped.
  for (const auto& e : v.extraEnv) envStore.push_back(e);
  std::vector<char*> envp;
  // Pointers are taken only when envStore is complete: a vector that grows moves its strings and
  // would leave them dangling. argStore below follows the same rule.
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStore;
  argStore.push_back(v.program);
  for (const auto& a : v.args) argStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn() returns the error number and need not set errno, hence strerror(rc) further
  // down.
  int rc = ::posix_spawn(&pid, v.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[0]);
    ::close(err[0]);
    removeFiles(v.tempFiles);
    log::error(kTarget, "Cannot start " + v.program + ": " + std::strerror(rc));
    return resultError("Cannot start " + name + ": " + std::strerror(rc));
  }
  log::info(kTarget, "Started " + v.program + " (pid " + std::to_string(pid) + ")");

  // Our end is closed right after this block, so a viewer that reads on sees the end of its input
  // instead of waiting for more.
  if (!v.stdinData.empty()) {
    // Small enough for the socket buffer; a viewer that never reads it
    // must not block us.
    size_t done = 0;
    while (done < v.stdinData.size()) {
      // MSG_NOSIGNAL turns a viewer that has already ended into an error here; otherwise SIGPIPE
      // could kill the client.
      ssize_t n = ::send(in[0], v.stdinData.data() + done, v.stdinData.size() - done,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // Overwrites the passwords in this buffer now that they have been handed over.
    std::fill(v.stdinData.begin(), v.stdinData.end(), '\0');
  }
  ::shutdown(in[0], SHUT_WR);
  ::close(in[0]);

  // The end of the output, from which the reason is read if the viewer fails.
  std::string errText;
  std::string partial;  // a line not yet ended
  Observed seen;
  // Takes raw chunks as read() returns them. One read may stop in the middle of a line, so the
  // rest waits in `partial`: "main channel: ope" and then "ned\n" still give one line to Observed.
  auto feed = [&](const char* data, size_t n) {
    appendTail(errText, data, n);
    if (v.watch == Watch::kTime) return;
    partial.append(data, n);
    size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      seen.line(v.watch, partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    // Output without line ends is dropped beyond 64 KiB so that it cannot grow without bound.
    if (partial.size() > 64 * 1024) partial.clear();
  };
  bool errOpen = true;
  int waitStatus = 0;
  bool exited = false;
  bool connected = false;
  auto startedAt = std::chrono::steady_clock::now();
  // By default 5 seconds for a viewer judged by time alone and 30 seconds for one whose events are
  // read.
  int64_t boundMs = v.watch == Watch::kTime ? gSettleMs.load() : gConnectBoundMs.load();
  auto deadline = startedAt + std::chrono::milliseconds(boundMs);
  // With the default settle time of 5000 ms the grace is 3000 ms; with a settle time of 200 ms it
  // is 200 ms too.
  int64_t graceMs = std::min<int64_t>(kRdpLogonGraceMs, gSettleMs.load());
  // Each round looks for an exit first, then for a failure, a connection and the deadline, and
  // only then waits for output. A viewer that has ended is therefore never reported as connected
  // on the strength of an earlier line.
  for (;;) {
    pid_t w = ::waitpid(pid, &waitStatus, WNOHANG);
    if (w == pid || (w < 0 && errno == ECHILD)) {
      exited = w == pid;
      if (!exited) waitStatus = 0;  // someone else reaped it; nothing to learn
      break;
    }
    if (v.watch == Watch::kRemoteViewer && seen.spiceFailure) {
      // remote-viewer now shows its own error dialog and waits: the error is
      // ours to report, and the viewer has nothing left to show.
      endViewer(pid);
      ::close(err[0]);
      removeFiles(v.tempFiles);
      log::warn(kTarget, name + ": " + *seen.spiceFailure);
      return resultError(*seen.spiceFailure);
    }
    auto now = std::chrono::steady_clock::now();
    if (v.watch == Watch::kRemoteViewer && seen.spiceOpened) connected = true;
    // With NLA the active state is enough. Without it the session must last: active at 1.2 s with
    // a grace of 3 s counts as connected from 4.2 s on.
    if (v.watch == Watch::kFreeRdp && seen.activeAt &&
        (seen.nla || now - *seen.activeAt >= std::chrono::milliseconds(graceMs)))
      connected = true;
    if (connected) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Reaching the deadline is not a failure: the viewer may be waiting for the user, so it is
    // left running and the call answers success.
    if (left.count() <= 0) {
      if (v.watch != Watch::kTime)
        log::warn(kTarget, name + " showed no connection within " + std::to_string(boundMs) + " ms; still running");
      break;
    }
    // After the end of the output poll() would return at once each time, so the loop then sleeps
    // 20 ms a round instead.
    if (errOpen) {
      struct pollfd pfd{err[0], POLLIN, 0};
      // Waits 50 ms at most, so the exit of a silent viewer is noticed soon by the waitpid()
      // above.
      int pr = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
      if (pr > 0) {
        char buf[4096];
        ssize_t n = ::read(err[0], buf, sizeof buf);
        if (n > 0) feed(buf, static_cast<size_t>(n));
        else if (n == 0) errOpen = false;
      }
    } else {
      ::usleep(20000);
    }
  }

  if (exited) {
    // What it wrote just before it ended.
    char buf[4096];
    // The pipe is made non-blocking before it is emptied: a process the viewer left behind may
    // still hold it open, and a blocking read would wait for that one.
    ssize_t n;
    ::fcntl(err[0], F_SETFL, O_NONBLOCK);
    while ((n = ::read(err[0], buf, sizeof buf)) > 0) feed(buf, static_cast<size_t>(n));
    // A last line without a line end may be the one that gives the reason.
    if (!partial.empty()) seen.line(v.watch, partial);
    ::close(err[0]);
    removeFiles(v.tempFiles);
    // Death by a signal has no exit code; -1 equals none of the codes tested below, so only the
    // output can still explain it.
    int code = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    log::info(kTarget, name + " " + describeStatus(waitStatus));
    if (!errText.empty()) log::debug(kTarget, name + " said: " + lastLine(errText));
    // Stands before the test for status 0: a failure seen in the output counts even if the viewer
    // then ended normally.
    if (v.watch == Watch::kRemoteViewer && seen.spiceFailure) return resultError(*seen.spiceFailure);
    // Covers a viewer that ended in good order before it was seen to connect, for example because
    // the user closed it.
    if (code == 0) return resultSuccess();
    if (v.watch == Watch::kFreeRdp) {
      // Refused credentials are tested first, as both functions look at the exit codes 131 and
      // 147.
      if (freeRdpAuthFailure(code, errText, seen, v.hasPassword)) return resultAuthFailed(v.username);
      if (auto text = freeRdpFailureText(code, errText, seen)) return resultError(*text);
    }
    return resultError(name + " " + describeStatus(waitStatus));
  }

  // Still running: it is up. Someone must still reap it and drain its output.
  std::thread([pid, fd = err[0], files = v.tempFiles, name]() {
    char buf[4096];
    // If nobody read, a full pipe would block the viewer in its next write. The thread holds
    // copies of all it uses, since the locals of runViewer() are gone by then.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // Only now, because a running viewer may still need its files.
    removeFiles(files);
    log::info(kTarget, name + " " + describeStatus(st));
  }).detach();
  return resultSuccess();
}

// ---- temporary files for viewers --------------------------------------------

std::string runtimeDir() {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  // A relative XDG_RUNTIME_DIR is ignored, as the current directory would decide where it leads.
  // The chmod below also narrows a folder that existed before with wider permissions.
  std::string dir = (rt && rt[0] == '/') ? std::string(rt) + "/orvik" : stateDir() + "/run";
  makeDirs(dir);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

// A file only the user can read; its name is ours, never the server's.
std::string writePrivateTemp(const std::string& suffix, const std::string& contents) {
  std::string path = runtimeDir() + "/viewer-XXXXXX" + suffix;
  // mkstemps() replaces the six X in place and creates the file anew, so no existing file or link
  // is opened. The suffix length tells it where the X end: 3 for ".vv".
  int fd = ::mkstemps(path.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::runtime_error(std::string("cannot create a connection file: ") + std::strerror(errno));
  ::fchmod(fd, 0600);
  size_t done = 0;
  while (done < contents.size()) {
    // write() may take only part of the data, so the loop goes on from what is done.
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, or the loop could spin for ever. The half-written file is
    // removed because it may hold a password.
    if (n <= 0) {
      ::close(fd);
      ::unlink(path.c_str());
      throw std::runtime_error("cannot write the connection file");
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // The file now belongs to the caller, who must put it into Viewer::tempFiles to have it removed.
  return path;
}

// ---- one launcher per family of viewers -------------------------------------

struct Prepared {
  // When set, run() starts it and ignores `answer`; otherwise `answer` goes back to the caller
  // unchanged.
  std::optional<Viewer> viewer;
  std::string answer;  // a connect result when there is nothing to start
};

// The reason names the kind of value and not its content, so a refused password does not end up in
// the log.
Prepared invalid(const std::string& why) {
  log::warn(kTarget, "Refusing connection data: " + why);
  return {std::nullopt, resultError(std::string(codes::kInvalidConnectionData) + ": " + why)};
}

// Answers the bare code with nothing added, since the client compares it as a whole text.
Prepared missing(const char* code, const std::string& what) {
  log::warn(kTarget, what + " is not installed");
  return {std::nullopt, resultError(code)};
}

// The connection's own flag wins over the user's setting: false in `conf` gives a window even if
// the setting is true.
bool fullscreenWanted(const Json& conf) {
  if (auto f = flag(conf, "fullscreen")) return *f;
  return config::getBool("fullscreen", false);
}

Prepared prepareRdp(const std::string& kind, const Json& data, const Json& conf,
                    const std::optional<Credentials>& creds, const std::string& vmName) {
  // Only "freerdp2" prefers xfreerdp. Either order falls back to the other program, so one
  // installed client is enough.
  std::vector<const char*> order = kind == "freerdp2" ? std::vector<const char*>{"xfreerdp", "xfreerdp3"}
                                                      : std::vector<const char*>{"xfreerdp3", "xfreerdp"};
  std::optional<std::string> program;
  // Follows the program found and not the kind asked for: "freerdp2" with only xfreerdp3 installed
  // must still get its passwords in the version 3 way.
  bool v3 = false;
  for (const char* name : order) {
    if ((program = findOnPath(name))) {
      v3 = std::string(name) == "xfreerdp3";
      break;
    }
  }
  if (!program) return missing(codes::kRdpClientNotInstalled, "xfreerdp3/xfreerdp");

  std::string host = str(data, "ip");
  int p = port(data, "port", 3389);
  // The address is joined with the port into one option: host desk1 without a port gives
  // "/v:desk1:3389". Spaces and slashes are refused on top of what safeWord() refuses.
  if (!safeWord(host) || host.find_first_of(" /") != std::string::npos) return invalid("desktop address");
  if (p < 0) return invalid("desktop port");
  // Credentials that are given win even if their user name is empty. Without them the name comes
  // from the data and the password is empty.
  std::string user = creds ? creds->username : str(data, "username");
  std::string password = creds ? creds->password : "";
  std::string domain = str(conf, "domain");
  std::string security = str(conf, "security");
  // In the version 3 form each line of stdin is an argument, so a line break in any of these, even
  // in the desktop's name, would add an option.
  for (const std::string* s : std::initializer_list<const std::string*>{&user, &password, &domain, &security, &vmName})
    if (hasLineBreak(*s)) return invalid("a value holds a line break");

  std::vector<std::string> opts;
  opts.push_back("/v:" + host + ":" + std::to_string(p));
  if (!user.empty()) opts.push_back("/u:" + user);
  if (!domain.empty()) opts.push_back("/d:" + domain);
  if (!security.empty()) opts.push_back("/sec:" + security);
  // The title is only for show, so a name with control characters is left out and the connection
  // goes on.
  if (!vmName.empty() && !hasControl(vmName)) opts.push_back("/t:" + vmName);
  if (fullscreenWanted(conf)) opts.push_back("/f");
  // Desktops carry self-signed certificates; the first one seen is kept and
  // any later change is refused.
  opts.push_back("/cert:tofu");

  std::string gwPass;
  const Json* gw = nullptr;
  // contains() has to come first: reading a missing key of a const JSON object is undefined. The
  // pointer stays valid because `conf` outlives this call.
  if (conf.is_object() && conf.contains("gateway") && conf["gateway"].is_object()) gw = &conf["gateway"];
  if (gw) {
    std::string gwHost = str(*gw, "host");
    int gwPort = port(*gw, "port", 443);
    if (!safeWord(gwHost) || gwHost.find_first_of(" /") != std::string::npos || gwPort < 0)
      return invalid("gateway address");
    opts.push_back("/g:" + gwHost + ":" + std::to_string(gwPort));
    std::string gwUser;
    // A gateway user among the credentials comes first. Next come the desktop's own credentials,
    // unless "sameCredentials" is false; then the gateway gets no login here.
    if (creds && !creds->gwUser.empty()) {
      gwUser = creds->gwUser;
      gwPass = creds->gwPass;
    } else if (flag(*gw, "sameCredentials").value_or(true)) {
      gwUser = user;
      gwPass = password;
    }
    if (hasLineBreak(gwUser) || hasLineBreak(gwPass)) return invalid("a value holds a line break");
    if (!gwUser.empty()) opts.push_back("/gu:" + gwUser);
  }

  Viewer v;
  v.program = *program;
  v.watch = Watch::kFreeRdp;
  v.username = user;
  v.hasPassword = !password.empty();
  // Its connection states and negotiated security, as they happen, on the
  // descriptor that the launch reads (FreeRDP buffers its standard output).
  v.extraEnv = {"WLOG_FILTER=com.freerdp.core.connection:DEBUG,com.freerdp.core.nego:DEBUG", "WLOG_APPENDER=FILE",
                "WLOG_FILEAPPENDER_OUTPUT_FILE_PATH=/dev/fd", "WLOG_FILEAPPENDER_OUTPUT_FILE_NAME=3"};
  if (v3) {
    // FreeRDP 3 reads its whole command line, one argument a line, from
    // stdin: the passwords can go with the rest.
    v.args = {"/args-from:stdin"};
    // The user name and address go this way as well, so the process list shows only
    // "/args-from:stdin".
    for (const auto& o : opts) v.stdinData += o + "\n";
    v.stdinData += "/p:" + password + "\n";
    if (gw && !gwPass.empty()) v.stdinData += "/gp:" + gwPass + "\n";
  } else {
    // FreeRDP 2 asks for what its command line lacks, from stdin.
    v.args = opts;
    v.args.push_back("/from-stdin:force");
    // These answers carry no names, so their order counts: the desktop's password first, then the
    // gateway's.
    v.stdinData = password + "\n";
    if (gw && !gwPass.empty()) v.stdinData += gwPass + "\n";
  }
  return {std::move(v), ""};
}

// A value in the viewer file must fit on one line, so each line feed becomes a backslash and an
// "n", and carriage returns are dropped. A certificate of three lines turns into one.
std::string escapeCa(const std::string& ca) {
  std::string out;
  for (char c : ca) {
    if (c == '\r') continue;
    if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

Prepared prepareSpice(const std::string& kind, const Json& data, const Json& conf, const std::string& vmName) {
  auto program = findOnPath("remote-viewer");
  if (!program) return missing(codes::kSpiceViewerNotFound, "remote-viewer");
  // A copy, so that filling it in below leaves the caller's data alone.
  Json info = data.is_object() && data.contains("spriceInfo") && data["spriceInfo"].is_object()
                  ? data["spriceInfo"]
                  : Json::object();
  if (info.empty()) {
    // A console carries its ticket in "conf" and is reached at the desktop's own address.
    info["host"] = str(data, "ip");
    if (!str(data, "port").empty()) info["port"] = str(data, "port");
    if (!str(conf, "ticket").empty()) info["password"] = str(conf, "ticket");
  }
  if (str(info, "host").empty()) return invalid("no SPICE host");
  std::string text = "[virt-viewer]\ntype=spice\n";
  // Only these keys are copied. Other keys in the server's object have no effect on the viewer
  // file.
  for (const char* key : {"host", "port", "tls-port", "password", "host-subject", "proxy",
                          "release-cursor", "secure-attention", "toggle-fullscreen"}) {
    std::string value = str(info, key);
    if (value.empty()) continue;
    // Here the connection is refused, since the rest of the value would become a setting of its
    // own.
    if (hasLineBreak(value)) return invalid(std::string("\"") + key + "\" holds a line break");
    text += std::string(key) + "=" + value + "\n";
  }
  // Handled apart from the loop, because a certificate has line breaks that the loop would refuse.
  if (std::string ca = str(info, "ca"); !ca.empty()) text += "ca=" + escapeCa(ca) + "\n";
  std::string title = vmName.empty() ? "orvik" : vmName;
  if (!hasControl(title)) text += "title=" + title + "\n";
  if (fullscreenWanted(conf)) text += "fullscreen=1\n";
  // remote-viewer removes the file itself once read; we remove it too when it ends.
  text += "delete-this-file=1\n";
  Viewer v;
  v.program = *program;
  try {
    // The file may hold the password. Once it is listed here, runViewer() removes it however the
    // launch ends.
    v.tempFiles.push_back(writePrivateTemp(".vv", text));
  } catch (const std::exception& e) {
    return {std::nullopt, resultError(e.what())};
  }
  // Its debug output names the main channel's events: opened, or why not.
  v.args = {v.tempFiles.back(), "--debug"};
  v.watch = Watch::kRemoteViewer;
  (void)kind;
  return {std::move(v), ""};
}

// Stricter than safeWord(): letters, digits, dot, underscore and dash, with no dash in front.
// "h264" passes, "a b" and "-x" do not.
bool plainValue(const std::string& s) {
  return !s.empty() && s[0] != '-' &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'; });
}

Prepared prepareMoonlight(const Json& data, const Json& conf) {
  auto program = findOnPath("moonlight");
  if (!program) return missing(codes::kMoonlightNotInstalled, "moonlight");
  std::string host = str(data, "ip");
  std::string app = str(conf, "app", "Desktop");
  if (!safeWord(host) || host.find(' ') != std::string::npos) return invalid("desktop address");
  if (!safeWord(app)) return invalid("application name");
  Viewer v;
  v.program = *program;
  auto numeric = [](const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Only digits are passed on: "60" adds "--fps 60", while "auto" adds nothing and leaves the
  // choice to the viewer.
  if (std::string fps = config::getStringOr("fps", "auto"); numeric(fps)) v.args.insert(v.args.end(), {"--fps", fps});
  if (std::string br = config::getStringOr("bitrate", "auto"); numeric(br)) v.args.insert(v.args.end(), {"--bitrate", br});
  // A value that fails the check is left out, so a bad setting does not stop the connection.
  if (std::string dec = config::getStringOr("moonlight_decoder", "auto"); dec != "auto" && plainValue(dec))
    v.args.insert(v.args.end(), {"--video-decoder", dec});
  if (std::string enc = config::getStringOr("moonlight_encoder", "auto"); enc != "auto" && plainValue(enc))
    v.args.insert(v.args.end(), {"--video-codec", enc});
  if (config::getBool("moonlight_444", false)) v.args.push_back("--yuv444");
  if (config::getBool("moonlight_game", false)) v.args.push_back("--game-optimization");
  // Host and application are told by position and not by an option name, which is why safeWord()
  // had to refuse a leading dash in both.
  v.args.insert(v.args.end(), {"stream", host, app});
  return {std::move(v), ""};
}

Prepared prepareHorizon(const std::string& kind, const Json& data, const Json& conf,
                        const std::optional<Credentials>& creds, const std::string& vmName) {
  auto program = findOnPath("vmware-view");
  if (!program) return missing(codes::kHorizonNotInstalled, "vmware-view");
  // A "brokerUrl" in `conf` wins; the desktop's address is used only when that key is missing or
  // null.
  std::string broker = str(conf, "brokerUrl", str(data, "ip"));
  if (broker.empty() || hasControl(broker)) return invalid("broker address");
  std::string user = creds ? creds->username : str(data, "username");
  Viewer v;
  v.program = *program;
  // Values here are joined to their option with "=", so a leading dash does no harm and only
  // control characters are checked.
  v.args.push_back("--serverURL=" + broker);
  if (!user.empty() && !hasControl(user)) v.args.push_back("--userName=" + user);
  if (std::string d = str(conf, "domain"); !d.empty() && !hasControl(d)) v.args.push_back("--domainName=" + d);
  if (!vmName.empty() && !hasControl(vmName)) v.args.push_back("--desktopName=" + vmName);
  // The kind "horizon" names no protocol and leaves that choice to the Horizon client.
  if (kind == "blast") v.args.push_back("--protocol=BLAST");
  else if (kind == "pcoip") v.args.push_back("--protocol=PCOIP");
  if (fullscreenWanted(conf)) v.args.push_back("--fullscreen");
  // The Horizon client asks for the password in its own window: it has no
  // way to take one that keeps it off the command line.
  return {std::move(v), ""};
}

std::string stripScheme(std::string s) {
  for (const char* scheme : {"https://", "http://"}) {
    auto at = s.find(scheme);
    if (at != std::string::npos) s.erase(at, std::strlen(scheme));
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::optional<std::string> orvikClientPath() {
  std::string configured = config::getString("orvik_client_path");
  // A configured path is final: if it cannot be run the answer is none, with no fallback to the
  // running program.
  if (!configured.empty()) return isExecutableFile(configured) ? std::optional(configured) : std::nullopt;
  char buf[4096];
  // Without a setting the client starts another instance of itself. readlink() writes no end mark,
  // so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string self(buf, static_cast<size_t>(n));
  // If the running program was replaced on disk, Linux adds " (deleted)" to the link text and this
  // test fails.
  return isExecutableFile(self) ? std::optional(self) : std::nullopt;
}

Prepared prepareOrvik(Json data, const Json& conf, const std::optional<Credentials>& creds,
                      const std::string& vmId, const std::optional<std::string>& server) {
  // Comes before all else: without it the process started for a session would start another one
  // for the same session, and so on.
  if (gSessionProcess) return {std::nullopt, resultError(codes::kOrvikSessionInProcess)};
  auto program = orvikClientPath();
  if (!program) return missing(codes::kOrvikClientNotFound, "The client program");
  if (!data.is_object()) data = Json::object();
  if (creds && (!creds->username.empty() || !creds->password.empty())) {
    // Steps into a nested object and creates it if it is missing or something else. Members of an
    // existing object are kept, so other entries under "pool" survive.
    auto child = [](Json& parent, const char* key) -> Json& {
      Json& c = parent[key];
      if (!c.is_object()) c = Json::object();
      return c;
    };
    Json& login = child(child(child(data, "pool"), "pool"), "orvik");
    // Only parts that are given overwrite: with an empty password, one already in the data stays.
    if (!creds->username.empty()) login["user"] = creds->username;
    if (!creds->password.empty()) login["pass"] = creds->password;
  }
  Json payload = Json::object();
  payload["timestamp"] = nowMillis();
  // Starting a client takes a moment; the link is only for that child.
  payload["expiresIn"] = 60;
  payload["data"] = data;
  payload["connectType"] = "orvik";
  payload["vmId"] = vmId;
  bool external = config::getBool("orvik_external_mode", false);
  // A server named by the caller, as connectDirect() does, wins over the setting, which counts
  // only in external mode.
  if (server) payload["server"] = *server;
  else if (external) payload["server"] = stripScheme(config::getStringOr("server", ""));
  if (external) payload["orvik_external_mode"] = true;
  // The connection's own value comes first, then the user's setting, then "auto".
  payload["bitrate"] = str(conf, "bitrate", config::getStringOr("bitrate", "auto"));
  payload["fps"] = str(conf, "fps", config::getStringOr("fps", "auto"));

  Viewer v;
  v.program = *program;
  try {
    // Each launch gets a new key. The link travels as an argument and its key in the environment,
    // so the command line does not hold both.
    std::string key = deeplink::newKey();
    v.args = {deeplink::encodeSealed("reruvozovid", payload, key)};
    v.extraEnv = {std::string(deeplink::kKeyEnv) + "=" + key};
  } catch (const std::exception& e) {
    return {std::nullopt, resultError(e.what())};
  }
  return {std::move(v), ""};
}

std::string run(Prepared p, const std::string& kind, const std::string& vmId) {
  if (!p.viewer) return p.answer;
  log::info(kTarget, "Launching " + p.viewer->program + " for " + kind + " connection to VM " + vmId);
  return runViewer(std::move(*p.viewer));
}

std::string launchKind(const Json& data, const Json& conf, const std::string& connectType,
                       const std::optional<Credentials>& creds, const std::string& vmId,
                       const std::string& vmName, const std::optional<std::string>& server) {
  // Types are compared in lower case, so "SPICE" and "spice" start the same viewer.
  std::string kind = lower(connectType);
  if (!data.is_object()) return resultError(std::string(codes::kInvalidConnectionData) + ": not an object");
  if (kind == "freerdp" || kind == "freerdp2" || kind == "freerdp3" || kind == "rdp")
    return run(prepareRdp(kind, data, conf, creds, vmName), kind, vmId);
  if (kind == "spice" || kind == "console") return run(prepareSpice(kind, data, conf, vmName), kind, vmId);
  if (kind == "moonlight") return run(prepareMoonlight(data, conf), kind, vmId);
  if (kind == "blast" || kind == "pcoip" || kind == "horizon")
    return run(prepareHorizon(kind, data, conf, creds, vmName), kind, vmId);
  if (kind == "orvik") return run(prepareOrvik(data, conf, creds, vmId, server), kind, vmId);
  log::warn(kTarget, "Unsupported connection type: " + oneLine(connectType));
  return resultError(codes::kUnsupportedConnectionType);
}

// A connect call answers a connect result whatever the data holds.
std::string launchImpl(const Json& data, const Json& conf, const std::string& connectType,
                       const std::optional<Credentials>& creds, const std::string& vmId,
                       const std::string& vmName, const std::optional<std::string>& server) {
  try {
    return launchKind(data, conf, connectType, creds, vmId, vmName, server);
  } catch (const std::exception& e) {
    log::error(kTarget, std::string("Connection launch failed: ") + e.what());
    return resultError(std::string("Connection launch failed: ") + e.what());
  }
}

}  // namespace

// Viewer output can bring any bytes into an error text. Invalid UTF-8 is replaced here, where the
// default handler would throw.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A JSON text with its quotes, so success is a bare string while the other two results are objects
// with one key.
std::string resultSuccess() { return "\"Success\""; }
std::string resultError(const std::string& m) { return dump(Json{{"Error", m}}); }
std::string resultAuthFailed(const std::string& u) { return dump(Json{{"AuthFailed", {{"username", u}}}}); }

void setSettleTime(std::chrono::milliseconds ms) { gSettleMs = ms.count(); }
void setConnectBound(std::chrono::milliseconds ms) { gConnectBoundMs = ms.count(); }

// Answers either a JSON object as text or a message that starts with "error:". The two cannot be
// confused, since an object starts with a brace; connectFromApiData() relies on that.
std::string extractData(const std::string& apiData) {
  Json j = parseObject(apiData);
  if (j.is_discarded()) return "error: connection data is not valid JSON";
  if (!j.is_object()) return "error: connection data is not a JSON object";
  // When the key is present only the boolean true passes: 1 or "true" count as a refusal.
  if (j.contains("success") && !(j["success"].is_boolean() && j["success"].get<bool>())) {
    std::string m = str(j, "message");
    return "error: " + (m.empty() ? std::string("the server refused the connection") : m);
  }
  if (auto it = j.find("data"); it != j.end()) {
    // The inner data may be an object or JSON held as text; both end as an object or an error.
    Json d = it->is_string() ? parseObject(it->get<std::string>()) : *it;
    if (!d.is_object()) return "error: the server's connection data is not an object";
    return dump(d);
  }
  // A deep link's payload carries the connection data itself, unwrapped.
  if (j.contains("success")) return "error: the server sent no connection data";
  return dump(j);
}

// Brings "conf" into one form: text that holds a JSON object becomes that object, other text stays
// as it is, and a missing key gives {"conf":null}. Throws if the data itself is not an object.
std::string parseVmConfig(const std::string& data) {
  Json d = parseObject(data);
  if (!d.is_object()) throw std::runtime_error("connection data is not a JSON object");
  Json conf = nullptr;
  if (auto it = d.find("conf"); it != d.end()) {
    conf = *it;
    if (conf.is_string()) {
      Json parsed = Json::parse(conf.get<std::string>(), nullptr, false);
      if (parsed.is_object()) conf = parsed;
    }
  }
  return dump(Json{{"conf", conf}});
}

std::string resolveGwCredentials(const std::string& username, const std::string& password,
                                 const std::string& vmConfigJson) {
  Json cfg = parseObject(vmConfigJson);
  // JSON null is accepted and leads to empty credentials. Text that is not JSON is neither null
  // nor an object, so it throws here.
  if (!cfg.is_object() && !cfg.is_null()) throw std::runtime_error("desktop configuration is not a JSON object");
  // Takes both the wrapped form that parseVmConfig() returns and a bare configuration.
  Json conf = cfg.is_object() && cfg.contains("conf") ? cfg["conf"] : cfg;
  Json out = {{"gwuser", ""}, {"gwpass", ""}};
  if (conf.is_object() && conf.contains("gateway") && conf["gateway"].is_object()) {
    const Json& gw = conf["gateway"];
    std::string u = str(gw, "username", str(gw, "user"));
    std::string p = str(gw, "password", str(gw, "pass"));
    // Without the flag, the desktop's credentials are used only if the gateway names no user. With
    // user "gw1" and no flag the gateway's own login counts; with the flag set to true it is
    // passed over.
    if (flag(gw, "sameCredentials").value_or(u.empty())) {
      out["gwuser"] = username;
      out["gwpass"] = password;
    } else {
      out["gwuser"] = u;
      out["gwpass"] = p;
    }
  }
  return dump(out);
}

std::string launch(const Json& data, const Json& conf, const std::string& connectType,
                   const std::optional<Credentials>& creds, const std::string& vmId,
                   const std::string& vmName) {
  // No server is named, so prepareOrvik() looks at the external mode setting instead.
  return launchImpl(data, conf, connectType, creds, vmId, vmName, std::nullopt);
}

std::string connectFromApiData(const std::string& apiData, const std::string& connectType,
                               const std::string& vmId, const std::string& vmName) {
  std::string data = extractData(apiData);
  if (data.rfind("error:", 0) == 0) {
    std::string m = data.substr(6);
    while (!m.empty() && m[0] == ' ') m.erase(0, 1);
    return resultError(m);
  }
  Json d = Json::parse(data, nullptr, false);
  // A missing "conf" becomes null, which str() and flag() treat as an object without keys.
  Json conf = d.is_object() && d.contains("conf") ? d["conf"] : Json(nullptr);
  // No credentials are passed, so an RDP viewer gets the user name from the data and an empty
  // password.
  return launch(d, conf, connectType, std::nullopt, vmId, vmName);
}

std::string connect(const std::string& data, const std::string& conf, const std::string& connectType,
                    const Credentials& creds, const std::string& vmId, const std::string& vmName) {
  Json d = parseObject(data);
  if (!d.is_object()) return resultError(std::string(codes::kInvalidConnectionData) + ": not an object");
  // The separate text wins. If it is empty, invalid or null, the "conf" inside the data takes its
  // place.
  Json c = conf.empty() ? Json(nullptr) : parseObject(conf);
  if (c.is_discarded()) c = nullptr;
  if (c.is_null() && d.contains("conf")) c = d["conf"];
  return launch(d, c, connectType, creds, vmId, vmName);
}

std::string connectDirect(const std::string& connectType, const std::string& address,
                          const std::string& username, const std::string& password) {
  std::string host = address;
  int p = 9923;
  // Splits at the last colon: "desk1:5000" gives host desk1 and port 5000, while "desk1" keeps
  // 9923. A colon with nothing after it is refused, not read as the default.
  if (auto colon = address.rfind(':'); colon != std::string::npos) {
    host = address.substr(0, colon);
    p = decimalPort(address.substr(colon + 1));
    if (p < 0) return resultError(std::string(codes::kInvalidConnectionData) + ": port");
  }
  if (!safeWord(host)) return resultError(std::string(codes::kInvalidConnectionData) + ": address");
  // The session page reaches a proxied server at "server" with the path of
  // "proxy": the direct address is such a server, at the root path.
  Json data = {{"ip", host}, {"port", p}, {"proxy", "/"}, {"username", username},
               {"pool", {{"pool", {{"orvik", {{"user", username}, {"pass", password}}}}}}}};
  // Other viewers take the login from Credentials; the data above already carries it in the place
  // where an orvik session expects it.
  if (lower(connectType) != "orvik") {
    Credentials creds{username, password, "", ""};
    return launch(data, Json::object(), connectType, creds, "", address);
  }
  // The full address goes in as the server, so a server from the settings cannot take its place.
  return launchImpl(data, Json::object(), "orvik", std::nullopt, "", address, address);
}

// Finds out whether this process was started with the link as an argument, as prepareOrvik() does.
// If so, later orvik connects in this process are answered with a code instead of a new process.
void noteDecodedLink(const std::string& url) {
  auto t = [](std::string s) {
    auto b = s.find_first_not_of(" \t\r\n");
    auto e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  };
  std::string wanted = t(url);
  std::optional<std::string> cmdline;
  // If the command line cannot be read the flag stays unset, and the process behaves like an
  // ordinary client.
  try {
    cmdline = readFile("/proc/self/cmdline");
  } catch (...) {
  }
  if (!cmdline) return;
  size_t pos = 0;
  bool first = true;
  while (pos < cmdline->size()) {
    // Linux separates the arguments with NUL bytes; the size stands in for a last one that is
    // missing.
    size_t end = cmdline->find('\0', pos);
    if (end == std::string::npos) end = cmdline->size();
    std::string arg = cmdline->substr(pos, end - pos);
    // The first entry is the program's own name and is skipped. Both sides are trimmed, so blanks
    // around the link do not matter.
    if (!first && t(arg) == wanted) {
      gSessionProcess = true;
      log::info(kTarget, "This process was started for the decoded link");
      return;
    }
    first = false;
    pos = end + 1;
  }
}

}  // namespace orvik::sdk::impl::connection
