#include "orvik_webrtc/orvik_webrtc_plugin.h"

#include <toolkit/plugin_registry.h>

#include "orvik_webrtc/orvik_webrtc.h"

namespace orvik_webrtc_plugin {
namespace {

class Plugin : public OrvikWebrtcPlugin {
 public:
  // Nothing is carried out yet; each method gets its handler here.
  bool carriesOut(const std::string&, const std::string&) const override { return false; }

  void handle(const std::string& channel, const std::string& method, const nlohmann::json&,
              toolkit::MethodChannel::Reply reply) const {
    if (!carriesOut(channel, method)) {
      reply(toolkit::MethodResult::notImplemented());
      return;
    }
  }
};

}  // namespace
}  // namespace orvik_webrtc_plugin

extern "C" void orvik_webrtc_plugin_register_with_registrar(toolkit::PluginRegistrar* registrar) {
  if (!registrar) return;
  using orvik_webrtc_plugin::Plugin;
  auto plugin = std::make_shared<Plugin>();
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
