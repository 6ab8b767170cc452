// The file manager service over a scripted signalling link: the codec
// (CRC-32, Base64, ids, names), local browsing on real folders, the remote
// browsing rules, and the download and upload rules message by message:
// windows, the last chunk, progress, every way a download ends, hostile
// names, a taken or linked target and a full disk.

#include <gtest/gtest.h>
#include <glib.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "orvik_i18n/l10n/app_localizations.h"
#include "orvik_webrtc/services/file_manager_service.h"
#include "orvik_webrtc/services/file_transfer_codec.h"
#include "orvik_webrtc/services/streaming_settings.h"
#include "support/desk_session.h"
#include "support/stream_test_support.h"

using namespace orvik_webrtc;
using namespace streamtest;

namespace {

// The link as the service sees it: what it sent, and what the test feeds in.
struct ScriptedLink {
  // Declared before the service, so it is destroyed after it and the service never outlives the
  // stream it listens to.
  toolkit::Broadcast<Json> incoming;
  std::vector<Json> sent;
  // Set to false, the sender reports failure and records nothing, as if the connection had
  // dropped.
  bool up = true;
  FileManagerService service;
  ScriptedLink() {
    // The service finishes its set-up on the run loop, so the constructor waits up to 5 s for it
    // before connecting the link.
    toolkit::runLoopUntil([&] { return service.initialized(); }, 5000);
    service.setWebSocketSender(
        [this](const Json& m) {
          // The return value tells the service whether the message went out, so sent holds only
          // what the server would have received.
          if (!up) return false;
          sent.push_back(m);
          return true;
        },
        incoming);
  }
  std::vector<Json> sentOf(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& m : sent)
      if (m["type"] == type) out.push_back(m);
    return out;
  }
  // Waits for the next message of that type and answers it.
  bool answer(const std::string& type, Json reply, size_t nth = 0) {
    // nth counts from 0, so more than nth messages must have been sent before the wanted one
    // exists. The reply then takes over that request's message_id, which ties the two together.
    if (!toolkit::runLoopUntil([&] { return sentOf(type).size() > nth; }, 3000)) return false;
    reply["message_id"] = sentOf(type)[nth]["message_id"];
    incoming.emit(reply);
    return true;
  }
  void chunk(const std::string& id, int64_t index, const std::string& bytes, bool checksum = true) {
    Json m = {{"type", "file_chunk"}, {"transfer_id", id}, {"chunk_index", index}, {"data", base64Encode(bytes)}};
    // The checksum covers the raw bytes, not their Base64 text.
    if (checksum) m["checksum"] = crc32Text(bytes);
    // The service handles the message inside emit, so a test can look at acks and progress
    // straight after calling chunk.
    incoming.emit(m);
  }
  // A download whose information and start were answered; its transfer id.
  std::string startDownload(toolkit::Task<std::string>& task, int64_t size) {
    // The order follows the protocol: the size is asked for first, and the transfer starts only
    // once it is known. An empty string means that one of the two requests never came.
    if (!answer("file_info", Json{{"type", "file_info_response"}, {"size", size}})) return "";
    if (!answer("file_transfer_start", Json{{"type", "file_transfer_start_ack"}, {"accepted", true}})) return "";
    // Waits until the newest transfer has left pending, so that chunks are not sent too early. A
    // task that is already done ends the wait as well, as when a download fails or has no chunks
    // to wait for.
    toolkit::runLoopUntil([&] { return task.done() || (!service.activeTransfers().empty() &&
                                                       service.activeTransfers().back().status != FileTransferStatus::pending); },
                          2000);
    // The client chooses the id, so it is read from the start message it sent.
    return sentOf("file_transfer_start").back()["transfer_id"];
  }
};

std::string chunkOf(const std::string& file, int64_t i) {
  // chunkLength shortens the last piece. For a file of 65537 bytes, chunk 1 starts at 65536 and is
  // one byte long.
  return file.substr(static_cast<size_t>(i * kChunkSize),
                     static_cast<size_t>(chunkLength(static_cast<int64_t>(file.size()), i)));
}

// ---- the codec --------------------------------------------------------------

TEST(TransferCodec, Crc32AndBase64) {
  // The usual check value for CRC-32. The text form is lower-case hex, padded to eight digits, as
  // the empty input shows.
  EXPECT_EQ(crc32Text("123456789"), "cbf43926");
  EXPECT_EQ(crc32Text(""), "00000000");
  // The small sizes go through each kind of padding, and the large ones lie around the chunk size.
  // 65535, 65536 and 65537 leave remainders 0, 1 and 2 when divided by three.
  for (size_t n : {0, 1, 2, 3, 4, 65535, 65536, 65537}) {
    std::string b = patternBytes(n, static_cast<uint32_t>(n));
    auto back = base64Decode(base64Encode(b));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, b) << n;
  }
  EXPECT_EQ(base64Encode("ab"), "YWI=");
  // The decoder accepts exactly one spelling. In turn these have missing padding, padding in the
  // middle, a foreign character, leftover bits that are not zero (YWI= is the right form), nothing
  // but padding, two texts joined together, and a space.
  for (const char* bad : {"YWI", "Y=I=", "YW*=", "YWJ=", "====", "YQ==YQ==", "YW I"})
    EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(TransferCodec, IdsStayUniqueWithinOneMicrosecond) {
  std::set<std::string> ids;
  // A tight loop makes many ids within one tick of the clock, so time alone could not keep them
  // apart. Both kinds go into one set, which must end with 2 x 20000 entries.
  for (int i = 0; i < 20000; ++i) {
    ids.insert(makeMessageId());
    ids.insert(makeTransferId());
  }
  EXPECT_EQ(ids.size(), 40000u);
  EXPECT_EQ(makeMessageId().rfind("msg_", 0), 0u);
  EXPECT_EQ(makeTransferId().rfind("transfer_", 0), 0u);
}

