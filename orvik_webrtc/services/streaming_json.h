#pragma once
// Reading JSON that a server sent. The parser recurses once per level of
// nesting, so a text of brackets inside one frame would run the main
// thread's stack out; such a text is refused before it is parsed. The
// protocol's own messages nest a few levels at most.

#include <string_view>

#include <nlohmann/json.hpp>

namespace orvik_webrtc {

inline constexpr int kMaxJsonDepth = 256;

// Throws std::invalid_argument when arrays and objects nest deeper than
// kMaxJsonDepth, and nlohmann's parse_error when the text is not JSON.
nlohmann::ordered_json parseServerJson(std::string_view text);

}  // namespace orvik_webrtc
