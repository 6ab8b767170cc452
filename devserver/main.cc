// orvik-devserver: the management server and the streaming server on
// loopback for development and tests. See docs/management-api.md for the API,
// the options and the controls, docs/streaming-devserver.md for streaming.
#include "devserver/control_api.h"
#include "devserver/json_server.h"
#include "devserver/management_api.h"
#include "devserver/streaming/streaming_controls.h"
#include "devserver/streaming/streaming_server.h"
#include "devserver/tls_material.h"
#include "devserver/world.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <libsoup/soup.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

const char* kUsage =
    "usage: orvik-devserver [options]\n"
    "  --port N              HTTPS port on 127.0.0.1 and ::1 (0, the default: a free one)\n"
    "  --control-port N      control port on 127.0.0.1 (0, the default: a free one)\n"
    "  --ca-out PATH         write the test CA certificate (PEM) there\n"
    "  --state-dir DIR       keep and reuse the CA and server certificate in DIR\n"
    "  --scenario FILE       start from this scenario (JSON) instead of the built-in one\n"
    "  --power-delay-ms N    duration of power transitions\n"
    "  --server-version V    version to report (--no-server-version: report none)\n"
    "  --token-ttl-s N       lifetime of access tokens\n"
    "  --qr-ttl-s N          lifetime of QR sign-in sessions\n"
    "  --verbose             one line per API request on stderr\n";

struct Options {
  int port = 0;
  int controlPort = 0;
  std::string caOut;
  std::string stateDir;
  std::string scenario;
  bool verbose = false;
  devserver::Overrides overrides;
};

void removeStateDir(const std::string& dir);

// A temporary state directory made for this run; removed on every way out.
std::string gTempStateDir;

// Also used for failures while starting up, not just bad options. std::exit leaves main's locals
// undestroyed, so the temporary directory is removed here by hand; one given with --state-dir is
// left alone, as gTempStateDir is then empty.
[[noreturn]] void usageError(const std::string& message) {
  if (!gTempStateDir.empty()) removeStateDir(gTempStateDir);
  std::cerr << "orvik-devserver: " << message << "\n" << kUsage;
  std::exit(2);
}

// Refuses what strtoll would let pass: "80x" leaves *end at 'x', an empty string reads as 0, and a
// value too large for long long sets errno, which is cleared first because strtoll does not reset
// it. The range includes both 0 and max.
int64_t number(const std::string& name, const std::string& text, int64_t max) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end || errno || v < 0 || v > max) usageError(name + " wants a number from 0 to " + std::to_string(max));
  return v;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool inlineValue = false;
    // Splits at the first "=", so "--scenario=a=b.json" gives the value "a=b.json".
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inlineValue = true;
    }
    // Takes the inline value or else the next argument, moving i past it so that the loop does not
    // read it as an option. Only branches that need a value may call it.
    auto next = [&]() -> std::string {
      if (inlineValue) return value;
      if (i + 1 >= argc) usageError(arg + " wants a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "--port") {
      o.port = static_cast<int>(number(arg, next(), 65535));
    } else if (arg == "--control-port") {
      o.controlPort = static_cast<int>(number(arg, next(), 65535));
    } else if (arg == "--ca-out") {
      o.caOut = next();
    } else if (arg == "--state-dir") {
      o.stateDir = next();
    } else if (arg == "--scenario") {
      o.scenario = next();
    } else if (arg == "--power-delay-ms") {
      o.overrides.powerDelayMs = number(arg, next(), 600000);
    } else if (arg == "--server-version") {
      o.overrides.version = std::optional<std::string>(next());
    } else if (arg == "--no-server-version") {
      o.overrides.version = std::optional<std::string>();
    } else if (arg == "--token-ttl-s") {
      o.overrides.tokenTtlSeconds = number(arg, next(), 365L * 24 * 3600);
    } else if (arg == "--qr-ttl-s") {
      o.overrides.qrTtlSeconds = number(arg, next(), 24L * 3600);
    } else if (arg == "--verbose") {
      o.verbose = true;
    } else {
      usageError("unknown argument " + arg);
    }
  }
  return o;
}

