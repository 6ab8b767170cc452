// Clipboard synchronisation: the set records and their JSON, the poll and
// its echo window over a scripted clipboard, both directions with the
// devserver over the real signalling link, the link's message limit, and
// the real GTK clipboard on a private X server, set and read by xclip.

#include <gtest/gtest.h>
#include <glib.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "orvik_webrtc/services/clipboard_service.h"
#include "orvik_webrtc/services/streaming_settings.h"
#include "support/desk_session.h"
#include "support/devserver_session.h"
#include "support/stream_test_support.h"

using namespace orvik_webrtc;
using namespace streamtest;

namespace {

// A clipboard the test writes and reads; a read may be made to fail.
struct ScriptedClipboard : ClipboardBackend {
  // What the next read returns; nullopt stands for a clipboard without text. Tests assign it
  // directly to act as a local copy, which leaves no entry in writes.
  std::optional<std::string> text;
  // While this is not empty, reads fail with it, whatever text holds.
  std::string failure;
  // The texts written through the backend, in order, which here means those the service put on the
  // clipboard.
  std::vector<std::string> writes;

  toolkit::Future<std::optional<std::string>> readText() override {
    if (!failure.empty())
      return toolkit::Future<std::optional<std::string>>::ofError(std::make_exception_ptr(std::runtime_error(failure)));
    return toolkit::Future<std::optional<std::string>>::ofValue(text);
  }
  void writeText(const std::string& t) override {
    writes.push_back(t);
    // A write becomes visible to the next read, as on a real clipboard. Without this the echo
    // tests could not show a server's text being sent back.
    text = t;
  }
};

// A service over a scripted clipboard, with its reports collected in order. The clipboard is
// declared before the service because the service is built from it.
struct Scripted {
  std::shared_ptr<ScriptedClipboard> clip = std::make_shared<ScriptedClipboard>();
  ClipboardService service{clip};
  std::vector<MultiClipboards> reported;
  Scripted() {
    // The callback holds this, so the object must stay where it was constructed and not be copied
    // or moved.
    service.onClipboardChanged = [this](const MultiClipboards& s) { reported.push_back(s); };
  }
  // Polls once by hand, without the timer, and waits for the poll to finish, so a test decides
  // exactly when the clipboard is looked at.
  void step() {
    auto t = service.checkClipboardChange();
    ASSERT_TRUE(finish(t, 2000));
  }
  MultiClipboards serverSet(const std::string& text, bool marker = true) {
    MultiClipboards s;
    s.clipboards.push_back(ClipboardItem::text(text));
    if (marker) s.clipboards.push_back(ClipboardItem::ownerMarker("server"));
    return s;
  }
};

// A set without a text item gives "(none)", which keeps it apart from one whose text is empty.
std::string textOfSet(const MultiClipboards& s) {
  auto* i = s.getItemByFormat(ClipboardFormat::text);
  return i ? i->contentText() : "(none)";
}

TEST(ClipboardRecords, JsonFormsAreTheWireForms) {
  // The content is the owner's name as byte values: 99, 108, 105, 101, 110, 116 spell "client",
  // the owner when none is given.
  EXPECT_EQ(ClipboardItem::ownerMarker().toJson().dump(),
            R"({"format":31,"content":[99,108,105,101,110,116],"width":null,"height":null,"compress":false,"special_name":"orvik.owner"})");
  MultiClipboards set;
  // The content counts UTF-8 bytes, not characters: "h" is 104 and "é" is the pair 195, 169.
  set.clipboards.push_back(ClipboardItem::text("hé"));
  EXPECT_EQ(set.toJson().dump(),
            R"({"clipboards":[{"format":0,"content":[104,195,169],"width":null,"height":null,"compress":false,"special_name":null}]})");
  // Round trip of every field.
  ClipboardItem img;
  img.format = ClipboardFormat::imagePng;
  img.content = {1, 2, 255};
  img.width = 3;
  img.height = 1;
  img.compress = true;
  EXPECT_EQ(ClipboardItem::fromJson(img.toJson()), img);
}

TEST(ClipboardRecords, ParsingRulesAndRefusals) {
  struct Case {
    const char* json;
    bool ok;
    ClipboardFormat format;
    std::vector<uint8_t> content;
  };
  // Numbers outside a byte keep their low eight bits: 321 is 256 + 65 and gives 65, and -1 gives
  // 255. Unknown format codes and a null compress are accepted, but a value of the wrong JSON type
  // is refused.
  const Case cases[] = {
      {R"({"format":99,"content":[65]})", true, ClipboardFormat::text, {65}},  // unknown code: text
      {R"({"format":2,"content":[321,-1],"compress":null})", true, ClipboardFormat::html, {65, 255}},  // low 8 bits
      {R"({"format":40,"content":[]})", true, ClipboardFormat::files, {}},
      {R"({"format":"0","content":[]})", false, {}, {}},
      {R"({"format":0,"content":"abc"})", false, {}, {}},
      {R"({"format":0,"content":[1.5]})", false, {}, {}},
      {R"({"format":0,"content":[],"compress":1})", false, {}, {}},
      {R"({"format":0,"content":[],"special_name":5})", false, {}, {}},
      {R"({"format":0,"content":[],"width":"1"})", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto j = Json::parse(c.json);
    if (!c.ok) {
      // The JSON library's own exceptions do not derive from std::invalid_argument, so one of them
      // escaping from fromJson would fail this check.
      EXPECT_THROW(ClipboardItem::fromJson(j), std::invalid_argument);
      continue;
    }
    auto item = ClipboardItem::fromJson(j);
    EXPECT_EQ(item.format, c.format);
    EXPECT_EQ(item.content, c.content);
    EXPECT_FALSE(item.compress);
  }
  // A list is required, and then an object for each entry; an empty object in place of the list is
  // not taken as no clipboards.
  EXPECT_THROW(MultiClipboards::fromJson(Json::parse(R"({"clipboards":{}})")), std::invalid_argument);
  EXPECT_THROW(MultiClipboards::fromJson(Json::parse(R"({"clipboards":[1]})")), std::invalid_argument);
}

TEST(ClipboardRecords, OwnerMarkerIsOneAndLast) {
  MultiClipboards s;
  s.clipboards.push_back(ClipboardItem::ownerMarker("server"));
  s.clipboards.push_back(ClipboardItem::text("x"));
  s.clipboards.push_back(ClipboardItem::ownerMarker("other"));
  EXPECT_TRUE(s.isOwnedBy("server")) << "the first marker decides";
  // Both old markers go and one for the client is added at the end: three items less two, plus
  // one, leaves two.
  s.addOwnerMarker();
  ASSERT_EQ(s.clipboards.size(), 2u);
  EXPECT_EQ(s.clipboards.back(), ClipboardItem::ownerMarker("client"));
  s.removeOwnerMarker();
  EXPECT_FALSE(s.isOwnedBy("client"));
  EXPECT_EQ(s.clipboards.size(), 1u);
}

TEST(ClipboardRecords, HtmlRule) {
  // The accepted texts are long enough and have an opening tag together with a closing or
  // self-closing one. Tag case does not matter, "/>" is enough to close, and a lone closing tag is
  // not.
  const std::pair<const char*, bool> cases[] = {
      {"<p>hello</p>", true},
      {"<p>hi</p>", false},  // 9 characters
      {"<DIV>some words here", false},
      {"<DIV>some words</DIV>", true},
      {"<span class=x/>", true},
      {"plain text that is long </b>", false},
      {"<body>é日本語</body>", true},
  };
  for (const auto& [text, html] : cases) EXPECT_EQ(ClipboardService::looksLikeHtml(text), html) << text;
}

TEST(ClipboardPoll, ReportsChangesOnceWithTheClientMarker) {
  Scripted s;
  s.clip->text = "  <p>hello</p>\n";
  s.step();
  ASSERT_EQ(s.reported.size(), 1u);
  const auto& set = s.reported[0];
  // The order is fixed: the text, then the HTML found in it, then the owner marker last.
  ASSERT_EQ(set.clipboards.size(), 3u);
  EXPECT_EQ(set.clipboards[0], ClipboardItem::text("  <p>hello</p>\n")) << "the text exactly as read";
  EXPECT_EQ(set.clipboards[1], ClipboardItem::html("<p>hello</p>")) << "the html trimmed";
  EXPECT_EQ(set.clipboards[2], ClipboardItem::ownerMarker("client"));

  // The service remembers the text it last reported, and a poll that finds the same text stays
  // silent.
  s.step();
  EXPECT_EQ(s.reported.size(), 1u) << "the same text is no change";
  s.clip->text = "<p>hello</p>";
  s.step();
  EXPECT_EQ(s.reported.size(), 2u) << "white space at the ends is a change";

  // Nothing to report: empty, absent, or a failed read.
  for (std::optional<std::string> t : {std::optional<std::string>(""), std::optional<std::string>()}) {
    s.clip->text = t;
    s.step();
  }
  // The poll has to finish normally even though the read fails; step() asserts that.
  s.clip->failure = "Permission denied by the desktop";
  s.step();
  EXPECT_EQ(s.reported.size(), 2u);
  // Two changes were reported, and neither the empty, the absent nor the failed read was counted.
  EXPECT_EQ(s.service.changeCount(), 2);
}

TEST(ClipboardPoll, FirstTickIsOnePeriodAfterStartAndRestartReportsAgain) {
  Scripted s;
  s.clip->text = "already there";
  // Taken before the start, so the time measured can only be longer than the real wait, not
  // shorter. A poll made at once would give a value near zero and fail the check below.
  double started = nowMs();
  s.service.startMonitoring();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !s.reported.empty(); }, 3000));
  EXPECT_GE(nowMs() - started, 300.0);
  s.service.stopMonitoring();
  // The clipboard still holds the same text, so a second report shows that a restart forgets what
  // was reported before.
  s.service.startMonitoring();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return s.reported.size() == 2; }, 3000));
  EXPECT_EQ(textOfSet(s.reported[1]), "already there");
  s.service.dispose();
}

