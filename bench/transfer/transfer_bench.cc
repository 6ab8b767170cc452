// File transfers and clipboard of the streaming engine against the
// devserver's desk on loopback, beside a bare libsoup client that speaks
// the same protocol with the same messages:
//   download  downloadFile() called -> the file in place; bare: file_info
//             sent -> the last chunk received (it asks for the same windows
//             of 8, decodes nothing and writes nothing)
//   upload    uploadFile() called -> the server has the file (a listing
//             answered after the completion); bare: the same messages,
//             built before the clock starts, with the protocol's 10 ms
//             between chunks ("bare paced") and without it ("bare flat")
//   rss       resident memory of this process while the engine downloads
//             --rss-bytes (sampled every 20 ms: before, peak)
//   clipboard xclip sets the local (GTK) clipboard -> the server's record of
//             the engine's multi_clipboard_set (its microsecond wall clock)
// Runs alternate between the sides, one fresh session each.
//
//   transfer_bench [-n runs, 3] [--download-mb 200] [--upload-mb 16]
//                  [--rss-bytes N] [--clipboard N] [--only engine|bare]

#include <glib.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <gtkmm/main.h>
#include <libsoup/soup.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "devserver_harness.h"
#include "orvik_webrtc/services/clipboard_service.h"
#include "orvik_webrtc/services/file_manager_service.h"
#include "orvik_webrtc/services/file_transfer_codec.h"
#include "orvik_webrtc/services/reruvozovid_connection_service.h"
#include "orvik_webrtc/services/streaming_settings.h"
#include "wss_client.h"

#include <toolkit/main_loop.h>

using namespace orvik_webrtc;
using nlohmann::json;

