/*
 * Answers the client's calls on the input-method and cursor channels. Both channels lead to one
 * shared plug-in object, which checks the channel and method against a table and then passes the
 * call to the input-method switch or the window cursor. The same object is registered as the
 * service, so what it tells about supported methods is what its handlers go by.
 */
#include "orvik_webrtc/orvik_webrtc_plugin.h"

#include <toolkit/client_view.h>
#include <toolkit/plugin_registry.h>

#include <memory>
#include <set>
#include <utility>

#include "input_method_switch.h"
#include "orvik_webrtc/orvik_webrtc.h"
#include "window_cursor.h"

namespace orvik_webrtc_plugin {
namespace {

class Plugin : public OrvikWebrtcPlugin {
 public:
  // The window is looked up at each use, so the plug-in can be made before the view has one. The
  // lambda keeps a reference to the view, which must therefore outlive the plug-in.
  explicit Plugin(toolkit::ClientView& view)
      : _cursor([&view]() -> GtkWidget* {
          Gtk::Window* w = view.window();
          return w ? GTK_WIDGET(w->gobj()) : nullptr;
        }) {}

  bool carriesOut(const std::string& channel, const std::string& method) const override {
    static const std::set<std::pair<std::string, std::string>> known = {
        {kImeChannel, "disableIME"},
        {kSystemCursorChannel, "setCustomCursor"},
        {kSystemCursorChannel, "showCursor"},
        {kSystemCursorChannel, "hideCursor"},
        {kSystemCursorChannel, "resetCursor"},
    };
    return known.count({channel, method}) != 0;
  }

  void handle(const std::string& channel, const std::string& method, const nlohmann::json& args,
              toolkit::MethodChannel::Reply reply) {
    // The pair is checked, not the method alone: "disableIME" on the cursor channel is
    // notImplemented. After this the method name is enough to choose, and the last branch can only
    // be "resetCursor". A new table entry needs its own branch before that one.
    if (!carriesOut(channel, method)) {
      reply(toolkit::MethodResult::notImplemented());
      return;
    }
    if (method == "disableIME") reply(_ime.disableIME(args));
    else if (method == "setCustomCursor") reply(_cursor.setCustomCursor(args));
    else if (method == "showCursor") reply(_cursor.showCursor());
    else if (method == "hideCursor") reply(_cursor.hideCursor());
    else reply(_cursor.resetCursor());
  }

 private:
  InputMethodSwitch _ime;
  WindowCursor _cursor;
};

}  // namespace
}  // namespace orvik_webrtc_plugin

extern "C" void orvik_webrtc_plugin_register_with_registrar(toolkit::PluginRegistrar* registrar) {
  if (!registrar) return;
  using orvik_webrtc_plugin::Plugin;
  // The view outlives its registry's channels; the registrar itself does not.
  auto plugin = std::make_shared<Plugin>(registrar->view());
  // The handlers hold the plug-in, so a channel never calls into a freed one.
  for (const char* name : {orvik_webrtc_plugin::kImeChannel, orvik_webrtc_plugin::kSystemCursorChannel}) {
    std::string channel = name;
    registrar->channel(channel).setPluginHandler(
        [plugin, channel](const std::string& method, const nlohmann::json& args, toolkit::MethodChannel::Reply reply) {
          plugin->handle(channel, method, args, std::move(reply));
        });
  }
  registrar->registerService<orvik_webrtc_plugin::OrvikWebrtcPlugin>(plugin);
}