TEST(ClipboardRemote, WritesTextOnlyAndHoldsTheEchoWindow) {
  Scripted s;
  auto set = s.serverSet("from the desktop");
  // Inserted between the text and the marker, so that the marker stays last as in a real set.
  set.clipboards.insert(set.clipboards.begin() + 1, ClipboardItem::html("<p>from the desktop</p>"));
  LogCapture log;
  auto apply = s.service.setFromRemote(set, "srv_1");
  ASSERT_TRUE(finish(apply));
  EXPECT_EQ(s.clip->writes, std::vector<std::string>{"from the desktop"});

  // Inside the window nothing is reported, whatever the clipboard holds.
  s.clip->text = "typed locally at once";
  // Read after the set was applied, so a wait counted from here covers the whole window, which
  // opened earlier.
  double applied = nowMs();
  s.step();
  EXPECT_TRUE(s.reported.empty());
  // Waits only for what is left of 1010 ms: if the poll took 40 ms, the loop runs for 970. The max
  // keeps a slow poll from giving a negative time.
  toolkit::runLoopFor(static_cast<int>(std::max(0.0, 1010 - (nowMs() - applied))));
  // The poll inside the window must not have remembered the text it saw, or this one would find no
  // change and the local copy would be lost.
  s.step();
  ASSERT_EQ(s.reported.size(), 1u) << "after the window the change is reported";

  // After the window the server's own text is not sent back.
  auto again = s.service.setFromRemote(s.serverSet("second"), "srv_2");
  ASSERT_TRUE(finish(again));
  toolkit::runLoopFor(1010);
  s.step();
  // The clipboard now holds "second", written by the service itself. The window is over, so it is
  // the remembered text that keeps it from being reported.
  EXPECT_EQ(s.reported.size(), 1u);
  // A set without a text item writes nothing and still opens the window.
  MultiClipboards htmlOnly;
  htmlOnly.clipboards.push_back(ClipboardItem::html("<p>only html</p>"));
  auto third = s.service.setFromRemote(htmlOnly, "srv_3");
  ASSERT_TRUE(finish(third));
  // The two writes are those of the first two sets; the HTML-only one added none.
  EXPECT_EQ(s.clip->writes.size(), 2u);
  s.clip->text = "new";
  // Polled right after the third set, so "new" is held back by the window that set opened.
  s.step();
  EXPECT_EQ(s.reported.size(), 1u);
  // Only the third set lacks the server's marker. It is logged as a warning, and the set is still
  // processed.
  EXPECT_TRUE(log.contains("警告: 缺少服务器所有权标记"));
  EXPECT_FALSE(log.contains("from the desktop")) << "no clipboard content in the log";
}

