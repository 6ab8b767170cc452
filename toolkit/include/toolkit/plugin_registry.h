#pragma once
// The plug-in registry of a client view. Each native plug-in gets a
// registrar, through which it publishes typed services and method channels;
// the client looks them up by type or by channel name.

#include <map>
#include <memory>
#include <string>
#include <typeinfo>

#include "toolkit/method_channel.h"

namespace Gtk {
class Window;
}

namespace toolkit {

class ClientView;

class ServiceRegistry {
 public:
  template <class T>
  void registerService(std::shared_ptr<T> service) {
    _services[key<T>()] = std::static_pointer_cast<void>(std::move(service));
  }
  // The service registered for T, or nullptr when no plug-in provides it.
  template <class T>
  std::shared_ptr<T> service() const {
    auto it = _services.find(key<T>());
    return it == _services.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Returns the channel of that name, creating it on first use.
  MethodChannel& channel(const std::string& name);
  MethodChannel* findChannel(const std::string& name) const;

  void clear();

 private:
  // Keyed by the mangled type name, not type_info identity: the client
  // library and the plug-ins are separate shared objects.
  template <class T>
  static std::string key() {
    return typeid(T).name();
  }
  std::map<std::string, std::shared_ptr<void>> _services;
  std::map<std::string, std::unique_ptr<MethodChannel>> _channels;
};

class PluginRegistrar {
 public:
  PluginRegistrar(std::string pluginName, ClientView& view) : _name(std::move(pluginName)), _view(view) {}
  const std::string& pluginName() const { return _name; }
  ClientView& view() const { return _view; }
  // The top-level window the view lives in (null before it is added to one).
  Gtk::Window* window() const;
  ServiceRegistry& registry() const;

  template <class T>
  void registerService(std::shared_ptr<T> service) {
    registry().registerService<T>(std::move(service));
  }
  MethodChannel& channel(const std::string& name) { return registry().channel(name); }

 private:
  std::string _name;
  ClientView& _view;
};

class PluginRegistry {
 public:
  virtual ~PluginRegistry() = default;
  virtual std::shared_ptr<PluginRegistrar> registrarForPlugin(const std::string& pluginName) = 0;
};

}  // namespace toolkit
