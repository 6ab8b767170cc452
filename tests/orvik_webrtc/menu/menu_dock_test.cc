// The floating menu's dragging, docking, opening and page-size rules, with
// the session screen's values (button 60, margin 10) on a 1920 x 1080 page.

#include <gtest/gtest.h>

#include "orvik_webrtc/widgets/menu_dock.h"

using namespace orvik_webrtc;

namespace {

// Drags the collapsed button by its centre so that its centre ends at x.
void dropWithCentreAt(MenuDock& m, double centreX) {
  // Half of the 60 button is 30, so the pointer holds the exact centre and its x is the centre's
  // x. From the initial place this grabs at (50, 130). The y stays the same, so the top does not
  // move.
  double grabX = m.left() + 30, grabY = m.top() + 30;
  m.pointerDown(grabX, grabY);
  m.pointerMove(centreX, grabY);
  m.pointerUp();
}

TEST(MenuDock, StartsCollapsedAtItsInitialPlace) {
  MenuDock m;
  EXPECT_FALSE(m.expanded());
  EXPECT_EQ(m.top(), 100);
  EXPECT_EQ(m.left(), 20);
  // While collapsed the height is the button's own, whatever the row count.
  EXPECT_EQ(m.height(12), 60);
}

TEST(MenuDock, LetGoDocksToTheNearerSideEdge) {
  struct Case {
    double centre;
    // The page's middle, 960, already belongs to the right: 959 docks at the margin 10 and 960 at
    // 1920 - 60 - 10 = 1850. The last two centres would put the button outside the margins and
    // still dock normally.
    double docked;
  } cases[] = {{959, 10}, {960, 1850}, {1500, 1850}, {31, 10}, {5000, 1850}};
  for (const auto& c : cases) {
    MenuDock m;
    dropWithCentreAt(m, c.centre);
    EXPECT_EQ(m.left(), c.docked) << "centre " << c.centre;
    // Docking also updates the place that closing the panel returns to.
    EXPECT_EQ(m.leftBeforeExpand(), c.docked);
  }
}

TEST(MenuDock, DraggingStaysInsideThePageAndKeepsTheTop) {
  MenuDock m;
  m.pointerDown(50, 130);
  m.pointerMove(-500, -500);
  EXPECT_EQ(m.top(), 10);
  EXPECT_EQ(m.left(), 10);
  // Still the same drag: being held at one corner must not stop the button from following to the
  // opposite one.
  m.pointerMove(5000, 5000);
  EXPECT_EQ(m.top(), 1080 - 60 - 10);
  EXPECT_EQ(m.left(), 1920 - 60 - 10);
  m.pointerUp();
  EXPECT_EQ(m.top(), 1010) << "docking moves only sideways";
}

TEST(MenuDock, OpensTowardsTheMiddleAndClosingRedocks) {
  MenuDock right;
  dropWithCentreAt(right, 1700);
  ASSERT_EQ(right.left(), 1850);
  right.toggle();
  EXPECT_TRUE(right.expanded());
  // The right edge stays at 1910 and the 240 wide panel grows leftwards: 1910 - 240 = 1670. Docked
  // left, it keeps its left edge at 10 instead.
  EXPECT_EQ(right.left(), 1670);
  EXPECT_EQ(right.left() + right.width(), 1910);
  right.toggle();
  EXPECT_EQ(right.left(), 1850);

  MenuDock left;
  dropWithCentreAt(left, 100);
  left.toggle();
  EXPECT_EQ(left.left(), 10);

  // Choosing closes as the collapse button does, submenu forgotten.
  right.toggle();
  right.toggleSubmenu("special_keys");
  right.closeAfterChoice();
  EXPECT_FALSE(right.expanded());
  EXPECT_FALSE(right.expandedSubmenuId());
  EXPECT_EQ(right.left(), 1850);
}

TEST(MenuDock, AnOpenPanelDroppedStaysAndComesBackDockedWhenClosed) {
  MenuDock m;
  dropWithCentreAt(m, 100);  // docked at 10
  m.toggle();
  m.pointerDown(100, 130);
  m.pointerMove(5000, 130);
  EXPECT_EQ(m.left() + 240, 1910) << "right edge 10 from the page's edge";
  m.pointerUp();
  EXPECT_EQ(m.left(), 1670) << "not docked while open";
  m.toggle();
  // Closing uses the remembered place, not the nearest edge: the panel was dropped at the far
  // right, yet the button returns to the left.
  EXPECT_EQ(m.left(), 10) << "back where it was before opening";
}

TEST(MenuDock, PanelHeightAndScrolling) {
  // Content is 68 plus 44 a row: 12 rows give 596 and 17 give 816. The height is at least 160 and
  // at most what fits between the top at 100 and the bottom margin: 768 - 100 - 10 = 658. Only
  // content above that limit scrolls.
  struct Case {
    int rows;
    double pageHeight;
    double content, height;
    bool scrolls;
  } cases[] = {
      {12, 1080, 596, 596, false},  // twelve entries
      {17, 1080, 816, 816, false},  // a submenu of five open
      {17, 768, 816, 658, true},    // the same on a page 768 high
      {1, 1080, 112, 160, false},   // the minimum
  };
  for (const auto& c : cases) {
    MenuDock m;
    m.setPageSize(1920, c.pageHeight);
    m.toggle();
    EXPECT_EQ(m.contentHeight(c.rows), c.content) << c.rows;
    EXPECT_EQ(m.height(c.rows), c.height) << c.rows << " rows, page " << c.pageHeight;
    EXPECT_EQ(m.scrolls(c.rows), c.scrolls) << c.rows;
  }
}

TEST(MenuDock, SubmenusAreAnAccordion) {
  MenuDock m;
  m.toggle();
  m.toggleSubmenu("a");
  m.toggleSubmenu("b");
  // A single id is held, so opening b replaces a, and toggling b again clears it.
  EXPECT_EQ(m.expandedSubmenuId(), "b");
  m.toggleSubmenu("b");
  EXPECT_FALSE(m.expandedSubmenuId());
}

TEST(MenuDock, KeepsItsPlaceAcrossAWindowResize) {
  // A resize moves the button only as far as needed to fit. The right-docked 1850 becomes 954 on a
  // page 1024 wide but stays put on a wider one. A height of 90 pulls the top from 100 to 90 - 60
  // - 10 = 20.
  struct Case {
    const char* name;
    double dropCentre;  // where it was let go on 1920 x 1080
    double newWidth, newHeight;
    double left, top;
  } cases[] = {
      {"shrinks past the right-docked button", 1700, 1024, 768, 1024 - 70, 100},
      {"widens: right-docked keeps its left", 1700, 2560, 1440, 1850, 100},
      {"left-docked unchanged", 100, 1024, 768, 10, 100},
      {"shrinks below the top", 100, 800, 90, 10, 20},
  };
  for (const auto& c : cases) {
    MenuDock m;
    dropWithCentreAt(m, c.dropCentre);
    // The result tells whether the size changed, so the repeated call below must return false.
    EXPECT_TRUE(m.updatePageSize(c.newWidth, c.newHeight)) << c.name;
    EXPECT_EQ(m.left(), c.left) << c.name;
    EXPECT_EQ(m.top(), c.top) << c.name;
    EXPECT_FALSE(m.updatePageSize(c.newWidth, c.newHeight)) << "same size again: " << c.name;
  }
  // After widening, the next let-go docks again on the new page.
  MenuDock m;
  dropWithCentreAt(m, 1700);
  m.updatePageSize(2560, 1440);
  // A press at the button's centre without any move: letting go is enough to dock. 1880 is past
  // the new middle of 1280, so it goes right.
  m.pointerDown(1880, 130);
  m.pointerUp();
  EXPECT_EQ(m.left(), 2560 - 70);
}

TEST(MenuDock, APageTooSmallStillDrawsAndResponds) {
  MenuDock m;
  // The 240 wide panel cannot fit in 200. Its right-hand limit would be 200 - 240 - 10 = -50,
  // below the left margin, and the margin must win.
  m.updatePageSize(200, 150);
  m.toggle();
  EXPECT_GE(m.left(), 10);
  EXPECT_GT(m.height(12), 60) << "header and at least one row";
  m.toggle();
  EXPECT_GE(m.left(), 10);
  dropWithCentreAt(m, 150);
  EXPECT_GE(m.left(), 10);
}

}  // namespace
