/*
 * Turns clipboard sets into JSON and back, and runs the poll that tells a local change from an
 * echo. A timer tick goes through checkClipboardChange: echo window, read, comparison with
 * _lastText, then the callback with a client marker added to the set. A server message goes from
 * applyServerMessage through parsing to setFromRemote, which writes the text to the backend. The
 * two paths meet in _lastText and _lastRemoteSetTime: the remote path sets them so that the poll
 * does not report the server's own text back.
 */
#include "orvik_webrtc/services/clipboard_service.h"

#include <glib.h>
#include <toolkit/debug_print.h>
#include <toolkit/main_loop.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace orvik_webrtc {
namespace {

void print(const std::string& line) { toolkit::debugPrint(line); }

// Given an explicit length, g_utf8_validate also refuses an embedded NUL, so a decoded text can be
// walked as a C string without losing its tail.
std::string decodeUtf8(const std::vector<uint8_t>& bytes) {
  std::string s(bytes.begin(), bytes.end());
  if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr))
    throw std::invalid_argument("FormatException: Invalid UTF-8 byte");
  return s;
}

// A character above U+FFFF counts as two units, so "a" followed by an emoji such as U+1F600 gives
// 3. The input must be valid UTF-8, because the GLib stepping calls do not check it; setFromRemote
// passes text that decodeUtf8 accepted.
size_t utf16Length(const std::string& utf8) {
  size_t n = 0;
  for (const char* p = utf8.c_str(); *p; p = g_utf8_next_char(p)) n += g_utf8_get_char(p) > 0xFFFF ? 2 : 1;
  return n;
}

std::string trim(const std::string& s) {
  // isspace is undefined for negative values, and a plain char above 0x7F can be negative, hence
  // the unsigned parameter.
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

int64_t wallMs() { return g_get_real_time() / 1000; }

[[noreturn]] void badType(const std::string& what) { throw std::invalid_argument("clipboard item: " + what); }

// Missing and null both give none. A number written as 5.0 is not an integer to the parser and
// throws like any other wrong type.
std::optional<int64_t> optionalInt(const Json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer()) badType(std::string("\"") + key + "\" must be an integer or null");
  return it->get<int64_t>();
}

}  // namespace

// ---- records --------------------------------------------------------------

int code(ClipboardFormat format) {
  // These numbers are the wire format and do not follow the order of the enum: imageRgba is the
  // fourth format but travels as 21. Changing one breaks the exchange with the other side.
  switch (format) {
    case ClipboardFormat::text: return 0;
    case ClipboardFormat::rtf: return 1;
    case ClipboardFormat::html: return 2;
    case ClipboardFormat::imageRgba: return 21;
    case ClipboardFormat::imagePng: return 22;
    case ClipboardFormat::imageSvg: return 23;
    case ClipboardFormat::special: return 31;
    case ClipboardFormat::files: return 40;
  }
  return 0;
}

ClipboardFormat clipboardFormatOf(int64_t c) {
  // Searches by code() so that both directions share one table: 22 gives imagePng, 99 gives text.
  // A new format must be added to this list as well, or its code would be read as text.
  for (auto f : {ClipboardFormat::text, ClipboardFormat::rtf, ClipboardFormat::html, ClipboardFormat::imageRgba,
                 ClipboardFormat::imagePng, ClipboardFormat::imageSvg, ClipboardFormat::special, ClipboardFormat::files})
    if (code(f) == c) return f;
  return ClipboardFormat::text;
}

std::string name(ClipboardFormat format) {
  switch (format) {
    case ClipboardFormat::text: return "text";
    case ClipboardFormat::rtf: return "rtf";
    case ClipboardFormat::html: return "html";
    case ClipboardFormat::imageRgba: return "imageRgba";
    case ClipboardFormat::imagePng: return "imagePng";
    case ClipboardFormat::imageSvg: return "imageSvg";
    case ClipboardFormat::special: return "special";
    case ClipboardFormat::files: return "files";
  }
  return "text";
}

ClipboardItem ClipboardItem::text(const std::string& utf8) {
  ClipboardItem i;
  i.format = ClipboardFormat::text;
  i.content.assign(utf8.begin(), utf8.end());
  return i;
}

