#pragma once
// Objects provided by type to a subtree of widgets.
//
// A Provider is a scope of typed objects: each type has a factory that runs
// on the first lookup, and the objects made are disposed with the scope, the
// last made first (an object may use those made before it until it is
// disposed itself). A scope attached to a widget serves every widget below
// it; a lookup answers from the nearest scope that provides the type, so an
// inner scope shadows an outer one for the types it provides.
//
//   auto scope = Provider::attach(page);
//   scope->registerFactory<FileManagerService>([](Provider& p) {
//     return std::make_shared<FileManagerService>(p.get<ConnectionService>());
//   }, [](FileManagerService& s) { s.dispose(); });
//   ...
//   auto files = Provider::of<FileManagerService>(*this);  // from a descendant

#include <gtkmm/widget.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace toolkit {

struct ProviderNotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Provider {
 public:
  template <class T>
  using Factory = std::function<std::shared_ptr<T>(Provider&)>;
  template <class T>
  using Disposer = std::function<void(T&)>;

  Provider() = default;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  ~Provider() { dispose(); }

  // How to make T; dispose (when given) runs on it when the scope ends,
  // before the scope lets go of it. Registering T again replaces a factory
  // whose object has not been made yet.
  template <class T>
  void registerFactory(Factory<T> factory, Disposer<T> dispose = {}) {
    Entry e;
    e.typeName = typeid(T).name();
    e.factory = [f = std::move(factory)](Provider& p) { return std::static_pointer_cast<void>(f(p)); };
    if (dispose) e.dispose = [d = std::move(dispose)](void* obj) { d(*static_cast<T*>(obj)); };
    put(key<T>(), std::move(e));
  }

  // A ready object: handed out by the scope, never disposed by it.
  template <class T>
  void provideValue(std::shared_ptr<T> value) {
    Entry e;
    e.typeName = typeid(T).name();
    e.instance = std::static_pointer_cast<void>(std::move(value));
    e.owned = false;
    put(key<T>(), std::move(e));
  }

  template <class T>
  bool provides() const {
    return _entries.count(key<T>()) != 0;
  }
  // Made already (always true for a provided value).
  template <class T>
  bool created() const {
    auto it = _entries.find(key<T>());
    return it != _entries.end() && it->second.instance;
  }

  // The object for T, made now if it was not yet; nullptr when this scope
  // does not provide T or has been disposed. A factory's exception passes
  // through, and the next lookup tries again.
  template <class T>
  std::shared_ptr<T> find() {
    return std::static_pointer_cast<T>(lookup(key<T>()));
  }
  // As find(), but throws ProviderNotFound instead of answering nullptr.
  template <class T>
  std::shared_ptr<T> get() {
    if (auto v = find<T>()) return v;
    throw ProviderNotFound(std::string("no object of type ") + typeid(T).name() + " in this scope");
  }

  // Disposes the objects made, the last made first. Afterwards nothing is
  // handed out or made any more. Runs by itself when the scope ends.
  void dispose();
  bool disposed() const { return _disposed; }

  // A new scope owned by owner: it is disposed when owner is destroyed,
  // after owner's children.
  static std::shared_ptr<Provider> attach(Gtk::Widget& owner);
  // The nearest scope at or above w, or nullptr.
  static std::shared_ptr<Provider> scopeOf(const Gtk::Widget& w);

  // From the nearest scope at or above w that provides T.
  template <class T>
  static std::shared_ptr<T> maybeOf(const Gtk::Widget& w) {
    for (auto scope = scopeOf(w); scope; scope = scope->outer()) {
      if (scope->provides<T>()) return scope->find<T>();
    }
    return nullptr;
  }
  template <class T>
  static std::shared_ptr<T> of(const Gtk::Widget& w) {
    if (auto v = maybeOf<T>(w)) return v;
    throw ProviderNotFound(std::string("no scope above this widget provides ") + typeid(T).name());
  }

 private:
  struct Entry {
    std::string typeName;
    std::function<std::shared_ptr<void>(Provider&)> factory;
    std::function<void(void*)> dispose;
    std::shared_ptr<void> instance;
    bool owned = true;
    bool creating = false;
  };

  // Keyed by the mangled name, not type_info identity, so that objects
  // cross shared-object boundaries.
  template <class T>
  static std::string key() {
    return typeid(T).name();
  }
  void put(const std::string& key, Entry e);
  std::shared_ptr<void> lookup(const std::string& key);
  // The scope attached above this one's owner.
  std::shared_ptr<Provider> outer() const;

  std::map<std::string, Entry> _entries;
  std::vector<std::string> _creationOrder;
  bool _disposing = false;
  bool _disposed = false;
  GtkWidget* _owner = nullptr;  // weak pointer
};

}  // namespace toolkit
