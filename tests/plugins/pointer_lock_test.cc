// The pointer-lock service on a real window: the X server's own cursor and
// input through the XTest extension, as a mouse would give it.

#include <gtest/gtest.h>
#include <pointer_lock/pointer_lock.h>
#include <pointer_lock/pointer_lock_plugin.h>

#include "plugin_host.h"
#include "x11_probe.h"

// Xlib's macros clash with gtkmm and gtest: last.
#include <X11/Xlib.h>

using namespace plugintest;
using pointer_lock::LockEnded;
using pointer_lock::Motion;
using pointer_lock::PointerLock;
using pointer_lock::PointerLockError;

namespace {

class PointerLockTest : public testing::Test {
 protected:
  void SetUp() override {
    host.add("PointerLockPlugin", pointer_lock_plugin_register_with_registrar);
    lock = host.registry().service<PointerLock>();
    ASSERT_TRUE(lock);
    motions = lock->motion().listen([this](const Motion& m) {
      sumX += m.dx;
      sumY += m.dy;
      ++count;
    });
  }

  // Moves the mouse and lets the raw events arrive.
  void moveBy(int dx, int dy) {
    x11MovePointerBy(display(), dx, dy);
    settle(30);
  }

  Host host;
  std::shared_ptr<PointerLock> lock;
  toolkit::Subscription motions;
  double sumX = 0, sumY = 0;
  int count = 0;
};

TEST_F(PointerLockTest, LockHidesThePointerAndDeliversMotion) {
  host.show(800, 600);
  x11MovePointerTo(display(), 400, 300);
  settle();
  ASSERT_FALSE(x11CursorInvisible(display()));

  lock->ensureInitialized();
  lock->lock();
  EXPECT_TRUE(lock->locked());
  settle();
  EXPECT_TRUE(x11CursorInvisible(display()));

  moveBy(10, -5);
  moveBy(3, 4);
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return sumX == 13 && sumY == -1; }, 2000))
      << "got " << sumX << "," << sumY << " in " << count << " events";

  lock->unlock();
  EXPECT_FALSE(lock->locked());
  settle();
  EXPECT_FALSE(x11CursorInvisible(display()));
  int before = count;
  moveBy(20, 20);
  settle(100);
  EXPECT_EQ(count, before) << "no motion after unlocking";
}

// The pointer would stop at the screen's edge; the mouse's motion does not.
TEST_F(PointerLockTest, MotionGoesOnPastTheEdgeOfTheScreen) {
  host.show(400, 300);
  lock->lock();
  for (int i = 0; i < 40; ++i) moveBy(100, 0);
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return sumX == 4000; }, 3000)) << "got " << sumX;
  EXPECT_EQ(sumY, 0);
  lock->unlock();
}

TEST_F(PointerLockTest, HidingTheWindowEndsTheLock) {
  host.show(800, 600);
  lock->lock();
  std::optional<LockEnded> ended;
  auto s = lock->ended().listen([&](const LockEnded& e) { ended = e; });
  host.window().hide();
  EXPECT_TRUE(toolkit::runLoopUntil([&] { return ended.has_value(); }, 2000));
  EXPECT_FALSE(lock->locked());
  settle();
  EXPECT_FALSE(x11CursorInvisible(display()));
  int before = count;
  moveBy(5, 5);
  settle(100);
  EXPECT_EQ(count, before);
}

TEST_F(PointerLockTest, UnlockIsNotAnnouncedAsAnEnd) {
  host.show(800, 600);
  lock->lock();
  lock->lock();  // again: nothing changes
  bool ended = false;
  auto s = lock->ended().listen([&](const LockEnded&) { ended = true; });
  lock->unlock();
  lock->unlock();
  settle();
  EXPECT_FALSE(ended);
}

TEST_F(PointerLockTest, WindowNotShownCannotLock) {
  EXPECT_THROW(lock->lock(), PointerLockError);
  EXPECT_FALSE(lock->locked());
}

TEST_F(PointerLockTest, PointerHeldByAnotherClientCannotLock) {
  host.show(800, 600);
  Display* other = XOpenDisplay(display().c_str());
  ASSERT_EQ(XGrabPointer(other, DefaultRootWindow(other), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None,
                         None, CurrentTime),
            GrabSuccess);
  XSync(other, False);
  EXPECT_THROW(lock->lock(), PointerLockError);
  EXPECT_FALSE(lock->locked());
  XCloseDisplay(other);
  settle();
  lock->lock();
  EXPECT_TRUE(lock->locked());
  lock->unlock();
}

}  // namespace
