#include "toolkit/client_view.h"

#include <dlfcn.h>
#include <gtkmm/label.h>
#include <glibmm/main.h>
#include <gtkmm/main.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <utility>

#include "retire.h"
#include "toolkit/focus.h"

namespace toolkit {
namespace {

std::string executableDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

const char* kViewKey = "toolkit-client-view";

}  // namespace

std::shared_ptr<EngineProject> EngineProject::create() {
  // The runner drives GTK through its C API; gtkmm's wrappers need their
  // type tables before the first view is built.
  Gtk::Main::init_gtkmm_internals();
  auto p = std::make_shared<EngineProject>();
  p->_libraryPath = executableDir() + "/lib/" + kClientLibraryName;
  return p;
}

MethodChannel& ServiceRegistry::channel(const std::string& name) {
  auto& slot = _channels[name];
  if (!slot) slot = std::make_unique<MethodChannel>(name);
  return *slot;
}

MethodChannel* ServiceRegistry::findChannel(const std::string& name) const {
  auto it = _channels.find(name);
  return it == _channels.end() ? nullptr : it->second.get();
}

void ServiceRegistry::clear() {
  _services.clear();
  _channels.clear();
}

Gtk::Window* PluginRegistrar::window() const { return _view.window(); }
ServiceRegistry& PluginRegistrar::registry() const { return _view.registry(); }

ClientView::ClientView(std::shared_ptr<EngineProject> project) : _project(std::move(project)) {
  g_object_set_data(G_OBJECT(gobj()), kViewKey, this);
  // The runner gives the view the focus before the client has built
  // anything: it keeps the keys in the window until a screen takes over.
  set_can_focus(true);
  setFocusPlaceKeeper(*this);
  // The runner registers the plug-ins right after creating the view; the
  // client must find them, so it starts on the next loop iteration.
  _startIdle = Glib::signal_idle().connect(
      [this] {
        startClient();
        return false;
      },
      Glib::PRIORITY_HIGH);
}

ClientView::~ClientView() {
  _startIdle.disconnect();
  // Widgets of the client die before the library that holds their code.
  // By now GTK may have destroyed the widget and its children already;
  // otherwise the root is still ours, and after remove() gtkmm hands a
  // managed root back instead of freeing it.
  if (gobj() && _root && get_child() == _root) {
    Gtk::Widget* root = std::exchange(_root, nullptr);
    if (auto* owner = dynamic_cast<Lifetime*>(root)) owner->endLifetime();
    bool managed = root->is_managed_();
    remove();
    if (managed) delete root;
  }
  _root = nullptr;
  _registry.clear();
  // The client library stays mapped: objects it created (type registrations,
  // static services) may outlive the view until the process ends.
}

void ClientView::setRoot(Gtk::Widget& root) {
  if (_root == &root) return;
  // Like a page leaving its navigator: off screen and out of its lifetime
  // now, freed on the next loop iteration (this may run from one of its
  // own handlers).
  if (Gtk::Widget* old = std::exchange(_root, nullptr)) detail::retireWidget(*old);
  _root = &root;
  add(root);
  root.show();
}

bool ClientView::on_focus(Gtk::DirectionType direction) {
  // A focusable container keeps the focus for itself and never hands it to
  // its children: for the move, the view is an ordinary container.
  set_can_focus(false);
  bool moved = Gtk::Overlay::on_focus(direction);
  set_can_focus(true);
  if (moved) return true;
  if (has_focus()) return false;
  // Nothing inside takes the focus (no screen yet): the view holds it.
  if (!has_focus() && !get_focus_child()) {
    grab_focus();
    return true;
  }
  return false;
}

Gtk::Window* ClientView::window() const {
  auto* top = const_cast<ClientView*>(this)->get_toplevel();
  return top && top->get_is_toplevel() ? dynamic_cast<Gtk::Window*>(top) : nullptr;
}

ClientView* ClientView::of(const Gtk::Widget& w) {
  for (GtkWidget* cur = const_cast<GtkWidget*>(w.gobj()); cur; cur = gtk_widget_get_parent(cur)) {
    if (auto* v = static_cast<ClientView*>(g_object_get_data(G_OBJECT(cur), kViewKey))) return v;
  }
  return nullptr;
}

std::shared_ptr<PluginRegistrar> ClientView::registrarForPlugin(const std::string& pluginName) {
  return std::make_shared<PluginRegistrar>(pluginName, *this);
}

bool ClientView::startClient() {
  if (_started) return true;
  _started = true;
  const std::string& path = _project->applicationLibraryPath();
  _library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  const char* failure = nullptr;
  ClientEntryPoint entry = nullptr;
  if (!_library) {
    failure = dlerror();
  } else {
    entry = reinterpret_cast<ClientEntryPoint>(dlsym(_library, kClientEntrySymbol));
    if (!entry) failure = dlerror();
  }
  if (!entry) {
    std::fprintf(stderr, "toolkit: cannot start the client from %s: %s\n", path.c_str(),
                 failure ? failure : "unknown error");
    auto* label = Gtk::make_managed<Gtk::Label>("The client library could not be loaded.");
    setRoot(*label);
    return false;
  }
  entry(this);
  return true;
}

}  // namespace toolkit
