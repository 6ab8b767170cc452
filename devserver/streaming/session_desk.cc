/*
 * Answers a session's clipboard and file messages from a scratch folder and a clipboard held by a
 * shared Desk. A message enters at handle(), which picks the handler; a handler that begins an
 * operation first takes a staged script, if one waits, and otherwise does the real work and
 * replies through the link. onStart() creates a transfer, onChunk() moves an upload along,
 * onChunkAck() and sendChunks() a download, and finish() records the transfer on the Desk and
 * destroys it. The Desk is held by reference, so it must outlive each SessionDesk.
 */
#include "devserver/streaming/session_desk.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace devserver::streaming {

const std::set<std::string> kFileOps = {"list", "info", "upload", "download", "clipboard"};
const std::set<std::string> kFileActions = {"fail", "stall", "cut", "cancel", "remove", "complete_early", "corrupt",
                                            "duplicate"};

namespace {

// Bytes in a chunk. Chunk i starts at i * kChunk in both directions, and only the last one may be
// shorter, so the client has to use the same size.
constexpr int64_t kChunk = 65536;
// How many chunks a download sends unasked once it is accepted. The later ones go out as the
// client's acks ask for them.
constexpr int kWindow = 8;
constexpr size_t kKeptTransfers = 64;

// Compact, on one line. Invalid UTF-8, which a file name or an echoed path may hold, becomes the
// replacement character; the library's default would throw instead.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// CRC-32 of IEEE 802.3, eight bytes a step (slicing by 8).
uint32_t crc32(const std::string& bytes) {
  // Built once, on the first call. t[0] is the usual table for one byte; t[s][n] is the effect of
  // byte n followed by s zero bytes, which lets eight lookups be combined in one step.
  static const auto t = [] {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n)
      for (int s = 1; s < 8; ++s) t[s][n] = (t[s - 1][n] >> 8) ^ t[0][t[s - 1][n] & 0xFF];
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  for (; n >= 8; n -= 8, p += 8) {
    // The running value is folded into the first four bytes, assembled low byte first whatever the
    // machine's byte order. The byte furthest from the end of the step uses t[7], the last one
    // t[0].
    uint32_t lo = c ^ (p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
        t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  // The remaining 0 to 7 bytes go one at a time. The nine bytes of "123456789" take one wide step
  // and one pass here, and give cbf43926.
  for (; n; --n, ++p) c = t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string crcText(const std::string& bytes) {
  char buf[9];
  // Eight lowercase digits with leading zeros, plus the terminating NUL. onChunk() compares this
  // text exactly, so an upload's checksum in capitals does not match.
  g_snprintf(buf, sizeof buf, "%08x", crc32(bytes));
  return buf;
}

std::string base64(const std::string& bytes) {
  gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = b;
  g_free(b);
  return out;
}

// A missing key and a value of another type both give "", so handlers treat a malformed field like
// an absent one.
std::string text(const Json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : "";
}

// A number written with a fraction, such as 3.0, is not an integer to the JSON library and gives
// the fallback.
int64_t integer(const Json& m, const char* key, int64_t fallback) {
  auto it = m.find(key);
  return it != m.end() && it->is_number_integer() ? it->get<int64_t>() : fallback;
}

void removeTree(const std::string& path, bool keepTop) {
  struct stat st;
  // lstat, not stat: a symbolic link is unlinked itself, and the folder it points to is not
  // entered.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);  // a test may have made it unreadable
    if (GDir* dir = g_dir_open(path.c_str(), 0, nullptr)) {
      while (const char* n = g_dir_read_name(dir)) removeTree(path + "/" + n, false);
      g_dir_close(dir);
    }
    if (!keepTop) g_rmdir(path.c_str());
  } else {
    g_unlink(path.c_str());
  }
}

std::string relative(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += (out.empty() ? "" : "/") + p;
  return out;
}

// Cuts a remote path into clean pieces, taking both slashes as separators and dropping empty
// pieces and ".". "/a//./b\c" gives a, b, c; "" and "/" give no pieces, which means the root. Any
// ".." refuses the whole path, even "a/../b" that would stay inside.
std::optional<std::vector<std::string>> split(const std::string& remote) {
  if (remote.find('\0') != std::string::npos) return std::nullopt;
  std::string p = remote;
  std::replace(p.begin(), p.end(), '\\', '/');
  std::vector<std::string> pieces;
  size_t b = 0;
  // <= lets the last piece through when no slash follows it; an empty path makes one pass and
  // yields nothing.
  while (b <= p.size()) {
    size_t e = p.find('/', b);
    if (e == std::string::npos) e = p.size();
    std::string piece = p.substr(b, e - b);
    if (piece == "..") return std::nullopt;
    if (!piece.empty() && piece != ".") pieces.push_back(piece);
    b = e + 1;
  }
  return pieces;
}

}  // namespace

// ---- Desk -----------------------------------------------------------------

Desk::Desk() {
  GError* error = nullptr;
  gchar* dir = g_dir_make_tmp("orvik-devserver-desk-XXXXXX", &error);
  if (!dir) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("Cannot make the desk's scratch folder: " + why);
  }
  _root = dir;
  g_free(dir);
}

Desk::~Desk() { removeTree(_root, false); }

void Desk::reset() {
  // The folder itself stays, so _root remains valid for later operations.
  removeTree(_root, true);
  _scripts.clear();
  clipboard = nullptr;
  clipboardOwner.clear();
  clientSets = 0;
  echoClipboard = true;
  transfers.clear();
}

// The oldest script for the operation wins, and others keep their place. With remaining 2 it
// serves two calls and is erased on the second; with -1 it is never counted down. An empty action
// in the result means the normal course.
FileScript Desk::takeScript(const std::string& op) {
  for (auto it = _scripts.begin(); it != _scripts.end(); ++it) {
    if (it->op != op) continue;
    // Copied first, because the erase below destroys the entry.
    FileScript s = *it;
    if (it->remaining > 0 && --it->remaining == 0) _scripts.erase(it);
    return s;
  }
  return {};
}

Json Desk::describe() const {
  Json scripts = Json::array();
  for (const auto& s : _scripts) {
    Json j = Json{{"op", s.op}, {"action", s.action}, {"after", s.after}, {"count", s.remaining}};
    if (s.reason) j["reason"] = *s.reason;
    scripts.push_back(j);
  }
  Json t = Json::array();
  for (const auto& x : transfers) t.push_back(x);
  return Json{{"root", _root},
              {"scripts", scripts},
              {"transfers", t},
              {"clipboard", clipboard},
              {"clipboardOwner", clipboardOwner},
              {"clientSets", clientSets},
              {"echoClipboard", echoClipboard}};
}

void Desk::record(Json transfer) {
  transfers.push_back(std::move(transfer));
  while (transfers.size() > kKeptTransfers) transfers.pop_front();
}

// Works on the path's text alone and does not ask whether the file exists. The root itself is a
// valid result, which listings need and onStart() turns away.
std::optional<std::string> Desk::resolve(const std::string& remotePath) const {
  auto pieces = split(remotePath);
  if (!pieces) return std::nullopt;
  std::string out = _root;
  for (const auto& p : *pieces) out += "/" + p;
  return out;
}

// ---- SessionDesk ----------------------------------------------------------

struct SessionDesk::Transfer {
  std::string id;
  std::string path;  // as the client named it
  bool upload = false;
  int fd = -1;
  // An upload is written to temp and renamed to target once complete, so target never shows a
  // half-written upload. temp is empty for downloads and after the rename.
  std::string target, temp;
  int64_t total = 0, chunks = 0;
  // Distinct indexes, so a chunk sent twice does not count twice towards completion.
  std::set<int64_t> received;  // upload
  int64_t bytes = 0;
  int64_t sent = 0;  // download: chunks sent
  Json requests = Json::array();
  FileScript script;
  bool halted = false;  // download: a stall, cut or end staged here
  std::string outcome = "running";

