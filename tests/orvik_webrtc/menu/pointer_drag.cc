// A press, a move in steps and a release through XTest, kept apart from the
// tests so that Xlib's macros stay out of them.

#include "pointer_drag.h"

#include "xtest_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace menutest {

void dragOnScreen(int fromX, int fromY, int toX, int toY) {
  Display* d = testsupport::inputXDisplay();
  XTestFakeMotionEvent(d, -1, fromX, fromY, CurrentTime);
  XFlush(d);
  testsupport::settle(40);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XFlush(d);
  testsupport::settle(40);
  for (int i = 1; i <= 10; ++i) {
    XTestFakeMotionEvent(d, -1, fromX + (toX - fromX) * i / 10, fromY + (toY - fromY) * i / 10, CurrentTime);
    XFlush(d);
    testsupport::settle(20);
  }
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
  testsupport::settle(60);
}

}  // namespace menutest