namespace {

// Both globals are set once at the start of main, before the first session opens. gServer points
// at a local of main that outlives every run, and gRoot is the folder behind the server's desk, so
// a file written there can be downloaded by its bare name.
devtest::DevServer* gServer = nullptr;
std::string gRoot;

// Milliseconds on the steady clock, which a change of the system time cannot shift; only the
// difference between two readings means anything.
double nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long rssKb() {
  // The kernel's status line looks like "VmRSS:   5120 kB": atol starts after the six characters
  // of the label, skips the blanks and stops at the unit, giving 5120. Without such a line the
  // result is 0.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

void writePattern(const std::string& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // One pseudo-random block of 1 MiB is built once and written repeatedly, so a large file costs
  // little memory. The last write is cut to fit: 2.5 MiB becomes two whole blocks and half of a
  // third.
  std::string block(1 << 20, '\0');
  // The fixed seed gives the same bytes in every run. It must not be zero, because the shifts and
  // xors below would then produce nothing but zeros.
  uint32_t x = 2463534242u;
  for (auto& c : block) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  for (size_t done = 0; done < bytes; done += block.size())
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
}

ConnectParams login() {
  ConnectParams p;
  p.serverAddress = "127.0.0.1:" + std::to_string(gServer->port);
  p.path = "/ws";
  p.username = "administrator";
  p.password = "wuvq";
  return p;
}

// Called before each session is opened, by the engine, the bare client and the clipboard run
// alike, so that all of them are measured under the same server setting.
void noOffer() { gServer->ctl("POST", "/control/streaming/session", json{{"action", "no_offer"}}); }

// ---- the engine -------------------------------------------------------------

struct Engine {
  ReruvozovidConnectionService service;
  FileManagerService files;
  bool ok = false;
  // Connects before returning, so connection time stays outside the transfer clocks. A failed or
  // timed-out connect throws nothing here; it leaves ok false, and callers must test that before
  // using files.
  Engine() {
    noOffer();
    auto t = service.connect(login());
    toolkit::runLoopUntil([&] { return t.done(); }, 20000);
    ok = service.isConnected();
    files.attachTo(service);
  }
  ~Engine() {
    service.dispose();
    // The loop runs a little longer after dispose so that work already queued can finish while
    // service and files still exist; members are destroyed only after this body ends.
    toolkit::runLoopFor(50);
  }
  // A listing answered: everything sent before it has been handled.
  bool roundTrip() {
    auto t = files.loadRemoteDirectory("");
    return toolkit::runLoopUntil([&] { return t.done(); }, 30000) && !files.remoteError();
  }
};

// Returns the milliseconds taken, or 0 for any failure: no connection, ten minutes without an end,
// or a transfer that did not complete.
double engineDownload(const std::string& name, const std::string& target) {
  Engine e;
  if (!e.ok) return 0;
  double t0 = nowMs();
  auto t = e.files.downloadFile(name, target);
  if (!toolkit::runLoopUntil([&] { return t.done(); }, 600000)) return 0;
  double ms = nowMs() - t0;
  // A finished task says only that the transfer ended, so its status decides whether the time
  // counts. The Engine is new for this call, which makes the last item in the list this download.
  auto item = e.files.activeTransfers();
  if (item.empty() || item.back().status != FileTransferStatus::completed) return 0;
  return ms;
}

double engineUpload(const std::string& local, const std::string& remote) {
  Engine e;
  if (!e.ok) return 0;
  double t0 = nowMs();
  auto t = e.files.uploadFile(local, remote);
  if (!toolkit::runLoopUntil([&] { return t.done(); }, 600000)) return 0;
  // The listing's round trip belongs to the measured time: the task may be done on this side while
  // the server still has chunks to handle.
  if (!e.roundTrip()) return 0;
  return nowMs() - t0;
}

// ---- the bare client --------------------------------------------------------

// A session socket that keeps nothing: it counts frames and remembers the
// last one that was not a chunk.
struct Bare {
  SoupSession* session = nullptr;
  SoupWebsocketConnection* conn = nullptr;
  size_t chunks = 0;
  std::string last;
  std::function<void()> onChunk;

  // Opens a session in two steps: a short login socket yields the session's ws_url, then a second
  // socket connects there and sends the connect request. It returns false if the login reply, the
  // socket or the "connected" message does not arrive in time.
  bool open() {
    const std::string base = "wss://127.0.0.1:" + std::to_string(gServer->port);
    noOffer();
    streamtest::WssClient loginSocket(base + "/ws/ws/connect", gServer->caFile);
    loginSocket.send(json{{"type", "post_request"}, {"connection_type", "host"}, {"vm_uuid", nullptr},
                          {"auth", {{"username", "administrator"}, {"password", "wuvq"}}}}
                         .dump());
    if (!loginSocket.waitFrames(1)) return false;
    std::string wsUrl = json::parse(loginSocket.frames[0].bytes).value("ws_url", "");
    loginSocket.close();
    session = soup_session_new();
    GTlsDatabase* db = g_tls_file_database_new(gServer->caFile.c_str(), nullptr);
    // The session takes its own reference to the database, so the local one is released right
    // after.
    g_object_set(session, "tls-database", db, nullptr);
    g_object_unref(db);
    SoupMessage* msg = soup_message_new("GET", (base + "/ws" + wsUrl).c_str());
    bool done = false;
    soup_session_websocket_connect_async(
        session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* src, GAsyncResult* r, gpointer d) {
          auto* self = static_cast<Bare*>(d);
          // On failure the finish call returns null, which leaves conn as it was; the wait below
          // then runs to its ten-second limit and open returns false.
          self->conn = soup_session_websocket_connect_finish(SOUP_SESSION(src), r, nullptr);
        },
        this);
    toolkit::runLoopUntil([&] { return conn != nullptr; }, 10000);
    g_object_unref(msg);
    (void)done;
    if (!conn) return false;
    // libsoup closes a connection when an incoming message exceeds this limit, so it is raised to
    // 64 MiB. The explicit guint64 matters because g_object_set is variadic and reads a 64-bit
    // value for this property.
    g_object_set(conn, "max-incoming-payload-size", guint64{64u << 20}, nullptr);
    g_signal_connect(conn, "message", G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* b, gpointer d) {
                       auto* self = static_cast<Bare*>(d);
                       gsize n = 0;
                       const char* p = static_cast<const char*>(g_bytes_get_data(b, &n));
                       // Comparing the first 20 bytes avoids parsing large chunks. The closing
                       // quote is the twentieth, so "file_chunk_ack" does not match. The test
                       // relies on "type" being the first key, with no spaces.
                       if (n > 20 && std::memcmp(p, "{\"type\":\"file_chunk\"", 20) == 0) {
                         ++self->chunks;
                         if (self->onChunk) self->onChunk();
                       } else {
                         self->last.assign(p, n);
                       }
                     }),
                     this);
    // Sent only after the message handler is connected, so the reply cannot arrive unseen.
    send(R"({"type":"connect_request","connection_type":"host","vm_uuid":null,"client_info":{"client_type":"gtk","platform":"linux","version":"bare","video_codecs":["h264"]},"auth":null,"connection_params":{"video_bitrate":10,"video_fps":30,"turn":{"useTurn":false,"turnServers":["0.0.0.0"],"turnuser":"administrator","turnpassword":"zelvutoq"}}})");
    return waitFor("connected");
  }
  void send(const std::string& text) { soup_websocket_connection_send_text(conn, text.c_str()); }
  // Looks only at the newest message that was not a chunk, and returns at once if that already has
  // the type. The quotes around the type keep "file_transfer_start" from matching
  // "file_transfer_start_ack".
  bool waitFor(const std::string& type, int ms = 30000) {
    return toolkit::runLoopUntil([&] { return last.find("\"type\":\"" + type + "\"") != std::string::npos; }, ms);
  }
  ~Bare() {
    if (conn) {
      soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
      // The closing handshake needs a running loop, which also lets messages still queued go out.
      // After two seconds the connection is released regardless.
      toolkit::runLoopUntil([&] { return soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_CLOSED; },
                            2000);
      g_object_unref(conn);
    }
    if (session) g_object_unref(session);
  }
};