ClipboardItem ClipboardItem::html(const std::string& utf8) {
  ClipboardItem i = text(utf8);
  i.format = ClipboardFormat::html;
  return i;
}

// The owner's name is the item's content, so ownership travels inside the ordinary item list and
// needs no field of its own in the set.
ClipboardItem ClipboardItem::ownerMarker(const std::string& owner) {
  ClipboardItem i = text(owner);
  i.format = ClipboardFormat::special;
  i.specialName = kOwnerName;
  return i;
}

bool ClipboardItem::isOwnerMarker() const { return format == ClipboardFormat::special && specialName == kOwnerName; }

Json ClipboardItem::toJson() const {
  Json j = Json::object();
  j["format"] = code(format);
  // The content goes out as one number per byte: "Hi" becomes [72, 105].
  Json bytes = Json::array();
  bytes.get_ref<Json::array_t&>().reserve(content.size());
  for (uint8_t b : content) bytes.push_back(b);
  j["content"] = std::move(bytes);
  // An absent value is written as null instead of being left out; optionalInt reads that null back
  // as none.
  j["width"] = width ? Json(*width) : Json();
  j["height"] = height ? Json(*height) : Json();
  j["compress"] = compress;
  j["special_name"] = specialName ? Json(*specialName) : Json();
  return j;
}

// "format" and "content" are required, the other members may be missing or null. The item is
// returned only when each member has passed its check.
ClipboardItem ClipboardItem::fromJson(const Json& json) {
  if (!json.is_object()) badType("an item must be an object");
  ClipboardItem i;
  auto f = json.find("format");
  if (f == json.end() || !f->is_number_integer()) badType("\"format\" must be an integer");
  i.format = clipboardFormatOf(f->get<int64_t>());
  auto c = json.find("content");
  if (c == json.end() || !c->is_array()) badType("\"content\" must be an array of integers");
  i.content.reserve(c->size());
  for (const auto& b : *c) {
    if (!b.is_number_integer()) badType("\"content\" must be an array of integers");
    // Keeps the low eight bits of whatever integer arrives: 255 stays 255, 256 becomes 0 and -1
    // becomes 255.
    i.content.push_back(static_cast<uint8_t>(b.get<int64_t>() & 0xFF));
  }
  i.width = optionalInt(json, "width");
  i.height = optionalInt(json, "height");
  auto z = json.find("compress");
  if (z != json.end() && !z->is_null()) {
    if (!z->is_boolean()) badType("\"compress\" must be a boolean");
    i.compress = z->get<bool>();
  }
  auto s = json.find("special_name");
  if (s != json.end() && !s->is_null()) {
    if (!s->is_string()) badType("\"special_name\" must be a text or null");
    i.specialName = s->get<std::string>();
  }
  return i;
}

Json MultiClipboards::toJson() const {
  Json items = Json::array();
  for (const auto& i : clipboards) items.push_back(i.toJson());
  Json j = Json::object();
  j["clipboards"] = std::move(items);
  return j;
}

MultiClipboards MultiClipboards::fromJson(const Json& json) {
  if (!json.is_object()) badType("a clipboard set must be an object");
  auto it = json.find("clipboards");
  if (it == json.end() || !it->is_array()) badType("\"clipboards\" must be an array");
  MultiClipboards set;
  // One bad item throws out of the loop, so a caller gets the whole set or nothing.
  for (const auto& item : *it) set.clipboards.push_back(ClipboardItem::fromJson(item));
  return set;
}

void MultiClipboards::addOwnerMarker() {
  // Any earlier marker goes first, the server's too, so the set ends up with exactly one owner.
  removeOwnerMarker();
  clipboards.push_back(ClipboardItem::ownerMarker("client"));
}

void MultiClipboards::removeOwnerMarker() {
  std::erase_if(clipboards, [](const ClipboardItem& i) { return i.isOwnerMarker(); });
}

