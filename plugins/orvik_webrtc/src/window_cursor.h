#pragma once
// The native side of "orvik/system_cursor": the cursor of the client's
// top-level window. Child windows that set no cursor of their own show it.

#include <gtk/gtk.h>
#include <toolkit/method_channel.h>

#include <functional>

namespace orvik_webrtc_plugin {

class WindowCursor {
 public:
  // window() answers the client's top-level window, or null before there is one.
  explicit WindowCursor(std::function<GtkWidget*()> window) : _window(std::move(window)) {}
  ~WindowCursor();

  toolkit::MethodResult setCustomCursor(const nlohmann::json& args);
  toolkit::MethodResult showCursor();
  toolkit::MethodResult hideCursor();
  toolkit::MethodResult resetCursor();

 private:
  GdkWindow* gdkWindow() const;
  void apply(GdkCursor* cursor) const;

  std::function<GtkWidget*()> _window;
  GdkCursor* _custom = nullptr;
};

}  // namespace orvik_webrtc_plugin
