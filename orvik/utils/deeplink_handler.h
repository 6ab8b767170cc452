#pragma once
// Deep links ("orvik://", "reruvozovid://") carry a ready connection with
// its credentials, so a link's text is never written to a log or the
// console: describe() gives its scheme and a short fingerprint instead.

#include <gtkmm/widget.h>
#include <toolkit/task.h>

#include <string>

namespace orvik {

enum class DeepLinkHandleResult { success, invalid, expired, error };
const char* deepLinkHandleResultName(DeepLinkHandleResult r);

class DeepLinkHandler {
 public:
  // True when the text, without surrounding white space, begins with one of
  // the two schemes.
  static bool isDeepLink(const std::string& text);
  // "orvik:// link #1a2b3c4d" (the first 8 hex digits of its SHA-256); a
  // text that is no link is described by its length only.
  static std::string describe(const std::string& text);
  // Connects the link's desktop, asking for credentials as needed.
  static toolkit::Task<DeepLinkHandleResult> handleDeepLink(Gtk::Widget& context, std::string link);
};

}  // namespace orvik