TEST(TransferCodec, NamesAndNumbering) {
  // Either slash is refused, so a name cannot carry a path in Unix or in Windows form.
  for (const char* bad : {"", ".", "..", "a/b", "/etc", "..\\x", "a\\b"}) EXPECT_TRUE(badFileName(bad)) << bad;
  // The explicit length is needed to keep the zero byte; as a plain C string the name would end
  // after "a" and look valid.
  EXPECT_TRUE(badFileName(std::string("a\0b", 3)));
  // Only the exact names "." and ".." are refused; dots inside or in front of a longer name are
  // ordinary characters.
  for (const char* good : {"a", "..a", "a..b", "名前.txt", ".hidden"}) EXPECT_FALSE(badFileName(good)) << good;
  // The number goes in front of the last extension only. A leading dot does not begin an
  // extension, so .bashrc gets its number at the end.
  EXPECT_EQ(numberedName("report.pdf", 1), "report (1).pdf");
  EXPECT_EQ(numberedName("archive.tar.gz", 2), "archive.tar (2).gz");
  EXPECT_EQ(numberedName("README", 1), "README (1)");
  EXPECT_EQ(numberedName(".bashrc", 1), ".bashrc (1)");
  // The count rounds up: 65536 bytes fill one chunk, one byte more needs a second chunk of length
  // 1, and an empty file has none.
  EXPECT_EQ(chunkCount(0), 0);
  EXPECT_EQ(chunkCount(65536), 1);
  EXPECT_EQ(chunkCount(65537), 2);
  EXPECT_EQ(chunkLength(65537, 1), 1);
}

// ---- local browsing ---------------------------------------------------------

// Root reads every folder; without these capabilities it reads as a user.
struct AsAUser {
  // Process id 0 means the calling thread. Version 3 of this interface carries 64 capability bits,
  // hence the two data structures.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved[2]{};
  AsAUser() {
    syscall(SYS_capget, &header, saved);
    __user_cap_data_struct lowered[2] = {saved[0], saved[1]};
    // Only the effective set is lowered. The permitted set keeps both capabilities, which is what
    // allows the destructor to raise them again.
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    syscall(SYS_capset, &header, lowered);
  }
  ~AsAUser() { syscall(SYS_capset, &header, saved); }
};

TEST(LocalBrowsing, ListsSortedWithHiddenFilesAndLinksAndSkipsWhatCannotBeRead) {
  TempDir dir;
  // Each file contains its own name, so a.txt is 5 bytes long, which the size check below relies
  // on.
  for (const char* f : {"b.txt", "a.txt", "C.txt", ".hidden"}) writeBytes(dir / f, f);
  mkdir((dir / "A").c_str(), 0755);
  // Mode 0000 blocks reading only for a process without the capabilities that AsAUser takes away.
  mkdir((dir / "locked").c_str(), 0000);
  symlink((dir / "A").c_str(), (dir / "link-to-A").c_str());
  symlink((dir / "a.txt").c_str(), (dir / "link-to-a").c_str());
  symlink((dir / "gone").c_str(), (dir / "dangling").c_str());
  writeBytes(dir.path + "/A/inner", "12345");

  ScriptedLink l;
  // Declared last, so it is destroyed first: the capabilities are back before the temporary folder
  // is removed.
  AsAUser user;
  auto t = l.service.loadLocalDirectory(dir.path);
  ASSERT_TRUE(finish(t));
  std::vector<std::string> names;
  for (const auto& e : l.service.localEntries()) names.push_back(e.name + (e.isDirectory ? "/" : ""));
  // Folders come first, and a link to a folder counts as one. Within each group case is ignored,
  // so C.txt follows b.txt. A folder that cannot be read is still listed.
  EXPECT_EQ(names, (std::vector<std::string>{"A/", "link-to-A/", "locked/", ".hidden", "a.txt", "b.txt", "C.txt",
                                             "link-to-a"}))
      << "the dangling link is skipped; links are followed";
  EXPECT_EQ(l.service.localEntries()[4].size, 5);
  EXPECT_FALSE(l.service.localError());

  auto into = l.service.navigateLocalInto("A");
  ASSERT_TRUE(finish(into));
  EXPECT_EQ(l.service.localCurrentPath(), dir / "A");
  ASSERT_EQ(l.service.localEntries().size(), 1u);
  auto up = l.service.navigateLocalUp();
  ASSERT_TRUE(finish(up));
  // The step up returns to the folder itself, which the failing loads below must then leave
  // unchanged.
  EXPECT_EQ(l.service.localCurrentPath(), dir.path);

  // An unreadable folder and a missing one: an error, the listing kept.
  auto locked = l.service.navigateLocalInto("locked");
  ASSERT_TRUE(finish(locked));
  ASSERT_TRUE(l.service.localError());
  EXPECT_EQ(l.service.localError()->rfind("加载目录失败: FileSystemException: ", 0), 0u) << *l.service.localError();
  EXPECT_NE(l.service.localError()->find("Permission denied"), std::string::npos);
  EXPECT_EQ(l.service.localCurrentPath(), dir.path);
  // Fails on a different check from the locked folder, with the text that the directory does not
  // exist. The eight entries checked below still belong to the last good load.
  auto missing = l.service.loadLocalDirectory(dir / "nope");
  ASSERT_TRUE(finish(missing));
  EXPECT_EQ(*l.service.localError(), "加载目录失败: Exception: 目录不存在");
  EXPECT_EQ(l.service.localEntries().size(), 8u);
  EXPECT_FALSE(l.service.isLoadingLocal());
  // The permissions are given back so that the folder can be cleaned up.
  chmod((dir / "locked").c_str(), 0755);
}

