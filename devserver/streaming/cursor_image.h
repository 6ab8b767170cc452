// The cursor shapes the streaming side sends: small RGBA PNGs drawn here, so
// that a test can decode what it received and compare.
#pragma once

#include <string>

namespace devserver::streaming {

struct CursorImage {
  std::string png;  // PNG file bytes
  int width = 0;
  int height = 0;
  int hotspotX = 0;
  int hotspotY = 0;
};

// "arrow" (32 x 32, hotspot at its tip, 0/0) or "cross" (24 x 24, hotspot in
// its middle, 12/12); an unknown name answers an empty image.
CursorImage cursorImage(const std::string& shape);

}  // namespace devserver::streaming
