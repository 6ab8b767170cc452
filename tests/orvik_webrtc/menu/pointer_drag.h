#pragma once

namespace menutest {
// Drags with button 1 between two points of the screen.
void dragOnScreen(int fromX, int fromY, int toX, int toY);
}  // namespace menutest
