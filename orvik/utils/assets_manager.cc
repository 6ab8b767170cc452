#include "orvik/utils/assets_manager.h"

#include <algorithm>
#include <string>

namespace orvik {

const ImageSource& AssetsManager::getOsIcon(std::string_view ostype) {
  // ASCII lower-casing is enough: every word looked for is ASCII, and bytes of
  // other characters pass through unchanged, whatever their encoding.
  std::string text(ostype);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  const auto contains = [&text](std::string_view word) { return text.find(word) != std::string::npos; };
  if (contains("linux") || contains("ubuntu") || contains("debian")) return EmbeddedAssets::linuxImage();
  if (contains("win")) return EmbeddedAssets::windowsImage();
  return EmbeddedAssets::linuxImage();
}

}  // namespace orvik