TEST(ClipboardRemote, BadContentIsCaughtAndNothingApplied) {
  Scripted s;
  MultiClipboards bad;
  ClipboardItem item;
  // FF and FE cannot occur in UTF-8, so these bytes cannot be turned into a text.
  item.content = {0xff, 0xfe};
  bad.clipboards.push_back(item);
  LogCapture log;
  auto t = s.service.setFromRemote(bad, "x");
  ASSERT_TRUE(finish(t));
  EXPECT_TRUE(s.clip->writes.empty());
  EXPECT_TRUE(log.contains("设置远程剪切板失败: "));
  s.clip->text = "local";
  // Polled at once, with no wait: had the failed set opened a window, "local" would be held back.
  s.step();
  EXPECT_EQ(s.reported.size(), 1u) << "a failed set opens no window";
}

TEST(ClipboardMessage, OutgoingFormAndIncomingParse) {
  MultiClipboards set;
  set.clipboards.push_back(ClipboardItem::text("a"));
  set.addOwnerMarker();
  // GLib gives microseconds, so dividing by 1000 gives milliseconds. Taken before the message is
  // built, it is a lower bound for both the id and the timestamp.
  int64_t before = g_get_real_time() / 1000;
  Json m = ClipboardService::clipboardSetMessage(set);
  std::vector<std::string> keys;
  for (auto& [k, v] : m.items()) keys.push_back(k);
  // This order needs a Json type that keeps the order of insertion; sorted keys would put
  // "clipboards" first and "type" last.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "clipboards", "message_id", "timestamp"}));
  EXPECT_EQ(m["clipboards"], set.toJson());
  std::string id = m["message_id"];
  // The id is the time in milliseconds, an underscore and a number below 1000.
  auto us = id.find('_');
  ASSERT_NE(us, std::string::npos);
  EXPECT_GE(std::stoll(id.substr(0, us)), before);
  EXPECT_LT(std::stoll(id.substr(us + 1)), 1000);
  EXPECT_GE(m["timestamp"].get<int64_t>(), before);

  Scripted s;
  // A message with no clipboards in it is let pass without a write, unlike the malformed one at
  // the end, whose future fails.
  auto ignored = s.service.applyServerMessage(Json{{"type", "multi_clipboard_set"}});
  ASSERT_TRUE(finish(ignored));
  EXPECT_TRUE(s.clip->writes.empty());
  Json in = ClipboardService::clipboardSetMessage(s.serverSet("parsed"));
  auto applied = s.service.applyServerMessage(in);
  ASSERT_TRUE(finish(applied));
  EXPECT_EQ(s.clip->writes, std::vector<std::string>{"parsed"});
  // The name appears twice because the message's "clipboards" holds a whole set, and the set is
  // itself an object with a "clipboards" list. The format becomes a string where a number is
  // required.
  in["clipboards"]["clipboards"][0]["format"] = "text";
  auto refused = s.service.applyServerMessage(in);
  EXPECT_NE(failureOf(refused), "");
}

