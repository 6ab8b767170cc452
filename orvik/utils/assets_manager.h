#pragma once
// Which built-in picture stands for a desktop's operating system.

#include <string_view>

#include "orvik/utils/embedded_assets.h"

namespace orvik {

class AssetsManager {
 public:
  AssetsManager() = delete;

  // The Linux or the Windows picture for a desktop's ostype, compared without
  // regard to case. A Linux name wins over "win" anywhere in the text
  // ("ubuntu-on-winhost" is Linux); a text that names neither, the empty one
  // included, gets the Linux picture.
  static const ImageSource& getOsIcon(std::string_view ostype);
};

}  // namespace orvik
