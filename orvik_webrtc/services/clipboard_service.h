#pragma once
// Clipboard synchronisation of a streaming session, the local half: the
// clipboard set records and their JSON form ("multi_clipboard_set" carries
// it both ways), and ClipboardService, which polls the local clipboard every
// 333 ms, reports each change of its text through onClipboardChanged, and
// writes the server's sets into the local clipboard. It knows nothing of the
// network; the clipboard itself is behind ClipboardBackend (GTK in the client,
// a fake in tests).
//
// Two things keep a set from bouncing between the sides: an owner marker item
// ("orvik.owner": "client" or "server") inside each set, and a 1000 ms window
// after a server set during which local changes are not reported.
//
// Diagnostics go to the debug console and carry sizes and formats only, never
// the clipboard's content.

#include <toolkit/change_notifier.h>
#include <toolkit/future.h>
#include <toolkit/lifetime.h>
#include <toolkit/task.h>
#include <toolkit/timer.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvik_webrtc {

using Json = nlohmann::ordered_json;

enum class ClipboardFormat { text, rtf, html, imageRgba, imagePng, imageSvg, special, files };

// The wire code; the format of a code (an unknown code gives text).
int code(ClipboardFormat format);
ClipboardFormat clipboardFormatOf(int64_t code);
// "text", "rtf", "html", "imageRgba", ...
std::string name(ClipboardFormat format);

struct ClipboardItem {
  static constexpr const char* kOwnerName = "orvik.owner";

  ClipboardFormat format = ClipboardFormat::text;
  std::vector<uint8_t> content;
  std::optional<int64_t> width, height;
  bool compress = false;
  std::optional<std::string> specialName;

  static ClipboardItem text(const std::string& utf8);
  static ClipboardItem html(const std::string& utf8);
  static ClipboardItem ownerMarker(const std::string& owner = "client");

  bool isOwnerMarker() const;
  std::string contentText() const { return std::string(content.begin(), content.end()); }

  Json toJson() const;
  // Throws std::invalid_argument for a member of the wrong type.
  static ClipboardItem fromJson(const Json& json);

  bool operator==(const ClipboardItem&) const = default;
};

struct MultiClipboards {
  std::vector<ClipboardItem> clipboards;

  Json toJson() const;
  // Throws std::invalid_argument for a member of the wrong type.
  static MultiClipboards fromJson(const Json& json);

  void addOwnerMarker();
  void removeOwnerMarker();
  bool isOwnedBy(const std::string& owner) const;
  const ClipboardItem* getItemByFormat(ClipboardFormat format) const;
  std::vector<ClipboardFormat> getFormats() const;
  // The content bytes of all items.
  size_t contentBytes() const;

  bool operator==(const MultiClipboards&) const = default;
};

// The system clipboard as this service uses it: plain text in and out.
class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  // The clipboard's text ("text/plain"), none when it holds no text. May
  // fail; the failure's text is what the service reports.
  virtual toolkit::Future<std::optional<std::string>> readText() = 0;
  // Throws when the text cannot be written.
  virtual void writeText(const std::string& text) = 0;
};

// The desktop's clipboard through GTK (the CLIPBOARD selection). GTK must be
// initialised on the main thread.
std::shared_ptr<ClipboardBackend> createGtkClipboardBackend();

class ClipboardService : public toolkit::ChangeNotifier, public toolkit::Lifetime {
 public:
  static constexpr unsigned kPollIntervalMs = 333;
  static constexpr int64_t kEchoWindowMs = 1000;

  // Without a backend: the GTK clipboard.
  explicit ClipboardService(std::shared_ptr<ClipboardBackend> backend = nullptr);
  ~ClipboardService() override;

  void startMonitoring();
  void stopMonitoring();
  bool isMonitoring() const { return _isMonitoring; }
  toolkit::Task<std::optional<MultiClipboards>> readClipboard();
  // Never fails: failures are printed and the rest of the steps skipped.
  toolkit::Task<void> setFromRemote(MultiClipboards set, std::string messageId);
  void dispose();

  std::function<void(const MultiClipboards&)> onClipboardChanged;

  // The two sides of the signalling message, for the session screen.
  // {"type":"multi_clipboard_set","clipboards":{...},"message_id":...,"timestamp":...}
  static Json clipboardSetMessage(const MultiClipboards& set);
  // A server's "multi_clipboard_set": ignored without "clipboards", parsed and
  // applied otherwise. Throws std::invalid_argument when the set cannot be
  // parsed (nothing is applied then).
  toolkit::Task<void> applyServerMessage(Json message);

  // The poll step, public for tests that drive it without the timer.
  toolkit::Task<void> checkClipboardChange();
  int changeCount() const { return _changeCount; }

  // The HTML rule on a trimmed text.
  static bool looksLikeHtml(const std::string& trimmed);

 private:
  bool _shouldSkipSending();

  std::shared_ptr<ClipboardBackend> _backend;
  bool _isMonitoring = false;
  toolkit::PeriodicTimer _pollTimer;
  std::optional<std::string> _lastText;
  int _changeCount = 0;
  std::optional<int64_t> _lastRemoteSetTime;  // monotonic microseconds
  bool _disposed = false;
};

}  // namespace orvik_webrtc
