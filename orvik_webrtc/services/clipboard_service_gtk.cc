// The desktop's clipboard for ClipboardService: the CLIPBOARD selection
// through GTK. A read asks the selection's owner for its text and completes
// when the owner answers (GTK gives up on an owner that does not).

#include <gtk/gtk.h>

#include <stdexcept>

#include "orvik_webrtc/services/clipboard_service.h"

namespace orvik_webrtc {
namespace {

class GtkClipboardBackend : public ClipboardBackend {
 public:
  toolkit::Future<std::optional<std::string>> readText() override {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return toolkit::Future<std::optional<std::string>>::ofError(
        std::make_exception_ptr(std::runtime_error("No clipboard on this display")));
    auto* promise = new toolkit::Promise<std::optional<std::string>>();
    auto future = promise->future();
    gtk_clipboard_request_text(
        clipboard,
        [](GtkClipboard*, const gchar* text, gpointer data) {
          std::unique_ptr<toolkit::Promise<std::optional<std::string>>> p(
              static_cast<toolkit::Promise<std::optional<std::string>>*>(data));
          p->setValue(text ? std::optional<std::string>(text) : std::nullopt);
        },
        promise);
    return future;
  }

  void writeText(const std::string& text) override {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) throw std::runtime_error("No clipboard on this display");
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Kept by the desktop's clipboard manager, where there is one, after the
    // session ends.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  }
};

}  // namespace

std::shared_ptr<ClipboardBackend> createGtkClipboardBackend() { return std::make_shared<GtkClipboardBackend>(); }

}  // namespace orvik_webrtc