// ---- against the devserver ------------------------------------------------

using Devserver = DevserverTest;

// The clipboard service wired to the link as the session screen wires it.
struct WiredClipboard {
  // Members are destroyed in reverse order, so the subscription goes first and the session, which
  // the service's callback uses, goes last.
  DeskSession session;
  std::shared_ptr<ScriptedClipboard> clip = std::make_shared<ScriptedClipboard>();
  ClipboardService service;
  toolkit::Subscription sub;
  std::vector<std::string> appliedIds;
  // Without a backend the service uses the scripted clipboard. That member is declared before the
  // service and so already exists when it is passed on.
  explicit WiredClipboard(std::shared_ptr<ClipboardBackend> backend = nullptr)
      : service(backend ? backend : clip) {
    service.onClipboardChanged = [this](const MultiClipboards& s) {
      session.service.sendMessage(ClipboardService::clipboardSetMessage(s));
    };
    sub = session.service.messageStream().listen([this](const Json& m) {
      // The stream carries the link's other messages as well, and value() gives "" for one that
      // has no type.
      if (m.value("type", "") != "multi_clipboard_set") return;
      // Noted before the set is applied, so the list tells what arrived from the desktop, whether
      // or not applying it works.
      appliedIds.push_back(m.value("message_id", ""));
      service.applyServerMessage(m).detach();
    });
  }
};