  // Every way out of a transfer ends here, including a refusal in onStart() after the file was
  // opened. A temp name still set means the upload did not finish, and its partial file is
  // deleted.
  ~Transfer() {
    if (fd >= 0) close(fd);
    if (!temp.empty()) g_unlink(temp.c_str());
  }
};

SessionDesk::SessionDesk(Desk& desk, Link link) : _desk(desk), _link(std::move(link)) {}

// Transfers still under way are recorded as cut, since finish() will not run for them. Their files
// are closed and removed when the map is destroyed.
SessionDesk::~SessionDesk() {
  for (auto& [id, t] : _transfers) {
    t->outcome = "cut";
    Json j = Json{{"id", id}, {"direction", t->upload ? "upload" : "download"}, {"path", t->path},
                  {"outcome", "cut"},  {"detail", "the session ended"}};
    _desk.record(j);
  }
}

void SessionDesk::send(const Json& message) { _link.send(dump(message)); }

// False leaves the message to the caller. True only says that the type belongs here: the message
// may still have been refused, dropped or left unanswered on purpose.
bool SessionDesk::handle(const std::string& type, const Json& m) {
  if (type == "multi_clipboard_set") onClipboard(m);
  else if (type == "file_list_request") onList(m);
  else if (type == "file_info") onInfo(m);
  else if (type == "file_transfer_start") onStart(m);
  else if (type == "file_chunk") onChunk(m);
  else if (type == "file_chunk_ack") onChunkAck(m);
  else if (type == "file_transfer_complete") onComplete(m);
  else if (type == "file_transfer_cancel") onCancel(m);
  else return false;
  return true;
}

Json SessionDesk::describe() const {
  Json list = Json::array();
  for (const auto& [id, t] : _transfers)
    list.push_back(Json{{"id", id}, {"direction", t->upload ? "upload" : "download"}, {"path", t->path},
                        {"sent", t->sent}, {"received", t->received.size()}, {"requests", t->requests}});
  return list;
}

// ---- clipboard --------------------------------------------------------------

void SessionDesk::onClipboard(const Json& m) {
  auto it = m.find("clipboards");
  // Checked before a script is taken, so a malformed message does not use one up. The items sit
  // two levels down, in clipboards.clipboards.
  if (it == m.end() || !it->is_object() || !it->contains("clipboards") || !(*it)["clipboards"].is_array()) {
    _link.log("multi_clipboard_set without a clipboards object, dropped");
    return;
  }
  // Only stall, cut and fail change anything here. Another action is used up and the set goes
  // through as normal.
  FileScript s = _desk.takeScript("clipboard");
  if (s.action == "stall") return _link.log("clipboard set left untaken by a test control");
  if (s.action == "cut") return _link.cut();
  if (s.action == "fail") {
    send(Json{{"type", "error"},
              {"message", s.reason.value_or("Clipboard refused by a test control")},
              {"code", "clipboard_refused"}});
    return;
  }
  std::string owner;
  size_t bytes = 0;
  for (const auto& item : (*it)["clipboards"]) {
    if (!item.is_object()) continue;
    if (item.contains("content") && item["content"].is_array()) bytes += item["content"].size();
    if (text(item, "special_name") == "orvik.owner" && item.contains("content") && item["content"].is_array()) {
      // If several items carry the marker, the last one with a content array decides.
      owner.clear();
      for (const auto& b : item["content"])
        if (b.is_number_integer()) owner.push_back(static_cast<char>(b.get<int>() & 0xFF));
    }
  }
  // Stored as received, marker included, and before the echo is decided, so the Desk shows sets
  // that are not echoed too.
  _desk.clipboard = *it;
  _desk.clipboardOwner = owner;
  ++_desk.clientSets;
  _link.log("clipboard set from the client: " + std::to_string((*it)["clipboards"].size()) + " items, " +
            std::to_string(bytes) + " bytes, owner \"" + owner + "\"");
  // A desktop reports every change of its clipboard, except those the
  // client made: the owner marker tells them apart.
  if (owner == "client" || !_desk.echoClipboard) return;
  // The client's own marker is left out and a new one appended below, so the echo carries exactly
  // one.
  Json set = Json::array();
  for (const auto& item : (*it)["clipboards"])
    if (text(item, "special_name") != "orvik.owner") set.push_back(item);
  set.push_back(Json{{"format", 31},
                     {"content", Json::array({115, 101, 114, 118, 101, 114})},
                     {"width", nullptr},
                     {"height", nullptr},
                     {"compress", false},
                     {"special_name", "orvik.owner"}});
  send(Json{{"type", "multi_clipboard_set"},
            {"clipboards", Json{{"clipboards", set}}},
            {"message_id", "echo_" + std::to_string(_desk.clientSets)},
            {"timestamp", g_get_real_time() / 1000}});
}

// Sends a clipboard built from a control request and returns the message as sent, so the caller
// learns the generated message_id. The Desk's stored clipboard is not changed.
Json SessionDesk::sendClipboard(const Json& request) {
  auto bytesOf = [](const std::string& s) {
    Json a = Json::array();
    // unsigned char keeps bytes above 127 positive: a UTF-8 "é" becomes 195, 169.
    for (unsigned char c : s) a.push_back(c);
    return a;
  };
  auto item = [&](int format, const std::string& content, const Json& special) {
    return Json{{"format", format}, {"content", bytesOf(content)}, {"width", nullptr},
                {"height", nullptr}, {"compress", false},          {"special_name", special}};
  };
  Json items = Json::array();
  // Ready-made items take precedence, and text and html are then ignored. The owner marker is
  // still appended to them unless owner is "".
  if (request.contains("items")) {
    if (!request["items"].is_array()) fail(400, "Field 'items' must be an array of clipboard items");
    items = request["items"];
  } else {
    for (const char* k : {"text", "html"})
      if (request.contains(k) && !request[k].is_string()) fail(400, std::string("Field '") + k + "' must be a string");
    if (request.contains("text")) items.push_back(item(0, request["text"].get<std::string>(), nullptr));
    if (request.contains("html")) items.push_back(item(2, request["html"].get<std::string>(), nullptr));
  }
  std::string owner = "server";
  if (request.contains("owner")) {
    if (!request["owner"].is_string()) fail(400, "Field 'owner' must be a string (\"\": no marker)");
    owner = request["owner"].get<std::string>();
  }
  if (!owner.empty()) items.push_back(item(31, owner, "orvik.owner"));
  std::string id = "srv_" + std::to_string(g_get_real_time());
  if (request.contains("message_id")) {
    if (!request["message_id"].is_string()) fail(400, "Field 'message_id' must be a string");
    id = request["message_id"].get<std::string>();
  }
  Json m = Json{{"type", "multi_clipboard_set"},
                {"clipboards", Json{{"clipboards", items}}},
                {"message_id", id},
                {"timestamp", g_get_real_time() / 1000}};
  send(m);
  return m;
}

// ---- listings and information ---------------------------------------------

void SessionDesk::onList(const Json& m) {
  std::string mid = text(m, "message_id");
  FileScript s = _desk.takeScript("list");
  auto refuse = [&](const std::string& why) {
    send(Json{{"type", "file_list_response"}, {"message_id", mid}, {"success", false}, {"error", why}});
  };
  if (s.action == "stall") return _link.log("file_list_request left unanswered by a test control");
  if (s.action == "cut") return _link.cut();
  // Any action other than stall or cut refuses the listing, whatever its name.
  if (!s.action.empty()) return refuse(s.reason.value_or("Listing refused by a test control"));
  std::string remote = text(m, "path");
  auto pieces = split(remote);
  if (!pieces) return refuse("Access denied: " + remote);
  // Cannot be empty here: resolve() fails only where split() does, and split() has just succeeded
  // on the same path.
  std::string local = *_desk.resolve(remote);
  GError* error = nullptr;
  GDir* dir = g_dir_open(local.c_str(), 0, &error);
  if (!dir) {
    std::string why = error ? error->message : "cannot open";
    if (error) g_error_free(error);
    // A message that quotes the local path is replaced, so the client does not see where the
    // scratch folder lies.
    return refuse("Cannot list " + (remote.empty() ? std::string("/") : remote) + ": " +
                  (why.find(local) != std::string::npos ? std::string(g_strerror(errno)) : why));
  }
  std::vector<Json> entries;
  while (const char* n = g_dir_read_name(dir)) {
    struct stat st;
    // stat follows links, so a link is listed as what it points to. An entry that cannot be read,
    // such as a dangling link or a file just removed, is left out without failing the listing.
    if (stat((local + "/" + n).c_str(), &st) != 0) continue;
    bool isDir = S_ISDIR(st.st_mode);
    entries.push_back(Json{{"name", n},
                           {"is_directory", isDir},
                           {"size", isDir ? 0 : static_cast<int64_t>(st.st_size)},
                           {"modified", static_cast<int64_t>(st.st_mtime)}});
  }
  g_dir_close(dir);
  // The folder is read in no defined order; sorting by name makes answers repeatable.
  std::sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) { return a["name"] < b["name"]; });
  // The cleaned path, not the one asked for: "/a//b/" is answered as "a/b" and the root as "".
  std::string path = relative(*pieces);
  send(Json{{"type", "file_list_response"},
            {"message_id", mid},
            {"success", true},
            {"path", path},
            {"entries", entries},
            {"user_info", Json{{"username", "administrator"}, {"home_dir", ""}, {"current_dir", path}}}});
}