// The depth is checked before parsing, as for request bodies. Each failure ends the program
// through usageError, so what is returned is valid JSON, though not necessarily an object.
devserver::Json loadScenario(const std::string& path) {
  std::string text;
  if (path.empty()) {
    text = devserver::defaultScenarioText();
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) usageError("cannot read scenario " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  if (!devserver::nestingWithin(text, devserver::kMaxJsonDepth)) usageError("scenario is nested too deeply");
  devserver::Json j = devserver::Json::parse(text, nullptr, false);
  if (j.is_discarded()) usageError("scenario " + (path.empty() ? std::string("(built-in)") : path) + " is not valid JSON");
  return j;
}

// Deletes four known files and then the directory. The rmdir fails when something else is inside,
// and errors are ignored, so another file kept there must be added to this list or the temporary
// directory stays behind.
void removeStateDir(const std::string& dir) {
  for (const char* name : {"ca.pem", "ca-key.pem", "server.pem", "server-key.pem"})
    g_remove((dir + "/" + name).c_str());
  g_rmdir(dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // A client that closes early would otherwise end the whole process with SIGPIPE on the next
  // write; now the write returns an error.
  std::signal(SIGPIPE, SIG_IGN);
  Options opt = parseOptions(argc, argv);

  bool tempState = opt.stateDir.empty();
  if (tempState) {
    GError* error = nullptr;
    gchar* dir = g_dir_make_tmp("orvik-devserver-XXXXXX", &error);
    if (!dir) usageError(std::string("cannot make a state directory: ") + error->message);
    opt.stateDir = dir;
    // Recorded at once, so that a usageError from here on removes the directory.
    gTempStateDir = dir;
    g_free(dir);
  } else if (g_mkdir_with_parents(opt.stateDir.c_str(), 0700) != 0) {
    usageError("cannot make state directory " + opt.stateDir);
  }

  devserver::TlsMaterial tls;
  try {
    tls = devserver::loadOrCreateTlsMaterial(opt.stateDir);
    if (!opt.caOut.empty()) devserver::writeFileAtomically(opt.caOut, tls.caPem, 0644);
  } catch (const std::exception& e) {
    usageError(std::string("certificates: ") + e.what());
  }
  const std::string caPath = opt.caOut.empty() ? tls.caPemPath : opt.caOut;

  std::unique_ptr<devserver::World> world;
  devserver::streaming::Settings streamSettings;
  try {
    devserver::Json scenario = loadScenario(opt.scenario);
    // Must come before the scenario is moved into the World on the next line.
    streamSettings = devserver::streaming::takeScenarioSettings(scenario);
    world = std::make_unique<devserver::World>(std::move(scenario), opt.overrides, tls.caPem);
  } catch (const devserver::ApiError& e) {
    usageError("scenario: " + e.message);
  }

  GError* error = nullptr;
  GTlsCertificate* cert =
      g_tls_certificate_new_from_files(tls.serverCertPath.c_str(), tls.serverKeyPath.c_str(), &error);
  if (!cert) usageError(std::string("server certificate: ") + error->message);

  // The JSON servers accept connections themselves (JsonServer::listen) and
  // speak TLS for the HTTPS one.
  SoupServer* https = soup_server_new("server-header", "orvik-devserver", "raw-paths", TRUE, nullptr);
  SoupServer* control = soup_server_new("server-header", "orvik-devserver-control", "raw-paths", TRUE, nullptr);
  GInetAddress* loopback4 = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GInetAddress* loopback6 = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV6);

  int rc = 0;
  {
    // This block destroys the JSON and streaming servers before the SoupServers are disconnected
    // and released. Within it they go in reverse order, so the streaming server goes first, while
    // both JSON servers and the world still exist.
    devserver::JsonServer api(https);
    // Binding comes before the routes are installed, but connections are accepted on the main
    // loop, which is entered further down. The IPv4 address comes first and decides the port; IPv6
    // may be missing on the machine.
    if (!api.listen({loopback4, loopback6}, opt.port, cert, &error))
      usageError(std::string("cannot listen on the HTTPS port: ") + error->message);
    g_object_unref(cert);
    devserver::installManagementApi(api, *world);
    if (opt.verbose) {
      // Copies the hook that installManagementApi left, so this must follow that call; the new
      // hook runs the old one first and then writes its line.
      auto log = api.after;
      api.after = [log](const devserver::Request& r, const devserver::Reply& reply, int64_t ms) {
        log(r, reply, ms);
        std::cerr << "orvik-devserver: " << r.method << " " << r.path << " -> " << reply.status << " (" << ms
                  << " ms)\n";
      };
    }
    devserver::JsonServer controls(control);
    if (!controls.listen({loopback4}, opt.controlPort, nullptr, &error))
      usageError(std::string("cannot listen on the control port: ") + error->message);
    g_object_unref(loopback4);
    g_object_unref(loopback6);
    devserver::installControlApi(controls, *world);
    devserver::streaming::StreamingServer streaming(https, *world, streamSettings, opt.verbose);
    devserver::streaming::installStreamingControls(controls, streaming);

    // Printed once both ports are bound, so that a program waiting for this line can connect and
    // learn the chosen ports. The flush matters when stdout is a pipe, where output would
    // otherwise sit in the buffer.
    std::printf("READY https://127.0.0.1:%d ca=%s control=http://127.0.0.1:%d\n", api.port(), caPath.c_str(),
                controls.port());
    std::fflush(stdout);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    auto quit = +[](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_CONTINUE;
    };
    // GLib runs these callbacks from the main loop, not inside the signal handler, so quitting the
    // loop there is allowed. Both signals lead to the ordinary clean-up below.
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
  }
  soup_server_disconnect(https);
  soup_server_disconnect(control);
  g_object_unref(https);
  g_object_unref(control);
  // Only a directory made by this run is removed; one named with --state-dir keeps its
  // certificates for the next start.
  if (tempState) removeStateDir(opt.stateDir);
  return rc;
}