TEST_F(Devserver, ClipboardBothWaysWithTheOwnerMarker) {
  WiredClipboard w;
  ASSERT_EQ(w.session.connect(), "");
  w.clip->text = "<div>copied here</div>";
  w.service.startMonitoring();
  ASSERT_TRUE(toolkit::runLoopUntil([] { return desk()["clientSets"] == 1; }, 5000));
  auto d = desk();
  EXPECT_EQ(d["clipboardOwner"], "client");
  auto set = MultiClipboards::fromJson(d["clipboard"]);
  // The copied text passes the HTML rule, so the set carries three items, the marker being the
  // special one.
  EXPECT_EQ(set.getFormats(), (std::vector<ClipboardFormat>{ClipboardFormat::text, ClipboardFormat::html,
                                                             ClipboardFormat::special}));
  EXPECT_EQ(textOfSet(set), "<div>copied here</div>");
  // The desktop sends back nothing that the client set.
  toolkit::runLoopFor(700);
  EXPECT_TRUE(w.appliedIds.empty());

  // The server's set, text and HTML, reaches the local clipboard; the
  // window keeps it from going back, and so does the remembered text.
  devserver().ctl("POST", "/control/streaming/sessions/current/clipboard",
                  Json{{"text", "from the desktop ✓"}, {"html", "<b>from the desktop ✓</b>"}, {"message_id", "m1"}});
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !w.clip->writes.empty(); }, 5000));
  EXPECT_EQ(w.clip->writes.back(), "from the desktop ✓");
  // Assigned without writeText, this looks like the user copying something just after the server's
  // set arrived.
  w.clip->text = "typed during the window";
  toolkit::runLoopFor(700);
  EXPECT_EQ(desk()["clientSets"], 1) << "nothing reported inside the 1000 ms window";
  ASSERT_TRUE(toolkit::runLoopUntil([] { return desk()["clientSets"] == 2; }, 3000)) << "reported after it";
  EXPECT_EQ(textOfSet(MultiClipboards::fromJson(desk()["clipboard"])), "typed during the window");

  // Without the marker the desktop takes a set for its own change and
  // reports it back: the marker is what stops the echo.
  MultiClipboards bare;
  bare.clipboards.push_back(ClipboardItem::text("no marker"));
  Json m = ClipboardService::clipboardSetMessage(bare);
  // Sent straight over the link, past the clipboard service, so the service has not remembered
  // this text and adds no marker.
  w.session.service.sendMessage(m);
  // The first id is that of the server's own set, the second that of the desktop reporting the
  // unmarked text back.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.appliedIds.size() == 2; }, 5000));
  EXPECT_EQ(w.clip->writes.back(), "no marker");
  w.service.dispose();
}