void SessionDesk::onInfo(const Json& m) {
  std::string mid = text(m, "message_id");
  std::string remote = text(m, "path");
  FileScript s = _desk.takeScript("info");
  auto refuse = [&](const std::string& why) {
    send(Json{{"type", "file_info_response"}, {"message_id", mid}, {"path", remote}, {"success", false},
              {"error", why}});
  };
  if (s.action == "stall") return _link.log("file_info left unanswered by a test control");
  if (s.action == "cut") return _link.cut();
  if (!s.action.empty()) return refuse(s.reason.value_or("File information refused by a test control"));
  auto local = _desk.resolve(remote);
  struct stat st;
  if (!local) return refuse("Access denied: " + remote);
  if (stat(local->c_str(), &st) != 0) return refuse("No such file: " + remote);
  if (S_ISDIR(st.st_mode)) return refuse("Not a file: " + remote);
  send(Json{{"type", "file_info_response"},
            {"message_id", mid},
            {"success", true},
            {"path", remote},
            {"size", static_cast<int64_t>(st.st_size)},
            {"is_directory", false},
            {"modified", static_cast<int64_t>(st.st_mtime)}});
}

// ---- transfers --------------------------------------------------------------

void SessionDesk::onStart(const Json& m) {
  std::string mid = text(m, "message_id");
  std::string id = text(m, "transfer_id");
  std::string remote = text(m, "path");
  std::string direction = text(m, "direction");
  auto answer = [&](bool accepted, const std::string& reason) {
    Json a = Json{{"type", "file_transfer_start_ack"}, {"message_id", mid}, {"transfer_id", id}, {"accepted", accepted}};
    if (!accepted) a["reason"] = reason;
    send(a);
  };
  if (id.empty() || (direction != "upload" && direction != "download")) {
    return answer(false, "Malformed file_transfer_start: transfer_id and direction \"upload\" or \"download\" needed");
  }
  // A reused id would replace the running transfer in the map. This check and the one above come
  // before takeScript(), so such requests leave the scripts in place.
  if (_transfers.count(id)) return answer(false, "Transfer " + id + " is already under way");
  FileScript s = _desk.takeScript(direction);
  // With after above 0 a download's stall waits for sendChunks(), and the start is answered
  // normally.
  if (s.action == "stall" && s.after == 0) return _link.log("file_transfer_start left unanswered by a test control");
  if (s.action == "fail") return answer(false, s.reason.value_or("Transfer refused by a test control"));
  auto local = _desk.resolve(remote);
  // A result no longer than the root is the root itself, which cannot be a file to read or write.
  if (!local || local->size() <= _desk.root().size()) return answer(false, "Access denied: " + remote);

  auto t = std::make_unique<Transfer>();
  t->id = id;
  t->path = remote;
  t->upload = direction == "upload";
  t->script = s;
  t->target = *local;
  if (t->upload) {
    struct stat st;
    if (stat(local->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return answer(false, "A folder has that name: " + remote);
    // -1 stands for a missing or non-integer size, so it is refused together with negative ones. 0
    // is accepted.
    t->total = integer(m, "total_size", -1);
    if (t->total < 0) return answer(false, "Malformed file_transfer_start: total_size must be an integer");
    // Rounded up: 65537 bytes make 2 chunks, the second of 1 byte, and 0 bytes make none, so an
    // empty upload can be completed at once.
    t->chunks = (t->total + kChunk - 1) / kChunk;
    // Made beside the target so the later rename stays within one folder and replaces an older
    // file in a single step. g_mkstemp fills in the X's in place, and fails if the parent folder
    // does not exist.
    std::string temp = *local + ".upload-XXXXXX";
    t->fd = g_mkstemp(temp.data());
    if (t->fd < 0) return answer(false, "Cannot write " + remote + ": " + g_strerror(errno));
    t->temp = temp;
  } else {
    t->fd = open(local->c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    // Checked on the open descriptor, so it concerns the very file that will be read. A folder can
    // be opened for reading and is turned away here.
    if (t->fd < 0 || fstat(t->fd, &st) != 0 || !S_ISREG(st.st_mode)) return answer(false, "No such file: " + remote);
    t->total = st.st_size;
    t->chunks = (t->total + kChunk - 1) / kChunk;
  }
  _link.log(direction + " " + id + " of " + std::to_string(t->total) + " bytes accepted" +
            (s.action.empty() ? "" : " (control: " + s.action + ")"));
  _transfers[id] = std::move(t);
  // The acceptance goes out before the first chunks, so the client knows of the transfer when data
  // arrives.
  answer(true, "");
  Transfer& x = *_transfers[id];
  if (!x.upload) {
    std::vector<int64_t> first;
    // A file of 3 chunks sends 0 to 2, a file of 20 sends 0 to 7, and an empty one sends nothing
    // and waits for the client to complete it.
    for (int64_t i = 0; i < std::min<int64_t>(kWindow, x.chunks); ++i) first.push_back(i);
    sendChunks(id, first);
  }
}

// Sends the chunks asked for, in the order given, playing the staged action once exactly
// script.after chunks have gone out. With after 3, three chunks are sent and the action strikes
// when the next index comes up, even if that index is out of range.
void SessionDesk::sendChunks(const std::string& id, const std::vector<int64_t>& indexes) {
  for (int64_t index : indexes) {
    // Looked up again for each index instead of holding a reference across sends; a transfer that
    // is gone ends the loop.
    auto it = _transfers.find(id);
    if (it == _transfers.end()) return;
    Transfer& t = *it->second;
    // A stalled or cut download stays in the map but sends nothing more, whatever later acks ask
    // for.
    if (t.halted) return;
    const std::string& a = t.script.action;
    if (!a.empty() && t.sent == t.script.after) {
      if (a == "stall") {
        t.halted = true;
        return _link.log("download " + id + " stalled by a test control");
      }
      if (a == "cut") {
        t.halted = true;
        return _link.cut();
      }
      if (a == "cancel" || a == "remove") {
        if (a == "remove") g_unlink(t.target.c_str());
        send(Json{{"type", "file_transfer_cancel"},
                  {"transfer_id", id},
                  {"reason", t.script.reason.value_or(a == "remove" ? "The file was removed" : "Cancelled on the server")}});
        return finish(id, a == "remove" ? "removed" : "cancelled_by_server");
      }
      if (a == "complete_early") {
        send(Json{{"type", "file_transfer_complete"}, {"transfer_id", id}, {"success", true}});
        return finish(id, "completed_early");
      }
    }
    if (index < 0 || index >= t.chunks) continue;
    // The last chunk is shorter: of 65537 bytes, chunk 1 has min(65536, 65537 - 65536) = 1.
    int64_t length = std::min(kChunk, t.total - index * kChunk);
    std::string bytes(static_cast<size_t>(length), '\0');
    ssize_t got = pread(t.fd, bytes.data(), bytes.size(), index * kChunk);
    // A short read, as when the file shrank after the start, counts as a failure, since the client
    // was promised the full length.
    if (got != length) {
      send(Json{{"type", "file_transfer_cancel"}, {"transfer_id", id}, {"reason", "The file cannot be read"}});
      return finish(id, "unreadable");
    }
    std::string checksum = crcText(bytes);
    // The data stays intact and only the checksum is wrong. The second value is for data whose
    // true checksum is all zeros, which would otherwise pass.
    if (a == "corrupt" && t.sent == t.script.after) checksum = checksum == "00000000" ? "ffffffff" : "00000000";
    // Written out rather than dumped: Base64 and hex need no escaping, and
    // escaping 87 KB a chunk would be most of the server's time.
    std::string frame = "{\"type\":\"file_chunk\",\"transfer_id\":" + dump(Json(id)) +
                        ",\"chunk_index\":" + std::to_string(index) + ",\"data\":\"" + base64(bytes) +
                        "\",\"checksum\":\"" + checksum + "\"}";
    _link.send(frame);
    if (a == "duplicate" && t.sent == t.script.after) _link.send(frame);
    // Counts chunks sent, not distinct ones: a chunk asked for again counts again, while a staged
    // duplicate counts once.
    ++t.sent;
  }
}

// The client steers the download: next_chunks names what to send next, and may ask for a chunk
// again. Without that array nothing is sent, but the empty request is still noted.
void SessionDesk::onChunkAck(const Json& m) {
  std::string id = text(m, "transfer_id");
  auto it = _transfers.find(id);
  if (it == _transfers.end() || it->second->upload) return;
  std::vector<int64_t> next;
  if (m.contains("next_chunks") && m["next_chunks"].is_array())
    for (const auto& n : m["next_chunks"])
      if (n.is_number_integer()) next.push_back(n.get<int64_t>());
  it->second->requests.push_back(next);
  sendChunks(id, next);
}

// Checks one uploaded chunk, writes it at its own offset and acknowledges it, so chunks may come
// in any order. A bad chunk ends the whole upload, with no retry. Chunks for an unknown or
// finished transfer are ignored, as the client may still have some on the way.
void SessionDesk::onChunk(const Json& m) {
  std::string id = text(m, "transfer_id");
  auto it = _transfers.find(id);
  if (it == _transfers.end() || !it->second->upload) return;
  Transfer& t = *it->second;
  int64_t index = integer(m, "chunk_index", -1);
  const FileScript& s = t.script;
  // Judged before this chunk is looked at: with after 2, two distinct chunks are stored and the
  // next one triggers the action.
  if (!s.action.empty() && static_cast<int64_t>(t.received.size()) == s.after) {
    if (s.action == "cut") return _link.cut();
    if (s.action == "cancel") {
      send(Json{{"type", "file_transfer_cancel"}, {"transfer_id", id},
                {"reason", s.reason.value_or("Cancelled on the server")}});
      return finish(id, "cancelled_by_server");
    }
  }
  gsize size = 0;
  std::string data = text(m, "data");
  guchar* raw = g_base64_decode(data.c_str(), &size);
  // Copied with its length, because the decoded data may contain zero bytes.
  std::string bytes(reinterpret_cast<char*>(raw), size);
  g_free(raw);
  int64_t expected = std::min(kChunk, t.total - index * kChunk);
  if (index < 0 || index >= t.chunks || static_cast<int64_t>(size) != expected || text(m, "checksum") != crcText(bytes)) {
    send(Json{{"type", "file_chunk_ack"}, {"transfer_id", id}, {"chunk_index", index}, {"success", false}});
    return finish(id, "bad_chunk", "chunk " + std::to_string(index));
  }
  if (pwrite(t.fd, bytes.data(), bytes.size(), index * kChunk) != static_cast<ssize_t>(bytes.size()))
    return finish(id, "write_failed", g_strerror(errno));
  // A repeated index is written and acknowledged again, but its bytes are added only the first
  // time, so bytes can be compared with total at the end.
  if (t.received.insert(index).second) t.bytes += static_cast<int64_t>(size);
  send(Json{{"type", "file_chunk_ack"}, {"transfer_id", id}, {"chunk_index", index}, {"success", true}});
}

void SessionDesk::onComplete(const Json& m) {
  std::string id = text(m, "transfer_id");
  auto it = _transfers.find(id);
  if (it == _transfers.end()) return;
  Transfer& t = *it->second;
  // For a download the client's word is taken as it is, without comparing the chunks sent.
  if (!t.upload) return finish(id, "complete");
  if (static_cast<int64_t>(t.received.size()) != t.chunks || t.bytes != t.total)
    return finish(id, "incomplete", std::to_string(t.received.size()) + " of " + std::to_string(t.chunks) + " chunks");
  // Closed before the rename, and marked as closed so that the destructor does not close the
  // descriptor a second time.
  close(t.fd);
  t.fd = -1;
  if (g_rename(t.temp.c_str(), t.target.c_str()) != 0) return finish(id, "write_failed", g_strerror(errno));
  // The file now belongs under its final name; clearing temp stops the destructor from unlinking
  // the old one. After a failed rename temp stays set and the partial file is removed.
  t.temp.clear();
  finish(id, "complete");
}

// The client gets no reply, and an unknown id is ignored because the transfer may have ended just
// before.
void SessionDesk::onCancel(const Json& m) {
  std::string id = text(m, "transfer_id");
  if (_transfers.count(id)) finish(id, "cancelled");
}

// Records the outcome and drops the transfer, sending nothing: a caller that must tell the client
// does so first. An unknown id does nothing.
void SessionDesk::finish(const std::string& id, const std::string& outcome, const std::string& detail) {
  auto it = _transfers.find(id);
  if (it == _transfers.end()) return;
  Transfer& t = *it->second;
  Json j = Json{{"id", id},
                {"direction", t.upload ? "upload" : "download"},
                {"path", t.path},
                {"size", t.total},
                {"chunks", t.chunks},
                {"outcome", outcome}};
  if (t.upload) j["received"] = t.received.size();
  else {
    j["sent"] = t.sent;
    j["requests"] = t.requests;
  }
  if (!detail.empty()) j["detail"] = detail;
  _desk.record(j);
  _link.log(std::string(t.upload ? "upload " : "download ") + id + ": " + outcome);
  // Destroys the Transfer, closing its file and deleting an unfinished upload. References into it
  // are dead from here, so callers return right after finish().
  _transfers.erase(it);
}

}  // namespace devserver::streaming
