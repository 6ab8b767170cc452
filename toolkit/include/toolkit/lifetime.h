#pragma once
// A Lifetime marks an owner (usually a screen) as still shown. Coroutines that
// are member functions of a class deriving from Lifetime are bound to it: when
// the owner is gone, their next resumption destroys the coroutine frame instead
// of running the rest of the body, so no continuation touches a dead `this`.

#include <memory>

namespace toolkit {

class LifetimeToken {
 public:
  LifetimeToken() = default;  // unbound: always alive
  bool bound() const noexcept { return _bound; }
  bool alive() const noexcept { return !_bound || !_flag.expired(); }
  explicit operator bool() const noexcept { return alive(); }

 private:
  friend class Lifetime;
  explicit LifetimeToken(std::weak_ptr<const int> flag) : _flag(std::move(flag)), _bound(true) {}
  std::weak_ptr<const int> _flag;
  bool _bound = false;
};

class Lifetime {
 public:
  Lifetime() : _flag(std::make_shared<const int>(0)) {}
  // A copy is a new owner: it starts alive and dies on its own.
  Lifetime(const Lifetime&) : Lifetime() {}
  Lifetime& operator=(const Lifetime&) { return *this; }
  ~Lifetime() = default;

  LifetimeToken token() const { return LifetimeToken(_flag); }
  // Ends the lifetime early (for owners that outlive their "shown" period).
  void endLifetime() { _flag.reset(); }
  bool alive() const noexcept { return static_cast<bool>(_flag); }

 private:
  std::shared_ptr<const int> _flag;
};

}  // namespace toolkit