// The first marker found decides. A set without a marker belongs to nobody, so the answer is false
// for whatever owner is asked about.
bool MultiClipboards::isOwnedBy(const std::string& owner) const {
  for (const auto& i : clipboards)
    if (i.isOwnerMarker()) return i.contentText() == owner;
  return false;
}

// The pointer leads into the vector and is valid only until clipboards is changed. With several
// items of one format the first wins.
const ClipboardItem* MultiClipboards::getItemByFormat(ClipboardFormat format) const {
  for (const auto& i : clipboards)
    if (i.format == format) return &i;
  return nullptr;
}

std::vector<ClipboardFormat> MultiClipboards::getFormats() const {
  std::vector<ClipboardFormat> out;
  for (const auto& i : clipboards) out.push_back(i.format);
  return out;
}

size_t MultiClipboards::contentBytes() const {
  size_t n = 0;
  for (const auto& i : clipboards) n += i.content.size();
  return n;
}

// ---- the service ----------------------------------------------------------

ClipboardService::ClipboardService(std::shared_ptr<ClipboardBackend> backend)
    : _backend(backend ? std::move(backend) : createGtkClipboardBackend()) {}

// The timer's callback holds a bare this, so it has to stop before the members go.
ClipboardService::~ClipboardService() { _pollTimer.cancel(); }

void ClipboardService::startMonitoring() {
  if (_isMonitoring) {
    print("剪切板服务: 剪切板监听已在运行");
    return;
  }
  _isMonitoring = true;
  print("剪切板服务: 开始监听剪切板变化 (间隔: 333ms)");
  // The tick does not wait for the check it starts; the check deals with its own failures.
  _pollTimer.start(kPollIntervalMs, [this] { checkClipboardChange().detach(); });
  notifyListeners();
}

void ClipboardService::stopMonitoring() {
  if (!_isMonitoring) return;
  _pollTimer.cancel();
  _isMonitoring = false;
  // With the last text forgotten, the first check after a restart reports whatever text the
  // clipboard holds, even when it has not changed since.
  _lastText.reset();
  _lastRemoteSetTime.reset();
  print("剪切板服务: 停止监听剪切板变化");
  notifyListeners();
}

void ClipboardService::dispose() {
  // Stopping comes first, so listeners still hear that monitoring ended before the lifetime does.
  stopMonitoring();
  _disposed = true;
  onClipboardChanged = nullptr;
  endLifetime();
}

bool ClipboardService::looksLikeHtml(const std::string& trimmed) {
  // Counts characters, not bytes. "<p>hi</p>" has 9 and is refused, while "<p>hello</p>" has 12
  // and passes on its "<p>" and "</".
  if (g_utf8_strlen(trimmed.c_str(), static_cast<gssize>(trimmed.size())) < 10) return false;
  std::string lower = trimmed;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  bool tag = false;
  for (const char* t : {"<html", "<body", "<div", "<p>", "<span"})
    if (lower.find(t) != std::string::npos) tag = true;
  return tag && (lower.find("</") != std::string::npos || lower.find("/>") != std::string::npos);
}

toolkit::Task<std::optional<MultiClipboards>> ClipboardService::readClipboard() {
  std::optional<std::string> text;
  try {
    // The local copy of the pointer keeps the backend alive while the read is pending, even if the
    // service is destroyed meanwhile.
    auto backend = _backend;
    text = co_await backend->readText();
  } catch (const toolkit::Cancelled&) {
    throw;
  } catch (...) {
    print("剪切板服务 警告: 读取剪切板失败: " + toolkit::errorMessage(std::current_exception()));
    co_return std::nullopt;
  }
  if (!text || text->empty()) co_return std::nullopt;
  MultiClipboards set;
  set.clipboards.push_back(ClipboardItem::text(*text));
  std::string trimmed = trim(*text);
  // The text item keeps the text exactly as read; the HTML item beside it carries the trimmed
  // form.
  if (looksLikeHtml(trimmed)) set.clipboards.push_back(ClipboardItem::html(trimmed));
  co_return set;
}

