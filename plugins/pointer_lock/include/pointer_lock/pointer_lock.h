#pragma once
// The pointer-lock service: look it up in the client view's registry with
// registry.service<pointer_lock::PointerLock>().
//
// While locked, the pointer is hidden and held in the view's window, and
// the mouse's own motion reaches motion() as relative deltas: raw device
// motion before pointer acceleration, which keeps coming when the pointer
// would be at the edge of the screen. X11 only (XInput 2 raw events); on
// other displays ensureInitialized() and lock() throw. Everything here
// belongs to the main loop.

#include <toolkit/broadcast.h>

#include <stdexcept>
#include <string>

namespace pointer_lock {

struct PointerLockError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// In device units, which X maps one to one onto pixels before acceleration.
struct Motion {
  double dx = 0;
  double dy = 0;
};

struct LockEnded {
  std::string reason;
};

class PointerLock {
 public:
  virtual ~PointerLock() = default;

  // Throws PointerLockError when this display cannot give raw motion.
  virtual void ensureInitialized() = 0;
  // Locks the pointer to the view's window, which must be shown. Locking
  // again while locked does nothing. Throws PointerLockError when the
  // window is not shown or another client holds the pointer.
  virtual void lock() = 0;
  // Gives the pointer back, visible, at the centre of the window.
  virtual void unlock() = 0;
  virtual bool locked() const = 0;

  virtual toolkit::Broadcast<Motion>& motion() = 0;
  // The lock ended without unlock(): the window went away or was hidden, or
  // another grab took the pointer. unlock() itself announces nothing.
  virtual toolkit::Broadcast<LockEnded>& ended() = 0;
};

}  // namespace pointer_lock