TEST(LocalBrowsing, DrivesStartWithHomeThenRoot) {
  const char* home = std::getenv("HOME");
  // Copied because the pointer from getenv may no longer be valid once the environment changes.
  std::string saved = home ? home : "";
  ScriptedLink l;
  unsetenv("HOME");
  l.service.refreshDrives();
  ASSERT_FALSE(l.service.driveRoots().empty());
  // Without HOME the list starts with the root, and the home directory falls back to the root as
  // well.
  EXPECT_EQ(l.service.driveRoots()[0], "/");
  EXPECT_EQ(FileManagerService::getUserHomeDirectory(), "/");
  // The environment is read on each refresh, so the new home shows up without a new service.
  setenv("HOME", "/home/u", 1);
  l.service.refreshDrives();
  EXPECT_EQ(l.service.driveRoots()[0], "/home/u");
  EXPECT_EQ(l.service.driveRoots()[1], "/");
  if (home) setenv("HOME", saved.c_str(), 1);
}

// ---- remote browsing --------------------------------------------------------

TEST(RemoteBrowsing, UpAndIntoFollowTheServersPaths) {
  ScriptedLink l;
  struct Case {
    const char* from;
    // No value means that going up sends nothing; an empty string is a real request, for the
    // server's default directory.
    std::optional<std::string> up;
  };
  const Case cases[] = {{"C:/Users/alice", "C:/Users"}, {"/home/alice", "home"}, {"C:", ""}, {"/", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    // A listing that nobody asked for is applied too, which lets the test place the service in any
    // folder without a request.
    l.incoming.emit(Json{{"type", "file_list_response"}, {"path", c.from}, {"entries", Json::array()}});
    ASSERT_EQ(l.service.remoteCurrentPath(), c.from);
    // The count before the call is also the index of the request about to be sent, so answer can
    // pick out exactly that one.
    size_t before = l.sentOf("file_list_request").size();
    // The request leaves before the task first waits, which is why the checks below need no run of
    // the loop.
    auto t = l.service.navigateRemoteUp();
    if (!c.up) {
      EXPECT_EQ(l.sentOf("file_list_request").size(), before);
      continue;
    }
    ASSERT_EQ(l.sentOf("file_list_request").size(), before + 1);
    EXPECT_EQ(l.sentOf("file_list_request").back()["path"], *c.up);
    l.answer("file_list_request", Json{{"type", "file_list_response"}, {"path", *c.up}}, before);
    ASSERT_TRUE(finish(t));
  }
  l.incoming.emit(Json{{"type", "file_list_response"}, {"path", "C:/Users"}});
  // Never answered, and it need not be: the test only looks at the path that was sent.
  auto intoUsers = l.service.navigateRemoteInto("docs");
  EXPECT_EQ(l.sentOf("file_list_request").back()["path"], "C:/Users/docs");
  // A listing without a path resets the current folder to the default. Stepping into docs from
  // there asks for plain "docs", with no slash in front.
  l.incoming.emit(Json{{"type", "file_list_response"}});
  auto into = l.service.navigateRemoteInto("docs");
  EXPECT_EQ(l.sentOf("file_list_request").back()["path"], "docs");
  // A reply without "path" is the default directory, whatever was asked.
  l.answer("file_list_request", Json{{"type", "file_list_response"}}, l.sentOf("file_list_request").size() - 1);
  ASSERT_TRUE(finish(into));
  EXPECT_EQ(l.service.remoteCurrentPath(), "");
  // Bad entries change nothing; unknown types and a missing type neither.
  l.incoming.emit(Json{{"type", "file_list_response"}, {"path", "x"}, {"entries", {{{"name", "a"}, {"size", 1.5}}}}});
  l.incoming.emit(Json{{"type", "something_else"}, {"path", "x"}});
  l.incoming.emit(Json{{"path", "x"}});
  EXPECT_EQ(l.service.remoteCurrentPath(), "");
  // Valid JSON that is not an object, then text that is not JSON at all. Passing means that
  // neither one throws out of the handler.
  l.service.handleWebSocketText("[1,2]");
  l.service.handleWebSocketText("not json");
}

TEST(RemoteBrowsing, WithoutALinkTheErrorSaysSo) {
  // Built without ScriptedLink, so no sender was ever set.
  FileManagerService service;
  auto t = service.loadRemoteDirectory("");
  ASSERT_TRUE(finish(t));
  EXPECT_EQ(service.remoteError(), "WebSocket未连接");
  auto d = service.downloadFile("a", "/tmp/a");
  auto o = outcomeOf(d);
  EXPECT_EQ(o.failure, "Exception: WebSocket未连接");
  // The connection is checked before an entry is made, so a download refused this way leaves
  // nothing in the list.
  EXPECT_TRUE(service.activeTransfers().empty());
}

// The service's own texts come from the catalog it is given; without one they
// stay the Simplified Chinese ones the other tests read.
TEST(ServiceTexts, TheErrorsAreInTheCatalogsLanguage) {
  struct Case {
    const char* language;
    std::string remote, local;
  };
  for (const Case& c : {Case{"en", "WebSocket not connected", "Failed to load the directory: Exception: The directory does not exist"},
                        Case{"ar", "لا يوجد اتصال WebSocket", "تعذر تحميل المجلد: Exception: المجلد غير موجود"},
                        Case{"de", "WebSocket nicht verbunden",
                             "Verzeichnis konnte nicht geladen werden: Exception: Das Verzeichnis existiert nicht"}}) {
    SCOPED_TRACE(c.language);
    FileManagerService service(orvik_i18n::lookupAppLocalizations(orvik_i18n::Locale{c.language, "", ""}));
    auto remote = service.loadRemoteDirectory("");
    ASSERT_TRUE(finish(remote));
    EXPECT_EQ(service.remoteError(), c.remote);
    auto d = service.downloadFile("a", "/tmp/a");
    // A download reuses the translated connection text, but the "Exception: " in front stays the
    // same in every language.
    EXPECT_EQ(outcomeOf(d).failure, "Exception: " + c.remote);
    TempDir dir;
    auto local = service.loadLocalDirectory(dir / "nope");
    ASSERT_TRUE(finish(local));
    EXPECT_EQ(service.localError(), c.local);
    service.dispose();
  }
}

// ---- downloads --------------------------------------------------------------

TEST(Download, WindowsOfEightAndTheLastChunkIsNotAskedTwice) {
  struct Case {
    int64_t chunks;
    std::vector<std::pair<int64_t, std::vector<int64_t>>> asks;  // after chunk i: next_chunks
  };
  // The first eight chunks arrive without an ack asking for them; from then on the last chunk of a
  // window asks for the next one. With 20 chunks, chunk 7 asks for 8 to 15 and chunk 15 for 16 to
  // 19. With 8, chunk 7 also ends a window, but nothing is left to ask for.
  const Case cases[] = {
      {20, {{7, {8, 9, 10, 11, 12, 13, 14, 15}}, {15, {16, 17, 18, 19}}}},
      {9, {{7, {8}}}},
      {8, {}},
      {1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunks);
    TempDir dir;
    // The 100 missing bytes make the last chunk short, so its length is checked as well.
    std::string file = patternBytes(static_cast<size_t>(c.chunks * kChunkSize - 100), 7);
    ScriptedLink l;
    auto task = l.service.downloadFile("f.bin", dir / "f.bin");
    std::string id = l.startDownload(task, static_cast<int64_t>(file.size()));
    ASSERT_FALSE(id.empty());
    std::vector<std::pair<int64_t, std::vector<int64_t>>> asks;
    double lastProgress = 0;
    for (int64_t i = 0; i < c.chunks; ++i) {
      // Comparing the count before and after ties an ack to the very chunk that caused it.
      size_t acksBefore = l.sentOf("file_chunk_ack").size();
      l.chunk(id, i, chunkOf(file, i));
      auto acks = l.sentOf("file_chunk_ack");
      if (acks.size() > acksBefore) asks.push_back({acks.back()["chunk_index"], acks.back()["next_chunks"]});
      auto item = l.service.transfer(id);
      ASSERT_TRUE(item);
      EXPECT_GE(item->progress, lastProgress);
      EXPECT_LE(item->progress, 100.0);
      lastProgress = item->progress;
    }
    EXPECT_EQ(asks, c.asks);
    auto o = outcomeOf(task);
    ASSERT_TRUE(o.finished);
    ASSERT_EQ(o.failure, "");
    EXPECT_EQ(*o.value, dir / "f.bin");
    EXPECT_EQ(readBytes(dir / "f.bin"), file);
    EXPECT_EQ(listNames(dir.path), std::vector<std::string>{"f.bin"}) << "no temporary file left";
    ASSERT_EQ(l.sentOf("file_transfer_complete").size(), 1u);
    EXPECT_EQ(l.sentOf("file_transfer_complete")[0]["success"], true);
    EXPECT_EQ(l.service.transfer(id)->status, FileTransferStatus::completed);
    // A finished entry stays listed for a moment so that its final state can be seen. The checks
    // before this line depend on that delay.
    ASSERT_TRUE(toolkit::runLoopUntil([&] { return !l.service.transfer(id); }, 3000)) << "gone 1 s later";
  }
}

TEST(Download, ARepeatedChunkCountsOnceAndProgressStopsAt100) {
  TempDir dir;
  std::string file = patternBytes(3 * kChunkSize, 9);
  ScriptedLink l;
  LogCapture log;
  auto task = l.service.downloadFile("f", dir / "f");
  std::string id = l.startDownload(task, static_cast<int64_t>(file.size()));
  l.chunk(id, 0, chunkOf(file, 0));
  // The server may send a chunk twice. Counting it again would push the total past the file size
  // and finish the download with data missing.
  l.chunk(id, 0, chunkOf(file, 0));
  EXPECT_TRUE(log.contains("Decoded chunk 0: 65536 bytes"));
  EXPECT_FALSE(log.contains(base64Encode(chunkOf(file, 0)).substr(0, 24))) << "no chunk data in the log";
  l.chunk(id, 1, chunkOf(file, 1));
  // Three messages have arrived but only two different chunks, so two chunk sizes are counted.
  EXPECT_EQ(l.service.transfer(id)->transferredBytes, 2 * kChunkSize);
  l.chunk(id, 2, chunkOf(file, 2));
  auto o = outcomeOf(task);
  ASSERT_EQ(o.failure, "");
  EXPECT_EQ(l.service.transfer(id)->progress, 100.0);
  EXPECT_EQ(readBytes(dir / "f"), file);
}

// Every way a download can go wrong ends it with a clear failure and leaves
// nothing in the folder.
TEST(Download, EveryEndIsClearAndLeavesNoPartialFile) {
  struct Case {
    const char* name;
    // Plays the server's or the user's part once the download is running; the loop below then
    // checks the same end state for each case.
    std::function<void(ScriptedLink&, const std::string& id, const std::string& file)> act;
    const char* failure;  // its beginning
  };
  // The file has three chunks, so valid indexes are 0 to 2 and index 3 is the first one outside.
  const Case cases[] = {
      {"completion without the data",
       [](ScriptedLink& l, const std::string& id, const std::string& file) {
         l.chunk(id, 0, chunkOf(file, 0));
         // The server's claim of success is not enough: with one chunk of three received, the
         // download has to fail.
         l.incoming.emit(Json{{"type", "file_transfer_complete"}, {"transfer_id", id}, {"success", true}});
       },
       "Exception: 服务器结束了传输，但文件数据不完整"},
      {"server cancel",
       [](ScriptedLink& l, const std::string& id, const std::string&) {
         l.incoming.emit(Json{{"type", "file_transfer_cancel"}, {"transfer_id", id}, {"reason", "file removed"}});
       },
       "Exception: 服务器取消了传输: file removed"},
      {"index out of range",
       [](ScriptedLink& l, const std::string& id, const std::string& file) { l.chunk(id, 3, chunkOf(file, 0)); },
       "RangeError"},
      {"bad checksum",
       [](ScriptedLink& l, const std::string& id, const std::string& file) {
         // Built by hand, because chunk would work out the matching checksum.
         Json m = {{"type", "file_chunk"}, {"transfer_id", id}, {"chunk_index", 0},
                   {"data", base64Encode(chunkOf(file, 0))}, {"checksum", "00000000"}};
         l.incoming.emit(m);
       },
       "Exception: 数据块校验失败"},
      {"short chunk",
       [](ScriptedLink& l, const std::string& id, const std::string& file) {
         // One byte short, but with a checksum that fits the shortened data, so it is the length
         // check that has to notice.
         l.chunk(id, 0, chunkOf(file, 0).substr(1));
       },
       "Exception: 数据块大小不符"},
      {"not Base64",
       [](ScriptedLink& l, const std::string& id, const std::string&) {
         // Sent without a checksum, and the length is a whole Base64 group, so only the characters
         // are wrong.
         l.incoming.emit(Json{{"type", "file_chunk"}, {"transfer_id", id}, {"chunk_index", 0}, {"data", "@@@@"}});
       },
       "FormatException"},
      {"stall",
       [](ScriptedLink& l, const std::string& id, const std::string& file) { l.chunk(id, 0, chunkOf(file, 0)); },
       "TimeoutException: 等待文件数据超时"},
      {"cancelled here",
       [](ScriptedLink& l, const std::string& id, const std::string& file) {
         l.chunk(id, 0, chunkOf(file, 0));
         l.service.cancelTransfer(id);
         l.chunk(id, 1, chunkOf(file, 1));  // late chunks are dropped
       },
       "Exception: 传输已取消"},
      {"removed from the list",
       [](ScriptedLink& l, const std::string& id, const std::string&) { l.service.removeTransfer(id); },
       "Exception: 传输已移除"},
  };
  // The limit is shared by the whole process. 300 ms keeps the stall case short, and the default
  // is put back after the loop so that other tests do not inherit it.
  StreamingSettings::setDownloadStallMs(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string file = patternBytes(3 * kChunkSize, 11);
    ScriptedLink l;
    auto task = l.service.downloadFile("f.bin", dir / "f.bin");
    std::string id = l.startDownload(task, static_cast<int64_t>(file.size()));
    ASSERT_FALSE(id.empty());
    c.act(l, id, file);
    auto o = outcomeOf(task, 5000);
    ASSERT_TRUE(o.finished);
    // Only the beginning is compared, since errors such as RangeError carry further details.
    EXPECT_EQ(o.failure.rfind(c.failure, 0), 0u) << o.failure;
    EXPECT_TRUE(listNames(dir.path).empty()) << "left: " << (listNames(dir.path).empty() ? "" : listNames(dir.path)[0]);
    // The entry can be gone, as in the case that removes it. If it is still listed, it must show
    // an unsuccessful end.
    if (auto item = l.service.transfer(id)) {
      EXPECT_TRUE(item->status == FileTransferStatus::failed || item->status == FileTransferStatus::cancelled);
      EXPECT_LE(item->progress, 100.0);
    }
  }
  StreamingSettings::setDownloadStallMs(StreamingSettings::kDefaultDownloadStallMs);
}

TEST(Download, RefusedInformationAndStartAndAnOversizeAnnouncement) {
  struct Case {
    Json info;
    // Left empty where the download must fail on the file information alone, before it asks to
    // start.
    std::optional<Json> ack;
    const char* failure;
  };
  // Lowered so that a size of 1000001, a single byte over, is refused without a large file. The
  // value is process-wide and is restored at the end.
  StreamingSettings::setMaxDownloadBytes(1000000);
  // A size has to be a whole number that is not negative; the text "12" counts as no size at all.
  // An error text or reason given by the server is passed on as the failure.
  const Case cases[] = {
      {{{"type", "file_info_response"}, {"success", false}, {"error", "No such file: f"}}, std::nullopt,
       "Exception: No such file: f"},
      {{{"type", "file_info_response"}, {"size", "12"}}, std::nullopt, "Exception: 服务器未给出文件大小"},
      {{{"type", "file_info_response"}, {"size", -1}}, std::nullopt, "Exception: 服务器给出的文件大小无效: -1"},
      {{{"type", "file_info_response"}, {"size", 1000001}}, std::nullopt, "Exception: 文件太大: 1000001 字节"},
      {{{"type", "file_info_response"}, {"size", 10}},
       Json{{"type", "file_transfer_start_ack"}, {"accepted", false}, {"reason", "busy"}}, "Exception: busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    TempDir dir;
    ScriptedLink l;
    auto task = l.service.downloadFile("f", dir / "f");
    // Answered step by step instead of through startDownload, which would accept the transfer.
    ASSERT_TRUE(l.answer("file_info", c.info));
    if (c.ack) {
      ASSERT_TRUE(l.answer("file_transfer_start", *c.ack));
    }
    auto o = outcomeOf(task, 3000);
    ASSERT_TRUE(o.finished);
    EXPECT_EQ(o.failure.rfind(c.failure, 0), 0u) << o.failure;
    EXPECT_TRUE(listNames(dir.path).empty());
  }
  StreamingSettings::setMaxDownloadBytes(StreamingSettings::kDefaultMaxDownloadBytes);
}

TEST(Download, HostileNamesAreRefusedBeforeAnythingIsSent) {
  TempDir dir;
  ScriptedLink l;
  // Both sides are checked. Some pairs have a bad remote name, others a good one with a local path
  // that climbs through "..", has no file name, contains a zero byte or lies in a missing folder.
  const std::pair<std::string, std::string> cases[] = {
      {"../evil", dir / "../evil"},       {"a/b", dir / "a/b"},        {"..", dir / ".."},
      {"ok", dir / "sub/../ok"},          {"ok", dir.path + "/"},      {std::string("n\0ul", 4), dir / "x"},
      {"ok", dir / std::string("n\0ul", 4)}, {"a\\b", dir / "a\\b"},     {"ok", dir / "missing-folder/ok"},
  };
  for (const auto& [remote, local] : cases) {
    auto task = l.service.downloadFile(remote, local);
    auto o = outcomeOf(task, 1000);
    ASSERT_TRUE(o.finished);
    EXPECT_NE(o.failure, "") << remote << " -> " << local;
  }
  // Not even the request for the file's size went out, so the names are checked before the first
  // message.
  EXPECT_TRUE(l.sent.empty());
  EXPECT_TRUE(listNames(dir.path).empty());
}

TEST(Download, ATakenOrLinkedTargetGetsANumberedNameAndIsLeftAlone) {
  TempDir dir;
  writeBytes(dir / "report.pdf", "mine");
  writeBytes(dir / "outside", "not to be written");
  // The first numbered name is taken by a link to another file. Writing through it would change
  // that file, so the link has to count as taken and the number moves on to 2.
  symlink((dir / "outside").c_str(), (dir / "report (1).pdf").c_str());
  ScriptedLink l;
  std::string file = "new content";
  auto task = l.service.downloadFile("report.pdf", dir / "report.pdf");
  std::string id = l.startDownload(task, static_cast<int64_t>(file.size()));
  EXPECT_EQ(l.service.transfer(id)->localPath, dir / "report (2).pdf") << "the caller sees the name at once";
  l.chunk(id, 0, file);
  auto o = outcomeOf(task);
  ASSERT_EQ(o.failure, "");
  EXPECT_EQ(*o.value, dir / "report (2).pdf");
  EXPECT_EQ(readBytes(dir / "report (2).pdf"), file);
  EXPECT_EQ(readBytes(dir / "report.pdf"), "mine");
  EXPECT_EQ(readBytes(dir / "outside"), "not to be written");
}

TEST(Download, AnEmptyFileCompletesAtOnce) {
  TempDir dir;
  ScriptedLink l;
  auto task = l.service.downloadFile("empty", dir / "empty");
  // With a size of 0 there are no chunks to wait for: the accepted start is enough to finish and
  // leave an empty file.
  l.startDownload(task, 0);
  auto o = outcomeOf(task, 3000);
  ASSERT_EQ(o.failure, "");
  EXPECT_EQ(readBytes(dir / "empty"), "");
  EXPECT_EQ(l.sentOf("file_transfer_start")[0]["total_chunks"], 0);
  EXPECT_EQ(l.sentOf("file_transfer_complete").size(), 1u);
}

TEST(Download, AFullDiskFailsTheDownloadAndRemovesItsFile) {
  TempDir dir;
  std::string file = patternBytes(4 * kChunkSize, 5);
  ScriptedLink l;
  auto task = l.service.downloadFile("big", dir / "big");
  std::string id = l.startDownload(task, static_cast<int64_t>(file.size()));
  // The file-size limit stands in for a full disk: the write fails with EFBIG.
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  // Going over the limit raises SIGXFSZ, which ends the process by default. While it is ignored,
  // the write returns an error that the service can report.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  // The limit is 65536 + 1000 bytes, so chunk 0 fits and chunk 1 crosses it. Only the soft limit
  // is lowered; with the hard limit kept, it can be raised again without privileges.
  struct rlimit small = {static_cast<rlim_t>(kChunkSize + 1000), saved.rlim_max};
  setrlimit(RLIMIT_FSIZE, &small);
  // The chunks after the failing one are sent as well and must not disturb a download that has
  // already ended.
  for (int64_t i = 0; i < 4; ++i) l.chunk(id, i, chunkOf(file, i));
  // The limit and the handler are put back before any check, so a failing assertion cannot leave
  // them behind for other tests.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  auto o = outcomeOf(task, 3000);
  ASSERT_TRUE(o.finished);
  EXPECT_NE(o.failure.find("File too large"), std::string::npos) << o.failure;
  EXPECT_TRUE(listNames(dir.path).empty());
  EXPECT_EQ(l.service.transfer(id)->status, FileTransferStatus::failed);
}

// ---- uploads ----------------------------------------------------------------

TEST(Upload, ChunksWithChecksumsThenTheCompletion) {
  TempDir dir;
  // One byte more than a chunk, which makes two chunks of 65536 bytes and 1 byte.
  std::string file = patternBytes(65537, 21);
  writeBytes(dir / "up.bin", file);
  ScriptedLink l;
  std::vector<int64_t> transferred;
  // Listeners are told about other changes too, so only a changed byte count is recorded.
  auto sub = l.service.addListener([&] {
    auto t = l.service.activeTransfers();
    if (!t.empty() && (transferred.empty() || transferred.back() != t[0].transferredBytes))
      transferred.push_back(t[0].transferredBytes);
  });
  auto task = l.service.uploadFile(dir / "up.bin", "remote/up.bin");
  ASSERT_TRUE(l.answer("file_transfer_start", Json{{"type", "file_transfer_start_ack"}, {"accepted", true}}));
  ASSERT_EQ(failureOf(task, 5000), "");
  auto start = l.sentOf("file_transfer_start")[0];
  EXPECT_EQ(start["direction"], "upload");
  EXPECT_EQ(start["path"], "remote/up.bin");
  EXPECT_EQ(start["total_size"], 65537);
  EXPECT_EQ(start["total_chunks"], 2);
  // An upload asks the server to replace an existing file, whereas a download picks a numbered
  // name.
  EXPECT_EQ(start["overwrite"], true);
  auto chunks = l.sentOf("file_chunk");
  ASSERT_EQ(chunks.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(chunks[i]["chunk_index"], i);
    EXPECT_EQ(*base64Decode(chunks[i]["data"].get<std::string>()), chunkOf(file, i));
    EXPECT_EQ(chunks[i]["checksum"], crc32Text(chunkOf(file, i)));
  }
  // The 0 is seen before any chunk has gone out; after that the count grows by the size of each
  // chunk sent.
  EXPECT_EQ(transferred, (std::vector<int64_t>{0, 65536, 65537}));
  EXPECT_EQ(l.sentOf("file_transfer_complete").size(), 1u);
}

TEST(Upload, EmptyRefusedCancelledAndCut) {
  TempDir dir;
  writeBytes(dir / "empty", "");
  // Forty chunks keep the upload running long enough to cancel it or cut the link after the third.
  writeBytes(dir / "big", patternBytes(40 * kChunkSize, 2));
  {
    ScriptedLink l;
    auto task = l.service.uploadFile(dir / "empty", "empty");
    ASSERT_TRUE(l.answer("file_transfer_start", Json{{"type", "file_transfer_start_ack"}, {"accepted", true}}));
    ASSERT_EQ(failureOf(task), "");
    // An empty file still goes through the start and the completion, with no chunk in between.
    EXPECT_EQ(l.sentOf("file_transfer_start")[0]["total_chunks"], 0);
    EXPECT_TRUE(l.sentOf("file_chunk").empty());
    EXPECT_EQ(l.sentOf("file_transfer_complete").size(), 1u);
  }
  {
    ScriptedLink l;
    auto task = l.service.uploadFile(dir / "big", "big");
    ASSERT_TRUE(l.answer("file_transfer_start", Json{{"type", "file_transfer_start_ack"}, {"accepted", false}}));
    // The server gave no reason, so the service's own text is used, and the entry in the list
    // shows the same one.
    EXPECT_EQ(failureOf(task), "Exception: 服务器拒绝上传");
    EXPECT_EQ(l.service.activeTransfers()[0].status, FileTransferStatus::failed);
    EXPECT_EQ(l.service.activeTransfers()[0].error, "Exception: 服务器拒绝上传");
  }
  {
    ScriptedLink l;
    auto task = l.service.uploadFile(dir / "big", "big");
    ASSERT_TRUE(l.answer("file_transfer_start", Json{{"type", "file_transfer_start_ack"}, {"accepted", true}}));
    ASSERT_TRUE(toolkit::runLoopUntil([&] { return l.sentOf("file_chunk").size() >= 3; }, 3000));
    std::string id = l.service.activeTransfers()[0].id;
    l.service.cancelTransfer(id);
    // Unlike a cancelled download, a cancelled upload ends its task without a failure. The
    // cancellation shows only in the entry's status and in the one message to the server.
    EXPECT_EQ(failureOf(task, 3000), "");
    size_t sentChunks = l.sentOf("file_chunk").size();
    // Gives a sending loop that had not stopped 100 ms to betray itself by a higher count.
    toolkit::runLoopFor(100);
    EXPECT_EQ(l.sentOf("file_chunk").size(), sentChunks);
    EXPECT_LT(sentChunks, 40u);
    EXPECT_TRUE(l.sentOf("file_transfer_complete").empty());
    EXPECT_EQ(l.sentOf("file_transfer_cancel").size(), 1u);
    EXPECT_EQ(l.service.transfer(id)->status, FileTransferStatus::cancelled);
  }
  {
    ScriptedLink l;
    auto task = l.service.uploadFile(dir / "big", "big");
    ASSERT_TRUE(l.answer("file_transfer_start", Json{{"type", "file_transfer_start_ack"}, {"accepted", true}}));
    ASSERT_TRUE(toolkit::runLoopUntil([&] { return l.sentOf("file_chunk").size() >= 3; }, 3000));
    l.up = false;  // a chunk that cannot be written is not counted as sent
    EXPECT_EQ(failureOf(task, 3000), "Exception: 连接已断开");
    EXPECT_EQ(l.service.activeTransfers()[0].status, FileTransferStatus::failed);
  }
  ScriptedLink l;
  auto missing = l.service.uploadFile(dir / "missing", "x");
  // The file is opened before an entry is made, so the system's error reaches the caller and the
  // list stays empty.
  EXPECT_NE(failureOf(missing).find("No such file or directory"), std::string::npos);
  EXPECT_TRUE(l.service.activeTransfers().empty());
}

}  // namespace

namespace {

TEST(Download, DisposeEndsTheWaitAndRemovesTheTemporaryFile) {
  TempDir dir;
  std::string file = patternBytes(3 * kChunkSize, 15);
  ScriptedLink l;
  auto task = l.service.downloadFile("f", dir / "f");
  std::string id = l.startDownload(task, static_cast<int64_t>(file.size()));
  l.chunk(id, 0, chunkOf(file, 0));
  // The temporary file lies in the target folder itself, which is why counting the names there
  // finds it.
  EXPECT_EQ(listNames(dir.path).size(), 1u) << "the temporary file while it runs";
  l.service.dispose();
  // The task has to end by itself although the missing chunks never come. How it ends is left
  // open; only the wait and the file must be gone.
  EXPECT_TRUE(finish(task, 2000));
  EXPECT_TRUE(listNames(dir.path).empty());
}

}  // namespace

namespace {

TEST(TransferItem, SpeedAndTimeLeft) {
  FileTransferItem item;
  item.totalSize = 10000;
  item.startTimeUs = g_get_monotonic_time();
  // Nothing has been transferred yet, so speed and time left are 0 rather than the result of a
  // division by zero.
  EXPECT_EQ(item.speed(), 0);
  EXPECT_EQ(item.eta(), 0);
  item.transferredBytes = 2000;
  item.startTimeUs = g_get_monotonic_time() - 2'000'000;  // 2 s ago: about 1000 B/s
  // The clock moves on between the two readings, so the speed is allowed to miss 1000 by up to 5.
  EXPECT_NEAR(item.speed(), 1000, 5);
  // 8000 bytes are left at about 1000 bytes per second.
  EXPECT_EQ(item.eta(), 8);
}

TEST(TransferList, ClearKeepsOnlyWhatRuns) {
  TempDir dir;
  writeBytes(dir / "a", "a");
  ScriptedLink l;
  auto refused = l.service.uploadFile(dir / "a", "a");
  ASSERT_TRUE(l.answer("file_transfer_start", Json{{"type", "file_transfer_start_ack"}, {"accepted", false}}));
  EXPECT_NE(failureOf(refused), "");
  // Never answered, so this upload stays pending while it waits for the server's decision.
  auto waiting = l.service.uploadFile(dir / "a", "b");
  ASSERT_EQ(l.service.activeTransfers().size(), 2u);
  // Despite the name, the refused upload goes as well: anything that has ended is removed, and the
  // waiting one stays.
  l.service.clearCompletedTransfers();
  ASSERT_EQ(l.service.activeTransfers().size(), 1u);
  EXPECT_EQ(l.service.activeTransfers()[0].status, FileTransferStatus::pending);
}

}  // namespace