bool ClipboardService::_shouldSkipSending() {
  if (!_lastRemoteSetTime) return false;
  // Both times are monotonic microseconds, so changing the system clock does not stretch the
  // window. 400 ms after a server set the check is skipped, at exactly 1000 ms it runs again.
  int64_t elapsed = (g_get_monotonic_time() - *_lastRemoteSetTime) / 1000;
  if (elapsed >= kEchoWindowMs) return false;
  print("跳过发送：刚从远程设置 (" + std::to_string(elapsed) + "ms 前)");
  print("跳过发送：刚从远程设置");
  return true;
}

toolkit::Task<void> ClipboardService::checkClipboardChange() {
  try {
    // Returns before _lastText is touched, so a text copied inside the window is still new to the
    // first check after it.
    if (_shouldSkipSending()) co_return;
    auto set = co_await readClipboard();
    if (!set || set->clipboards.empty()) co_return;
    const ClipboardItem* item = set->getItemByFormat(ClipboardFormat::text);
    if (!item) co_return;
    std::string text = decodeUtf8(item->content);
    if (_lastText == text) co_return;
    _lastText = text;
    ++_changeCount;
    print("剪切板服务: 检测到剪切板变化 (#" + std::to_string(_changeCount) + ")");
    std::string formats;
    for (auto f : set->getFormats()) formats += (formats.empty() ? "" : ", ") + name(f);
    print("剪切板服务: 格式: " + formats);
    // Added after the format line is built, so the log names the clipboard's own formats while the
    // callback also gets the marker.
    set->addOwnerMarker();
    if (onClipboardChanged) onClipboardChanged(*set);
  } catch (const toolkit::Cancelled&) {
    throw;
  } catch (...) {
    std::string what = toolkit::errorMessage(std::current_exception());
    std::string lower = what;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // These failures would come back on each poll while the clipboard stays closed to us, so they
    // end the check without a line.
    for (const char* quiet : {"denied", "permission", "not focused"})
      if (lower.find(quiet) != std::string::npos) co_return;
    print("剪切板服务 警告: 检查剪切板失败: " + what + "\n");
  }
}

toolkit::Task<void> ClipboardService::setFromRemote(MultiClipboards set, std::string messageId) {
  try {
    // A missing marker only prints a warning; the set is applied all the same.
    if (!set.isOwnedBy("server")) print("警告: 缺少服务器所有权标记");
    set.removeOwnerMarker();
    if (const ClipboardItem* item = set.getItemByFormat(ClipboardFormat::text)) {
      std::string text = decodeUtf8(item->content);
      _backend->writeText(text);
      // Recorded after the write has succeeded. If writeText throws, neither the last text nor the
      // echo window moves.
      _lastText = text;
      print("从远程设置剪切板: " + std::to_string(utf16Length(text)) + " 字符");
    }
    // The window opens for a set without a text item as well.
    _lastRemoteSetTime = g_get_monotonic_time();
    print("收到远程剪切板: " + messageId);
    if (!_disposed) notifyListeners();
  } catch (...) {
    print("设置远程剪切板失败: " + toolkit::errorMessage(std::current_exception()));
  }
  co_return;
}

// The id joins the wall clock's milliseconds and the microseconds left over: a clock at 1500250
// microseconds gives "1500_250".
Json ClipboardService::clipboardSetMessage(const MultiClipboards& set) {
  int64_t ms = wallMs();
  int64_t micros = g_get_real_time() % 1000;
  Json m = Json::object();
  m["type"] = "multi_clipboard_set";
  m["clipboards"] = set.toJson();
  m["message_id"] = std::to_string(ms) + "_" + std::to_string(micros);
  m["timestamp"] = wallMs();
  return m;
}

toolkit::Task<void> ClipboardService::applyServerMessage(Json message) {
  auto it = message.find("clipboards");
  if (it == message.end() || it->is_null()) co_return;
  std::string id = "unknown";
  if (auto m = message.find("message_id"); m != message.end() && m->is_string()) id = m->get<std::string>();
  // Parsed before setFromRemote is entered, because that method prints its failures and swallows
  // them, while a parse error has to reach the caller.
  MultiClipboards set = MultiClipboards::fromJson(*it);
  co_await setFromRemote(std::move(set), id);
}

}  // namespace orvik_webrtc
