/*
 * Turns state changes into synchronous callbacks without a payload: setValue stores first, then
 * notifies through the Broadcast, so listeners read the new state from the object.
 */
#pragma once
// Observable objects: listeners are plain callbacks held by RAII subscriptions.

#include <functional>
#include <utility>

#include "toolkit/broadcast.h"

namespace toolkit {

class ChangeNotifier {
 public:
  ChangeNotifier() = default;
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;
  virtual ~ChangeNotifier() = default;

  // Destroying the returned Subscription cancels the listener; an empty function throws
  // std::bad_function_call on notification.
  [[nodiscard]] Subscription addListener(std::function<void()> listener) {
    return _changes.listen([l = std::move(listener)](const Unit&) { l(); });
  }
  bool hasListeners() const { return _changes.hasListeners(); }

  void notifyListeners() { _changes.emit(Unit{}); }

 private:
  struct Unit {};
  Broadcast<Unit> _changes;
};

template <class T>
class ValueNotifier : public ChangeNotifier {
 public:
  explicit ValueNotifier(T initial = T{}) : _value(std::move(initial)) {}
  const T& value() const { return _value; }
  // Notifies only when the value changes.
  void setValue(T v) {
    // Setting 5 over 5 stays silent, which also ends the recursion when a listener sets the same
    // value again.
    if (v == _value) return;
    _value = std::move(v);
    notifyListeners();
  }

 private:
  T _value;
};

}  // namespace toolkit
