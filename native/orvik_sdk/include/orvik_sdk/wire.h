// The byte encoding that crosses the SDK boundary, shared by the library and
// the client so that both read and write it with the same code.
//
// Arguments are written one after the other with no header, tag or padding.
// A result block is one action byte and its payload. Integers are
// little-endian whatever the host; texts carry their UTF-8 byte count as a
// signed 32-bit integer and are checked as strict UTF-8 when read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvik::sdk::wire {

// Wire types; the function table spells signatures with these.
struct Text {};
struct OptText {};
struct Bool {};
struct I32 {};
struct Nothing {};

template <class Tag>
struct Traits;
template <>
struct Traits<Text> {
  using Value = std::string;
  static constexpr std::string_view name = "text";
};
template <>
struct Traits<OptText> {
  using Value = std::optional<std::string>;
  static constexpr std::string_view name = "optional text";
};
template <>
struct Traits<Bool> {
  using Value = bool;
  static constexpr std::string_view name = "bool";
};
template <>
struct Traits<I32> {
  using Value = int32_t;
  static constexpr std::string_view name = "32-bit integer";
};
template <>
struct Traits<Nothing> {
  using Value = void;
  static constexpr std::string_view name = "nothing";
};

template <class Tag>
using ValueOf = typename Traits<Tag>::Value;

enum class Action : uint8_t { Success = 0, Error = 1, EndOfStream = 2, NativeFailure = 3 };

// A block or an argument buffer that does not hold what its function's
// signature says: truncated, a negative length, malformed UTF-8, bytes left over.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- UTF-8 --------------------------------------------------------------------

// Length of the well-formed sequence at s[i], or 0 when it is malformed
// (overlong forms, surrogates and code points above U+10FFFF included).
inline size_t utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// Offset of the first malformed byte, or npos when the text is valid.
inline size_t findInvalidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8SequenceLength(s, i);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

// The text with each malformed byte replaced by U+FFFD, for messages that must
// cross the boundary as text whatever they quote.
inline std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// ---- writing ------------------------------------------------------------------

template <class S>
concept ByteSink = requires(S& s, const uint8_t* p, size_t n) { s.append(p, n); };

struct VectorSink {
  std::vector<uint8_t>& out;
  void append(const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); }
};

inline constexpr size_t kMaxLength = 0x7FFFFFFF;

template <ByteSink S>
void putI32(S& sink, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  const uint8_t b[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8),
                        static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 24)};
  sink.append(b, 4);
}

template <ByteSink S>
void putBool(S& sink, bool v) {
  const uint8_t b = v ? 1 : 0;
  sink.append(&b, 1);
}

template <ByteSink S>
void putText(S& sink, std::string_view text) {
  if (text.size() > kMaxLength) {
    throw std::length_error("text of " + std::to_string(text.size()) +
                            " bytes does not fit the wire's 32-bit length");
  }
  putI32(sink, static_cast<int32_t>(text.size()));
  sink.append(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

template <class Tag, ByteSink S>
void put(S& sink, const ValueOf<Tag>& v) {
  if constexpr (std::is_same_v<Tag, Text>) {
    putText(sink, v);
  } else if constexpr (std::is_same_v<Tag, OptText>) {
    putBool(sink, v.has_value());
    if (v) putText(sink, *v);
  } else if constexpr (std::is_same_v<Tag, Bool>) {
    putBool(sink, v);
  } else if constexpr (std::is_same_v<Tag, I32>) {
    putI32(sink, v);
  } else {
    static_assert(sizeof(Tag) == 0, "not an argument wire type");
  }
}

template <class Tag>
size_t encodedSize(const ValueOf<Tag>& v) {
  if constexpr (std::is_same_v<Tag, Text>) {
    return 4 + v.size();
  } else if constexpr (std::is_same_v<Tag, OptText>) {
    return v ? 5 + v->size() : 1;
  } else if constexpr (std::is_same_v<Tag, Bool>) {
    return 1;
  } else {
    static_assert(std::is_same_v<Tag, I32>, "not an argument wire type");
    return 4;
  }
}

// ---- reading ------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : _bytes(bytes) {}

  size_t offset() const { return _pos; }
  size_t remaining() const { return _bytes.size() - _pos; }
  bool atEnd() const { return _pos == _bytes.size(); }

  uint8_t byte() {
    need(1, "a byte");
    return _bytes[_pos++];
  }

  int32_t i32() {
    need(4, "a 32-bit integer");
    const uint8_t* p = _bytes.data() + _pos;
    _pos += 4;
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 |
                                static_cast<uint32_t>(p[3]) << 24);
  }

  bool boolean() { return byte() != 0; }

  std::string text() {
    const size_t at = _pos;
    const int32_t length = i32();
    if (length < 0) {
      throw DecodeError("negative text length " + std::to_string(length) + " at offset " +
                        std::to_string(at));
    }
    need(static_cast<size_t>(length), "a text of " + std::to_string(length) + " bytes");
    std::string s(reinterpret_cast<const char*>(_bytes.data() + _pos), static_cast<size_t>(length));
    _pos += static_cast<size_t>(length);
    const size_t bad = findInvalidUtf8(s);
    if (bad != std::string_view::npos) {
      throw DecodeError("malformed UTF-8 at byte " + std::to_string(bad) + " of the text at offset " +
                        std::to_string(at));
    }
    return s;
  }

  std::optional<std::string> optText() {
    if (!boolean()) return std::nullopt;
    return text();
  }

  template <class Tag>
  ValueOf<Tag> get() {
    if constexpr (std::is_same_v<Tag, Text>) {
      return text();
    } else if constexpr (std::is_same_v<Tag, OptText>) {
      return optText();
    } else if constexpr (std::is_same_v<Tag, Bool>) {
      return boolean();
    } else if constexpr (std::is_same_v<Tag, I32>) {
      return i32();
    } else {
      static_assert(std::is_same_v<Tag, Nothing>, "unknown wire type");
    }
  }

  void expectEnd() const {
    if (!atEnd()) {
      throw DecodeError(std::to_string(remaining()) + " unexpected byte(s) after offset " +
                        std::to_string(_pos));
    }
  }

 private:
  void need(size_t n, const std::string& what) const {
    if (remaining() < n) {
      throw DecodeError("truncated: " + what + " at offset " + std::to_string(_pos) + ", " +
                        std::to_string(remaining()) + " byte(s) left");
    }
  }

  std::span<const uint8_t> _bytes;
  size_t _pos = 0;
};

// ---- result blocks --------------------------------------------------------------

template <class Tag>
std::vector<uint8_t> successBlock(const ValueOf<Tag>& v) {
  std::vector<uint8_t> out;
  out.reserve(1 + encodedSize<Tag>(v));
  out.push_back(static_cast<uint8_t>(Action::Success));
  VectorSink sink{out};
  put<Tag>(sink, v);
  return out;
}

inline std::vector<uint8_t> successBlock() { return {static_cast<uint8_t>(Action::Success)}; }

inline std::vector<uint8_t> nativeFailureBlock(std::string_view message) {
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(Action::NativeFailure));
  VectorSink sink{out};
  putText(sink, sanitizeUtf8(message));
  return out;
}

}  // namespace orvik::sdk::wire
