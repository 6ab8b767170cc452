#pragma once
// Broadcast<T>: a stream with many listeners that neither buffers nor
// replays. An event reaches exactly the listeners attached when it is emitted,
// synchronously and in the order they were attached. A listener may cancel
// itself or others, or attach new ones, from inside a delivery.

#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace toolkit {

namespace detail {
struct SlotBase {
  bool active = true;
  virtual ~SlotBase() = default;
};
}  // namespace detail

// RAII handle of one listener: cancelled when destroyed.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::weak_ptr<detail::SlotBase> slot) : _slot(std::move(slot)) {}
  Subscription(Subscription&& o) noexcept : _slot(std::move(o._slot)) { o._slot.reset(); }
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      cancel();
      _slot = std::move(o._slot);
      o._slot.reset();
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { cancel(); }

  void cancel() {
    if (auto s = _slot.lock()) s->active = false;
    _slot.reset();
  }
  bool active() const {
    auto s = _slot.lock();
    return s && s->active;
  }

 private:
  std::weak_ptr<detail::SlotBase> _slot;
};

template <class T>
class Broadcast {
 public:
  using OnData = std::function<void(const T&)>;
  using OnError = std::function<void(std::exception_ptr)>;

  Broadcast() = default;
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  [[nodiscard]] Subscription listen(OnData onData, OnError onError = {}) {
    auto slot = std::make_shared<Slot>();
    slot->onData = std::move(onData);
    slot->onError = std::move(onError);
    prune();
    _slots.push_back(slot);
    return Subscription(slot);
  }

  void emit(const T& value) {
    auto slots = _slots;  // listeners attached during delivery miss this event
    for (auto& s : slots)
      if (s->active && s->onData) s->onData(value);
  }

  void emitError(std::exception_ptr error) {
    auto slots = _slots;
    for (auto& s : slots)
      if (s->active && s->onError) s->onError(error);
  }

  bool hasListeners() const {
    for (auto& s : _slots)
      if (s->active) return true;
    return false;
  }

 private:
  struct Slot : detail::SlotBase {
    OnData onData;
    OnError onError;
  };
  void prune() {
    std::erase_if(_slots, [](const std::shared_ptr<Slot>& s) { return !s->active; });
  }
  std::vector<std::shared_ptr<Slot>> _slots;
};

}  // namespace toolkit