TEST_F(Devserver, ALargeClipboardSetPassesAndAnOversizeOneEndsTheLinkWithItsCause) {
  {
    WiredClipboard w;
    ASSERT_EQ(w.session.connect(), "");
    // 36,000 bytes written one integer per byte: past libsoup's 128 KiB.
    std::string big = patternBytes(36000, 3);
    // Maps each byte to a letter from a to z, which makes the text valid UTF-8. As JSON integers
    // the letters are 97 to 122, three or four bytes each with the comma, so the message comes to
    // about 140,000 bytes against the 131,072 of 128 KiB.
    for (auto& c : big) c = static_cast<char>('a' + (static_cast<unsigned char>(c) % 26));
    devserver().ctl("POST", "/control/streaming/sessions/current/clipboard", Json{{"text", big}});
    ASSERT_TRUE(toolkit::runLoopUntil([&] { return !w.clip->writes.empty(); }, 10000));
    EXPECT_EQ(w.clip->writes.back(), big);
    EXPECT_TRUE(w.session.service.isConnected());
    // And the other way, once the echo window of that set has passed.
    toolkit::runLoopFor(1010);
    // One character more makes the text differ from the one just applied, which would otherwise
    // count as no change.
    w.clip->text = big + "!";
    // Polled by hand, since this test does not start the monitoring.
    auto step = w.service.checkClipboardChange();
    ASSERT_TRUE(finish(step));
    ASSERT_TRUE(toolkit::runLoopUntil([] { return desk()["clientSets"] == 1; }, 10000));
    EXPECT_EQ(textOfSet(MultiClipboards::fromJson(desk()["clipboard"])), big + "!");
  }
  // Lowered between the two scopes, when the first link is gone and the second not yet made. The
  // setting is shared by the process, hence the reset at the end of the test.
  StreamingSettings::setMaxMessageBytes(200000);
  {
    WiredClipboard w;
    ASSERT_EQ(w.session.connect(), "");
    LogCapture log;
    // Each "x" is written as 120 and a comma, four bytes, so the content alone takes about 240,000
    // bytes, over the limit of 200,000, although the text has only 60,000 characters.
    devserver().ctl("POST", "/control/streaming/sessions/current/clipboard",
                    Json{{"text", std::string(60000, 'x')}});
    ASSERT_TRUE(toolkit::runLoopUntil([&] { return w.session.service.state() == "failed"; }, 10000));
    EXPECT_NE(w.session.service.errorMessage().find("larger than the limit of 200000 bytes"), std::string::npos)
        << w.session.service.errorMessage();
    EXPECT_TRUE(log.contains("ORVIK_STREAM_MAX_MESSAGE_BYTES"));
    EXPECT_TRUE(w.clip->writes.empty());
  }
  StreamingSettings::setMaxMessageBytes(StreamingSettings::kDefaultMaxMessageBytes);
}

// ---- the real clipboard ---------------------------------------------------

