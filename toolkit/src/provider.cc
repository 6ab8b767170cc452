#include "toolkit/provider.h"

#include <exception>

#include "toolkit/debug_print.h"
#include "toolkit/inherited.h"

namespace toolkit {

void Provider::put(const std::string& key, Entry e) {
  if (_disposing || _disposed) {
    debugPrint("Provider: registration of " + e.typeName + " in a disposed scope ignored");
    return;
  }
  auto it = _entries.find(key);
  if (it != _entries.end() && it->second.instance) {
    debugPrint("Provider: " + e.typeName + " is in use already; the new registration is ignored");
    return;
  }
  _entries[key] = std::move(e);
}

std::shared_ptr<void> Provider::lookup(const std::string& key) {
  if (_disposed) return nullptr;
  auto it = _entries.find(key);
  if (it == _entries.end()) return nullptr;
  Entry& e = it->second;
  if (e.instance) return e.instance;
  // While disposing, objects still held are handed out (a disposer may use
  // what was made before it), but nothing new is made.
  if (_disposing || !e.factory) return nullptr;
  if (e.creating) throw std::logic_error("Provider: the factory of " + e.typeName + " needs itself");
  e.creating = true;
  std::shared_ptr<void> made;
  try {
    made = e.factory(*this);
  } catch (...) {
    _entries[key].creating = false;
    throw;
  }
  // The factory may have registered other types: look the entry up again.
  Entry& again = _entries[key];
  again.creating = false;
  if (!made) return nullptr;
  again.instance = made;
  _creationOrder.push_back(key);
  return made;
}

void Provider::dispose() {
  if (_disposing || _disposed) return;
  _disposing = true;
  for (auto it = _creationOrder.rbegin(); it != _creationOrder.rend(); ++it) {
    auto found = _entries.find(*it);
    if (found == _entries.end()) continue;
    Entry& e = found->second;
    if (e.dispose && e.instance) {
      try {
        e.dispose(e.instance.get());
      } catch (const std::exception& ex) {
        debugPrint("Provider: disposing " + e.typeName + " failed: " + ex.what());
      } catch (...) {
        debugPrint("Provider: disposing " + e.typeName + " failed");
      }
    }
    // Let go of it now, so that its destructor too runs in reverse order.
    e.instance.reset();
  }
  _creationOrder.clear();
  _entries.clear();
  _disposed = true;
  _disposing = false;
  if (_owner) g_object_remove_weak_pointer(G_OBJECT(_owner), reinterpret_cast<gpointer*>(&_owner));
  _owner = nullptr;
}

std::shared_ptr<Provider> Provider::attach(Gtk::Widget& owner) {
  auto scope = std::make_shared<Provider>();
  scope->_owner = owner.gobj();
  g_object_add_weak_pointer(G_OBJECT(owner.gobj()), reinterpret_cast<gpointer*>(&scope->_owner));
  // A weak reference fires at the end of the owner's dispose, once its
  // children (the scope's users) are gone.
  std::weak_ptr<Provider> weak = scope;
  auto* boxed = new std::weak_ptr<Provider>(weak);
  g_object_weak_ref(
      G_OBJECT(owner.gobj()),
      [](gpointer data, GObject*) {
        std::unique_ptr<std::weak_ptr<Provider>> w(static_cast<std::weak_ptr<Provider>*>(data));
        if (auto s = w->lock()) s->dispose();
      },
      boxed);
  provideInherited<Provider>(owner, scope);
  return scope;
}

std::shared_ptr<Provider> Provider::scopeOf(const Gtk::Widget& w) { return findInherited<Provider>(w); }

std::shared_ptr<Provider> Provider::outer() const {
  if (!_owner) return nullptr;
  GtkWidget* parent = gtk_widget_get_parent(_owner);
  if (!parent) return nullptr;
  return scopeOf(*Glib::wrap(parent));
}

}  // namespace toolkit
