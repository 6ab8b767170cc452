// The devserver's desk driven by a bare client: what the client's own
// services never send (a chunk with a wrong checksum, a completion before
// the data, paths that leave the scratch folder), the clipboard's echo, and
// the controls' refusals.

#include <gtest/gtest.h>
#include <glib.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <string>

#include "devserver_harness.h"
#include "loop.h"
#include "wss_client.h"

using devtest::Json;
using streamtest::runUntil;
using streamtest::WssClient;

namespace {

// The suite's one server, created before its first test and deleted after its last; the tests
// share it, so SetUp has to reset it.
devtest::DevServer* gServer = nullptr;

// Each test begins on a session that has passed login and the connect request but gets no offer,
// so no signalling mixes with the replies that `ask` counts.
struct Desk : testing::Test {
  static void SetUpTestSuite() { gServer = new devtest::DevServer(); }
  static void TearDownTestSuite() {
    delete gServer;
    gServer = nullptr;
  }
  void SetUp() override {
    gServer->ctl("POST", "/control/streaming/reset");
    // This has to be in place before the connect request goes out below, and comes after the reset
    // so that the reset cannot undo it.
    gServer->ctl("POST", "/control/streaming/session", Json{{"action", "no_offer"}});
    std::string base = "wss://127.0.0.1:" + std::to_string(gServer->port);
    WssClient login(base + "/ws/connect", gServer->caFile);
    login.send(R"({"type":"post_request","connection_type":"host","vm_uuid":null,"auth":{"username":"administrator","password":"wuvq"}})");
    ASSERT_TRUE(login.waitFrames(1));
    std::string wsUrl = Json::parse(login.frames[0].bytes)["ws_url"];
    session = std::make_unique<WssClient>(base + wsUrl, gServer->caFile);
    session->send(R"({"type":"connect_request","connection_type":"host","vm_uuid":null,"client_info":{"client_type":"gtk","platform":"linux","version":"t","video_codecs":["h264"]},"auth":null,"connection_params":{}})");
    // The two frames are connection_accepted and connected. Both must be in before a test calls
    // `ask`, which would take a late one for its reply.
    ASSERT_TRUE(session->waitFrames(2));
    root = gServer->ctl("GET", "/control/streaming/desk")["desk"]["root"];
  }
  // Sends one message and waits for the next frame.
  Json ask(const Json& m) {
    // The count before sending is the index of the reply: with two frames present, the reply is
    // read from frames[2].
    size_t before = session->frames.size();
    session->send(m.dump());
    // On a timeout the null Json makes a lookup such as `list["success"]` yield null, so the
    // caller's expectation fails without a crash.
    if (!session->waitFrames(before + 1)) return nullptr;
    return Json::parse(session->frames[before].bytes);
  }
  Json transfers() { return gServer->ctl("GET", "/control/streaming/desk")["desk"]["transfers"]; }
  std::unique_ptr<WssClient> session;
  std::string root;
};

std::string b64(const std::string& s) {
  gchar* e = g_base64_encode(reinterpret_cast<const guchar*>(s.data()), s.size());
  std::string out = e;
  g_free(e);
  return out;
}

TEST_F(Desk, PathsThatLeaveTheFolderAreRefused) {
  // `a/../../x` goes one level down and two up, so it ends above the folder. `a\\..\\x` would come
  // back inside if backslashes separated, and is refused all the same.
  for (const char* path : {"..", "../x", "a/../../x", "a\\..\\x"}) {
    SCOPED_TRACE(path);
    Json list = ask({{"type", "file_list_request"}, {"path", path}, {"message_id", "1"}});
    EXPECT_EQ(list["success"], false);
    EXPECT_EQ(list["error"], std::string("Access denied: ") + path);
    Json start = ask({{"type", "file_transfer_start"}, {"transfer_id", "t"}, {"path", path}, {"direction", "upload"},
                      {"total_size", 1}, {"message_id", "2"}});
    EXPECT_EQ(start["accepted"], false);
  }
  Json info = ask({{"type", "file_info"}, {"path", ""}, {"message_id", "3"}});
  EXPECT_EQ(info["success"], false) << "the folder itself is no file";
}

TEST_F(Desk, ABadChunkOrAnEarlyCompletionLeavesNoFile) {
  // 70000 bytes make two chunks, 65536 and 4464. Neither transfer below gets its second one.
  auto start = [&](const std::string& id) {
    return ask({{"type", "file_transfer_start"}, {"transfer_id", id}, {"path", "u.bin"}, {"direction", "upload"},
                {"total_size", 70000}, {"total_chunks", 2}, {"overwrite", true}, {"message_id", id}});
  };
  ASSERT_EQ(start("t1")["accepted"], true);
  // The data is a full first chunk, which leaves the checksum as the reason for the refusal.
  Json ack = ask({{"type", "file_chunk"}, {"transfer_id", "t1"}, {"chunk_index", 0},
                  {"data", b64(std::string(65536, 'a'))}, {"checksum", "00000000"}});
  EXPECT_EQ(ack["success"], false);
  ASSERT_EQ(start("t2")["accepted"], true);
  // Sent without `ask`, since the effect is looked for in the control's list of transfers and not
  // in a reply.
  session->send(Json{{"type", "file_transfer_complete"}, {"transfer_id", "t2"}, {"success", true}}.dump());
  ASSERT_TRUE(runUntil([&] { return transfers().size() == 2; }, 5000));
  Json t = transfers();
  EXPECT_EQ(t[0]["outcome"], "bad_chunk");
  EXPECT_EQ(t[1]["outcome"], "incomplete");
  // g_dir_read_name leaves out `.` and `..`, so null on the first call means that the folder is
  // empty.
  GDir* dir = g_dir_open(root.c_str(), 0, nullptr);
  ASSERT_TRUE(dir);
  EXPECT_EQ(g_dir_read_name(dir), nullptr) << "no temporary file and no target";
  g_dir_close(dir);
}

TEST_F(Desk, TheClipboardEchoesOnlySetsThatLackTheClientsMarker) {
  // The content travels as an array of byte values, "hi" as [104, 105]. Reading through unsigned
  // char keeps bytes above 127 from turning negative.
  auto item = [](int format, const std::string& content, const Json& special) {
    Json bytes = Json::array();
    for (unsigned char c : content) bytes.push_back(c);
    return Json{{"format", format}, {"content", bytes}, {"width", nullptr}, {"height", nullptr},
                {"compress", false}, {"special_name", special}};
  };
  Json marked = {{"type", "multi_clipboard_set"},
                 {"clipboards", {{"clipboards", {item(0, "hi", nullptr), item(31, "client", "orvik.owner")}}}},
                 {"message_id", "1"}};
  size_t before = session->frames.size();
  session->send(marked.dump());
  // Once clientSets is 1 the server has handled the set, so the silence that follows means no echo
  // and not a set still on its way.
  ASSERT_TRUE(runUntil([&] { return gServer->ctl("GET", "/control/streaming/desk")["desk"]["clientSets"] == 1; }, 3000));
  streamtest::runFor(200);
  EXPECT_EQ(session->frames.size(), before);
  Json bare = {{"type", "multi_clipboard_set"}, {"clipboards", {{"clipboards", {item(0, "hi", nullptr)}}}}};
  Json echo = ask(bare);
  ASSERT_EQ(echo["type"], "multi_clipboard_set");
  auto items = echo["clipboards"]["clipboards"];
  ASSERT_EQ(items.size(), 2u);
  // The echo is the client's item plus one more, a marker of the same format and name whose
  // content is "server" instead of "client".
  EXPECT_EQ(items[1], item(31, "server", "orvik.owner"));
}

TEST_F(Desk, ClipboardScriptsStallFailAndCut) {
  Json set = {{"type", "multi_clipboard_set"}, {"clipboards", {{"clipboards", Json::array()}}}};
  // The three scripts are used up in this order, one for each set sent: the first set is
  // swallowed, the second refused, and the third ends the connection.
  gServer->ctl("POST", "/control/streaming/desk/script", Json{{"op", "clipboard"}, {"action", "stall"}});
  gServer->ctl("POST", "/control/streaming/desk/script", Json{{"op", "clipboard"}, {"action", "fail"}});
  gServer->ctl("POST", "/control/streaming/desk/script", Json{{"op", "clipboard"}, {"action", "cut"}});
  size_t before = session->frames.size();
  session->send(set.dump());
  // The stalled set is already out, so the one new frame has to be the refusal of this second set.
  Json error = ask(set);
  EXPECT_EQ(error["code"], "clipboard_refused");
  EXPECT_EQ(session->frames.size(), before + 1) << "the stalled set got no answer";
  // Neither the stalled nor the refused set counts as one the client has made.
  EXPECT_EQ(gServer->ctl("GET", "/control/streaming/desk")["desk"]["clientSets"], 0);
  session->send(set.dump());
  EXPECT_TRUE(session->waitClosed());
}

TEST_F(Desk, ControlsRefuseWhatTheyCannotDo) {
  struct Case {
    const char* path;
    Json body;
  };
  const Case cases[] = {
      {"/control/streaming/desk/script", Json{{"op", "rename"}, {"action", "fail"}}},
      {"/control/streaming/desk/script", Json{{"op", "list"}, {"action", "explode"}}},
      {"/control/streaming/desk/script", Json{{"op", "download"}, {"action", "stall"}, {"after", -1}}},
      {"/control/streaming/desk/clipboard-echo", Json{{"echo", "yes"}}},
      {"/control/streaming/sessions/current/clipboard", Json{{"text", 5}}},
      {"/control/streaming/sessions/s99/clipboard", Json{{"text", "x"}}},
  };
  // A range and not one status, because the reasons differ: the first five rows carry a value the
  // control does not take, the last names a session that does not exist.
  for (const auto& c : cases) {
    auto r = gServer->ctlRaw("POST", c.path, c.body.dump());
    EXPECT_GE(r.status, 400) << c.path << " " << c.body.dump();
    EXPECT_LT(r.status, 500);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