double bareDownload(const std::string& name, int64_t size) {
  Bare b;
  if (!b.open()) return 0;
  const int64_t total = chunkCount(size);
  // Counts the chunks requested so far. The first window of up to 8 comes with the start message
  // and needs no request.
  int64_t askedUpTo = std::min<int64_t>(8, total);
  const std::string id = makeTransferId();
  b.onChunk = [&] {
    int64_t got = static_cast<int64_t>(b.chunks);
    // Asks for more only when the whole window has arrived. With 20 chunks, the 8th triggers a
    // request for 8 to 15 and the 16th one for 16 to 19; askedUpTo is then 20 and no further
    // request follows.
    if (got == askedUpTo && askedUpTo < total) {
      json next = json::array();
      for (int64_t i = askedUpTo; i < std::min(askedUpTo + 8, total); ++i) next.push_back(i);
      b.send(json{{"type", "file_chunk_ack"}, {"transfer_id", id}, {"chunk_index", got - 1}, {"next_chunks", next}}
                 .dump());
      askedUpTo = std::min(askedUpTo + 8, total);
    }
  };
  double t0 = nowMs();
  b.send(json{{"type", "file_info"}, {"path", name}, {"message_id", makeMessageId()}}.dump());
  if (!b.waitFor("file_info_response")) return 0;
  b.send(json{{"type", "file_transfer_start"}, {"transfer_id", id}, {"path", name}, {"direction", "download"},
              {"total_size", size}, {"chunk_size", kChunkSize}, {"total_chunks", total},
              {"message_id", makeMessageId()}}
             .dump());
  if (!toolkit::runLoopUntil([&] { return static_cast<int64_t>(b.chunks) == total; }, 600000)) return 0;
  double ms = nowMs() - t0;
  // Sent after the clock is read, so closing the transfer is not part of the figure; the loop in
  // Bare's destructor gives it time to leave.
  b.send(json{{"type", "file_transfer_complete"}, {"transfer_id", id}, {"success", true}, {"message_id", "m"}}.dump());
  return ms;
}

// The engine's pause between chunks: a 10 ms main-loop timer, as toolkit::delay.
void pause() {
  // The flag may live on the stack because the function cannot return before the timer has set it.
  // Each blocking iteration also serves other sources, so the socket keeps writing and reading
  // during the pause.
  bool fired = false;
  g_timeout_add(FileManagerService::kUploadPauseMs,
                [](gpointer d) -> gboolean {
                  *static_cast<bool*>(d) = true;
                  return G_SOURCE_REMOVE;
                },
                &fired);
  while (!fired) g_main_context_iteration(nullptr, TRUE);
}