// Runs argv to its end while the main loop runs (an X client that asks this
// process for the selection needs the loop); its standard output.
std::optional<std::string> runLooping(const std::vector<std::string>& argv, int timeoutMs = 10000) {
  // The pointers borrow from argv, which outlives the call, and the closing null ends the list.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  GPid pid = 0;
  gint out = -1;
  // G_SPAWN_DO_NOT_REAP_CHILD leaves the child for the watch below; without it GLib would not let
  // the exit be watched. G_SPAWN_SEARCH_PATH allows plain names such as "sh".
  if (!g_spawn_async_with_pipes(nullptr, args.data(), nullptr,
                                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                                nullptr, &pid, nullptr, &out, nullptr, nullptr))
    return std::nullopt;
  std::string text;
  // Shared with the watch, because after a timeout this function returns while the watch is still
  // installed. Its own copy keeps the flag alive until the watch is destroyed.
  auto exited = std::make_shared<bool>(false);
  g_child_watch_add_full(
      G_PRIORITY_DEFAULT, pid,
      [](GPid p, gint, gpointer d) {
        **static_cast<std::shared_ptr<bool>*>(d) = true;
        g_spawn_close_pid(p);
      },
      new std::shared_ptr<bool>(exited), [](gpointer d) { delete static_cast<std::shared_ptr<bool>*>(d); });
  GIOChannel* ch = g_io_channel_unix_new(out);
  // Without this a read on an empty pipe would block, and the main loop could not answer the
  // client that is asking for the selection.
  g_io_channel_set_flags(ch, G_IO_FLAG_NONBLOCK, nullptr);
  // A null encoding means raw bytes, so a character cut by the end of the buffer is not held back
  // or refused.
  g_io_channel_set_encoding(ch, nullptr, nullptr);
  // The condition drains the pipe each time it is asked, since a child that filled the pipe would
  // block and not exit.
  bool ok = toolkit::runLoopUntil(
      [&] {
        char buf[4096];
        gsize n = 0;
        while (g_io_channel_read_chars(ch, buf, sizeof buf, &n, nullptr) == G_IO_STATUS_NORMAL && n) text.append(buf, n);
        // The end is judged by the child's exit and not by end of file, because a process it
        // leaves in the background can keep the pipe open.
        return *exited;
      },
      timeoutMs);
  char buf[4096];
  gsize n = 0;
  while (g_io_channel_read_chars(ch, buf, sizeof buf, &n, nullptr) == G_IO_STATUS_NORMAL && n) text.append(buf, n);
  g_io_channel_unref(ch);
  // Dropping the channel does not close a descriptor that was handed to it, so it is closed here.
  close(out);
  if (!ok) {
    // The watch is still installed and collects the killed child when the main loop next runs.
    kill(pid, SIGKILL);
    return std::nullopt;
  }
  return text;
}

TEST(GtkClipboard, ReadsWhatAnotherClientSetAndWritesForOthers) {
  if (!g_find_program_in_path("xclip")) GTEST_SKIP() << "xclip is not installed";
  ClipboardService service;  // the GTK clipboard
  std::vector<MultiClipboards> reported;
  service.onClipboardChanged = [&](const MultiClipboards& s) { reported.push_back(s); };
  const std::string text = "Grüße ✓ 你好 <p>from xclip</p>";
  // The text stands in single quotes in the shell command, so it must not contain one. printf '%s'
  // adds no newline, which lets the comparison below be exact.
  ASSERT_TRUE(runLooping({"sh", "-c", "printf '%s' '" + text + "' | xclip -selection clipboard -i"}));
  service.startMonitoring();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !reported.empty(); }, 5000));
  EXPECT_EQ(textOfSet(reported[0]), text);
  // The markup sits at the end of plain text, so a text need not begin with a tag to get an HTML
  // item.
  EXPECT_NE(reported[0].getItemByFormat(ClipboardFormat::html), nullptr);

  MultiClipboards set;
  set.clipboards.push_back(ClipboardItem::text("written by the session ✓"));
  set.clipboards.push_back(ClipboardItem::ownerMarker("server"));
  auto apply = service.setFromRemote(set, "gtk");
  ASSERT_TRUE(finish(apply));
  auto back = runLooping({"xclip", "-selection", "clipboard", "-o"});
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "written by the session ✓");
  // Longer than the 1000 ms window and with monitoring still running, so polls do take place after
  // it; what keeps them silent is the remembered text.
  toolkit::runLoopFor(1100);
  EXPECT_EQ(reported.size(), 1u) << "the server's own text is not reported back";
  service.dispose();
}

}  // namespace

int main(int argc, char** argv) { return streamtest::runDevserverStreamingTests(argc, argv); }
