/*
 * Counts bracket depth over the raw text before handing it to the parser.
 */
#include "orvik_webrtc/services/streaming_json.h"

#include <stdexcept>
#include <string>

namespace orvik_webrtc {

nlohmann::ordered_json parseServerJson(std::string_view text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    // Brackets inside strings do not nest, so a quoted "[[" adds nothing; a quote after a
    // backslash does not end the string.
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth)
        throw std::invalid_argument("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return nlohmann::ordered_json::parse(text);
}

}  // namespace orvik_webrtc