double bareUpload(const std::string& local, const std::string& remote, bool paced) {
  std::ifstream in(local, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string id = makeTransferId();
  std::vector<std::string> frames;
  // Slicing, base64, checksums and JSON are all done before the session opens, so the clock covers
  // sending alone. The last chunk is simply shorter when the size is not a multiple of kChunkSize.
  for (int64_t i = 0; i < chunkCount(static_cast<int64_t>(bytes.size())); ++i) {
    std::string c = bytes.substr(static_cast<size_t>(i * kChunkSize), kChunkSize);
    Json m = Json::object();
    m["type"] = "file_chunk";
    m["transfer_id"] = id;
    m["chunk_index"] = i;
    m["data"] = base64Encode(c);
    m["checksum"] = crc32Text(c);
    frames.push_back(m.dump());
  }
  Bare b;
  if (!b.open()) return 0;
  double t0 = nowMs();
  b.send(json{{"type", "file_transfer_start"}, {"transfer_id", id}, {"path", remote}, {"direction", "upload"},
              {"total_size", bytes.size()}, {"chunk_size", kChunkSize}, {"total_chunks", frames.size()},
              {"overwrite", true}, {"message_id", makeMessageId()}}
             .dump());
  if (!b.waitFor("file_transfer_start_ack")) return 0;
  for (const auto& f : frames) {
    b.send(f);
    // Without the pause the loop does not run between sends, so the frames collect in the
    // connection's queue and go out during the wait for the listing.
    if (paced) pause();
  }
  b.send(json{{"type", "file_transfer_complete"}, {"transfer_id", id}, {"success", true}, {"message_id", "m"}}.dump());
  b.last.clear();
  b.send(json{{"type", "file_list_request"}, {"path", ""}, {"message_id", "list"}}.dump());
  if (!b.waitFor("file_list_response", 600000)) return 0;
  return nowMs() - t0;
}

// ---- figures ----------------------------------------------------------------

std::string rate(const std::vector<double>& ms, double mb) {
  if (ms.empty()) return "-";
  std::vector<double> r;
  // A run that failed has time 0 and enters as 0 MB/s, so it shows in the minimum instead of
  // vanishing. For example, 200 MB in 500 ms gives 400 MB/s.
  for (double m : ms) r.push_back(m > 0 ? mb / (m / 1000.0) : 0);
  std::sort(r.begin(), r.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, "median %.1f MB/s (min %.1f, max %.1f, n %zu)", r[r.size() / 2], r.front(), r.back(),
                r.size());
  return buf;
}

// Takes a copy, so the caller's order stays. For an even count it returns the upper of the two
// middle values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void runClipboard(int samples) {
  ReruvozovidConnectionService service;
  noOffer();
  auto t = service.connect(login());
  toolkit::runLoopUntil([&] { return t.done(); }, 20000);
  ClipboardService clipboard;
  clipboard.onClipboardChanged = [&](const MultiClipboards& s) {
    service.sendMessage(ClipboardService::clipboardSetMessage(s));
  };
  clipboard.startMonitoring();
  std::mt19937 rng(7);
  std::vector<double> lat;
  uint64_t since = 0;
  for (int i = 0; i < samples; ++i) {
    // A wait of 0 to 332 ms spreads the changes over different moments of any periodic work; the
    // fixed seed repeats the same waits in every run.
    toolkit::runLoopFor(static_cast<int>(rng() % 333));
    // The number makes each text differ from the one before, so every sample is a real change of
    // the clipboard.
    std::string text = "clipboard sample " + std::to_string(i);
    std::string cmd = "printf '%s' '" + text + "' | xclip -selection clipboard -i";
    gint status = 0;
    g_spawn_command_line_sync(("sh -c \"" + cmd + "\"").c_str(), nullptr, nullptr, &status, nullptr);
    // Read once the command has returned, so starting xclip is not counted. It has to be
    // wall-clock time, because it is subtracted from the server's own wall-clock stamp.
    int64_t setUs = g_get_real_time();
    bool seen = false;
    double atUs = 0;
    toolkit::runLoopUntil(
        [&] {
          json m = gServer->ctl("GET", "/control/streaming/messages?channel=session&since=" + std::to_string(since));
          for (const auto& r : m["messages"]) {
            // Moves past every record seen, so the next poll need not fetch them again.
            since = std::max<uint64_t>(since, r["seq"].get<uint64_t>());
            // The set carries its text as integers: the first set after the change is its.
            if (!seen && r["text"].get<std::string>().find("multi_clipboard_set") != std::string::npos) {
              seen = true;
              atUs = r["atUs"].get<double>();
            }
          }
          return seen;
        },
        3000);
    // A change not recorded within three seconds is left out, so the printed n can be lower than
    // the number asked for. Microseconds become milliseconds here.
    if (seen) lat.push_back((atUs - static_cast<double>(setUs)) / 1000.0);
  }
  std::sort(lat.begin(), lat.end());
  if (lat.empty()) {
    std::printf("clipboard: no samples\n");
    return;
  }
  std::printf("clipboard local change -> server record: p50 %.1f ms, p90 %.1f ms, min %.1f, max %.1f (n %zu)\n",
              lat[lat.size() / 2], lat[lat.size() * 9 / 10], lat.front(), lat.back(), lat.size());
  // The clipboard goes first because its callback sends through service.
  clipboard.dispose();
  service.dispose();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3, clipboardSamples = 0;
  double downloadMb = 200, uploadMb = 16;
  int64_t rssBytes = 0;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the following argument by advancing i. When there is none it returns an empty
    // string, which the number parsers read as 0, so a trailing "-n" means no runs.
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "-n") runs = std::atoi(next().c_str());
    else if (a == "--download-mb") downloadMb = std::atof(next().c_str());
    else if (a == "--upload-mb") uploadMb = std::atof(next().c_str());
    else if (a == "--rss-bytes") rssBytes = std::atoll(next().c_str());
    else if (a == "--clipboard") clipboardSamples = std::atoi(next().c_str());
    else if (a == "--only") only = next();
  }
  if (clipboardSamples) {
    // gtk_init ends the program when it cannot open a display, so it is called only for the
    // clipboard run and transfers can be measured without one.
    gtk_init(&argc, &argv);
    Gtk::Main::init_gtkmm_internals();
  }
  devtest::DevServer server;
  gServer = &server;
  // Must precede the first engine session, which connects to a server using its own CA; the bare
  // client passes the same file to its TLS database.
  StreamingSettings::setPrivateCaFile(server.caFile);
  gRoot = server.ctl("GET", "/control/streaming/desk")["desk"]["root"];
  gchar* localDir = g_dir_make_tmp("orvik-transfer-bench-XXXXXX", nullptr);
  std::string local = localDir;
  g_free(localDir);

  if (rssBytes > 0) {
    writePattern(gRoot + "/rss.bin", static_cast<size_t>(rssBytes));
    // Read after the source file is written, so that work does not count as growth. The sampler
    // then raises peak while engineDownload runs the main loop.
    long before = rssKb(), peak = before;
    toolkit::PeriodicTimer sampler;
    sampler.start(20, [&] { peak = std::max(peak, rssKb()); });
    double ms = engineDownload("rss.bin", local + "/rss.bin");
    sampler.cancel();
    std::printf("rss: %lld bytes in %.0f ms; RSS before %ld KiB, peak %ld KiB, growth %ld KiB\n",
                static_cast<long long>(rssBytes), ms, before, peak, peak - before);
    g_unlink((local + "/rss.bin").c_str());
    g_unlink((gRoot + "/rss.bin").c_str());
  }

  if (runs > 0 && (downloadMb > 0 || uploadMb > 0)) {
    const size_t downBytes = static_cast<size_t>(downloadMb * 1048576);
    const size_t upBytes = static_cast<size_t>(uploadMb * 1048576);
    writePattern(gRoot + "/down.bin", downBytes);
    writePattern(local + "/up.bin", upBytes);
    std::vector<double> engineDown, bareDown, engineUp, barePaced, bareFlat;
    for (int r = 0; r < runs; ++r) {
      if (only != "bare") {
        engineDown.push_back(engineDownload("down.bin", local + "/down-" + std::to_string(r)));
        // Each copy is removed at once, so the disk holds one at a time and the directory can be
        // removed at the end.
        g_unlink((local + "/down-" + std::to_string(r)).c_str());
        if (upBytes) engineUp.push_back(engineUpload(local + "/up.bin", "up-engine.bin"));
      }
      if (only != "engine") {
        bareDown.push_back(bareDownload("down.bin", static_cast<int64_t>(downBytes)));
        if (upBytes) {
          barePaced.push_back(bareUpload(local + "/up.bin", "up-bare.bin", true));
          bareFlat.push_back(bareUpload(local + "/up.bin", "up-flat.bin", false));
        }
      }
    }
    double dm = downBytes / 1048576.0, um = upBytes / 1048576.0;
    std::printf("download %.0f MiB: engine %s\n", dm, rate(engineDown, dm).c_str());
    std::printf("download %.0f MiB: bare   %s\n", dm, rate(bareDown, dm).c_str());
    std::printf("upload   %.0f MiB: engine %s\n", um, rate(engineUp, um).c_str());
    std::printf("upload   %.0f MiB: bare paced (10 ms a chunk) %s\n", um, rate(barePaced, um).c_str());
    std::printf("upload   %.0f MiB: bare flat  (no pause)      %s\n", um, rate(bareFlat, um).c_str());
    // The ratio compares speeds, so the times are inverted: bare 500 ms against engine 1000 ms
    // prints 50 %.
    if (!engineDown.empty() && !bareDown.empty())
      std::printf("download engine/bare: %.0f %%\n", 100.0 * median(bareDown) / median(engineDown));
    if (!engineUp.empty() && !barePaced.empty())
      std::printf("upload engine/bare paced: %.0f %%\n", 100.0 * median(barePaced) / median(engineUp));
  }
  if (clipboardSamples) runClipboard(clipboardSamples);
  g_unlink((local + "/up.bin").c_str());
  // g_rmdir removes only an empty directory, so the upload source has to be deleted first.
  g_rmdir(local.c_str());
  return 0;
}
