#pragma once
// The embedding: an engine project names the client library and carries the
// entry-point arguments; the client view is the widget the client lives in and
// the plug-in registry. Shortly after the view is created (once the runner
// has registered the plug-ins) it loads the client library and calls its
// entry point, `toolkit_client_main`.

#include <gtkmm/overlay.h>
#include <gtkmm/window.h>

#include <memory>
#include <string>
#include <vector>

#include "toolkit/plugin_registry.h"

namespace toolkit {

class ClientView;

// Signature of the client library's entry point.
extern "C" {
typedef void (*ClientEntryPoint)(ClientView* view);
}
inline constexpr const char* kClientEntrySymbol = "toolkit_client_main";
inline constexpr const char* kClientLibraryName = "libclient_app.so";

class EngineProject {
 public:
  // The client library defaults to lib/libclient_app.so beside the executable.
  static std::shared_ptr<EngineProject> create();

  void setEntrypointArguments(std::vector<std::string> args) { _args = std::move(args); }
  const std::vector<std::string>& entrypointArguments() const { return _args; }

  const std::string& applicationLibraryPath() const { return _libraryPath; }
  void setApplicationLibraryPath(std::string path) { _libraryPath = std::move(path); }

 private:
  std::vector<std::string> _args;
  std::string _libraryPath;
};

class ClientView : public Gtk::Overlay, public PluginRegistry {
 public:
  explicit ClientView(std::shared_ptr<EngineProject> project);
  ~ClientView() override;

  std::shared_ptr<PluginRegistrar> registrarForPlugin(const std::string& pluginName) override;
  ServiceRegistry& registry() { return _registry; }

  const std::vector<std::string>& entrypointArguments() const { return _project->entrypointArguments(); }

  // The client's root view fills the view; dialogs and toasts are layered
  // above it by the toolkit's overlay layers. The root is a managed widget;
  // setting another destroys the previous one.
  void setRoot(Gtk::Widget& root);
  Gtk::Widget* root() const { return _root; }

  Gtk::Window* window() const;

  // The client view that contains w, or nullptr.
  static ClientView* of(const Gtk::Widget& w);

  // Loads the client library and runs its entry point now (normally done
  // from an idle callback after construction). Returns false on failure.
  bool startClient();
  bool clientStarted() const { return _started; }

 protected:
  // The view takes the keyboard focus only while nothing inside it can; Tab
  // and Shift+Tab move through the client's controls.
  bool on_focus(Gtk::DirectionType direction) override;

 private:
  std::shared_ptr<EngineProject> _project;
  ServiceRegistry _registry;
  Gtk::Widget* _root = nullptr;
  void* _library = nullptr;
  bool _started = false;
  sigc::connection _startIdle;
};

}  // namespace toolkit
