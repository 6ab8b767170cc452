// The shared codec on its own: argument bytes as the table of wire types
// gives them, and the bridge's reading of every kind of result block.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvik_sdk/result_decoder.h"
#include "orvik_sdk/wire.h"

namespace wire = orvik::sdk::wire;
using Bytes = std::vector<uint8_t>;

namespace {

// Encodes one value and also checks that encodedSize foretold the exact number of bytes, since a
// buffer allocated from a wrong size would be too small or leave bytes over.
template <class Tag>
Bytes encode(const wire::ValueOf<Tag>& v) {
  Bytes out;
  wire::VectorSink sink{out};
  wire::put<Tag>(sink, v);
  EXPECT_EQ(out.size(), wire::encodedSize<Tag>(v));
  return out;
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(WireEncoding, TextsCarryTheirUtf8ByteCount) {
  EXPECT_EQ(encode<wire::Text>(""), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(encode<wire::Text>("ab"), (Bytes{2, 0, 0, 0, 'a', 'b'}));
  // Two characters, five bytes: é is two, 中 is three.
  EXPECT_EQ(encode<wire::Text>("\xC3\xA9\xE4\xB8\xAD"),
            (Bytes{5, 0, 0, 0, 0xC3, 0xA9, 0xE4, 0xB8, 0xAD}));
  // A length above 255 shows the byte order: 300 is 0x012C, so the prefix is 2C 01 00 00, low byte
  // first.
  const std::string big(300, 'x');
  const Bytes encoded = encode<wire::Text>(big);
  EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + 4), (Bytes{0x2C, 0x01, 0, 0}));
}

TEST(WireEncoding, OptionalTextsBoolsAndIntegers) {
  // The first byte tells absent from present. An empty text is present and takes five bytes, 1 and
  // a zero length, so it cannot be confused with nullopt.
  EXPECT_EQ(encode<wire::OptText>(std::nullopt), (Bytes{0}));
  EXPECT_EQ(encode<wire::OptText>(std::string()), (Bytes{1, 0, 0, 0, 0}));
  EXPECT_EQ(encode<wire::OptText>(std::string("rdp")), (Bytes{1, 3, 0, 0, 0, 'r', 'd', 'p'}));
  EXPECT_EQ(encode<wire::Bool>(true), (Bytes{1}));
  EXPECT_EQ(encode<wire::Bool>(false), (Bytes{0}));
  // 500 is 0x01F4, written low byte first; -2 is two's complement, FE FF FF FF.
  EXPECT_EQ(encode<wire::I32>(500), (Bytes{0xF4, 0x01, 0, 0}));
  EXPECT_EQ(encode<wire::I32>(-2), (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
}

TEST(WireEncoding, AnyNonZeroByteReadsAsTrue) {
  const Bytes b{0x00, 0x01, 0x7F, 0xFF};
  wire::Reader r(b);
  EXPECT_FALSE(r.boolean());
  EXPECT_TRUE(r.boolean());
  EXPECT_TRUE(r.boolean());
  EXPECT_TRUE(r.boolean());
}

struct ResultCase {
  const char* name;
  // expectOutcome does not read this field, so a case whose bytes go straight to decodeOutcome may
  // leave it empty.
  Bytes block;
  std::string expected;  // "ok <value>" or "<kind>: <text contained>"
};

// Turns every ending of decodeResult, a value or an exception, into one string that a table can
// hold. The kind before the colon comes from the handler that caught it.
template <class Tag>
std::string decodeOutcome(const Bytes& block) {
  try {
    // The choice is made at compile time because the branches do not all compile for every tag: a
    // void result, for one, cannot be joined to a string.
    if constexpr (std::is_void_v<wire::ValueOf<Tag>>) {
      orvik_sdk::decodeResult<Tag>(block);
      return "ok";
    } else if constexpr (std::is_same_v<Tag, wire::Bool>) {
      return orvik_sdk::decodeResult<Tag>(block) ? "ok true" : "ok false";
    } else if constexpr (std::is_same_v<Tag, wire::I32>) {
      return "ok " + std::to_string(orvik_sdk::decodeResult<Tag>(block));
    } else {
      return "ok " + orvik_sdk::decodeResult<Tag>(block);
    }
  } catch (const orvik_sdk::NativeFailure& e) {
    return std::string("NativeFailure: ") + e.what();
  } catch (const orvik_sdk::StreamClosedError& e) {
    return std::string("StreamClosed: ") + e.what();
  } catch (const orvik_sdk::DecodeError& e) {
    return std::string("DecodeError: ") + e.what();
  } catch (const std::exception& e) {
    // Takes the kinds that have no handler above, such as an unknown action, so it has to stay
    // last.
    return std::string("Exception: ") + e.what();
  }
}

void expectOutcome(const ResultCase& c, const std::string& got) {
  // A value must match exactly, so that "ok true" does not pass for "ok". For an error, the kind
  // must match exactly while the text need only be contained.
  if (c.expected.rfind("ok", 0) == 0) {
    EXPECT_EQ(got, c.expected) << c.name;
  } else {
    // Splits at the first ": " only. "DecodeError: truncated" has it at 11, so the kind is the
    // first 11 characters and the text starts at 13; a later ": " stays part of the text.
    const auto colon = c.expected.find(": ");
    EXPECT_EQ(got.substr(0, colon), c.expected.substr(0, colon)) << c.name << ": " << got;
    EXPECT_NE(got.find(c.expected.substr(colon + 2)), std::string::npos) << c.name << ": " << got;
  }
}

TEST(ResultBlock, TextResults) {
  // The first byte is the action: 0 a value, 1 an error payload, 2 the end of the stream, 3 a
  // native failure. Among the malformed texts, C0 AF spells "/" in two bytes, ED A0 80 would be
  // U+D800 and F4 90 80 80 would be U+110000, one past the last code point. The error payload is
  // quoted whole, with its action byte 01 in front.
  const ResultCase cases[] = {
      {"plain", {0, 2, 0, 0, 0, 'o', 'k'}, "ok ok"},
      {"empty text", {0, 0, 0, 0, 0}, "ok "},
      {"non-ASCII", concat({{0, 3, 0, 0, 0}, bytesOf("\xE4\xB8\xAD")}), "ok \xE4\xB8\xAD"},
      {"lone continuation byte", {0, 1, 0, 0, 0, 0x80}, "DecodeError: malformed UTF-8"},
      {"overlong slash", {0, 2, 0, 0, 0, 0xC0, 0xAF}, "DecodeError: malformed UTF-8"},
      {"surrogate", {0, 3, 0, 0, 0, 0xED, 0xA0, 0x80}, "DecodeError: malformed UTF-8"},
      {"beyond U+10FFFF", {0, 4, 0, 0, 0, 0xF4, 0x90, 0x80, 0x80}, "DecodeError: malformed UTF-8"},
      {"cut sequence", {0, 2, 0, 0, 0, 0xE4, 0xB8}, "DecodeError: malformed UTF-8"},
      {"length beyond block", {0, 9, 0, 0, 0, 'a'}, "DecodeError: truncated"},
      {"negative length", {0, 0xFF, 0xFF, 0xFF, 0xFF}, "DecodeError: negative text length"},
      {"no value", {0}, "DecodeError: truncated"},
      {"bytes after value", {0, 0, 0, 0, 0, 'x'}, "DecodeError: unexpected byte"},
      {"empty block", {}, "DecodeError: empty result block"},
      {"native failure", concat({{3, 4, 0, 0, 0}, bytesOf("boom")}), "NativeFailure: boom"},
      {"native failure, bad text", {3, 1, 0, 0, 0, 0xFF}, "DecodeError: malformed UTF-8"},
      {"error payload", {1, 0xAB, 0x01},
       "Exception: an error message arrived for a function without an error decoder: [01 ab 01]"},
      {"end of stream", {2}, "StreamClosed: closed the stream"},
      {"unknown action", {7, 0}, "Exception: Unsupported message (action=7)"},
      {"action 255", {255}, "Exception: Unsupported message (action=255)"},
  };
  for (const auto& c : cases) expectOutcome(c, decodeOutcome<wire::Text>(c.block));
}

TEST(ResultBlock, OtherResultTypes) {
  expectOutcome({"bool", {0, 1}, "ok true"}, decodeOutcome<wire::Bool>({0, 1}));
  expectOutcome({"bool 0x80", {0, 0x80}, "ok true"}, decodeOutcome<wire::Bool>({0, 0x80}));
  expectOutcome({"bool missing", {0}, "DecodeError: truncated"}, decodeOutcome<wire::Bool>({0}));
  expectOutcome({"int", {}, "ok -2"}, decodeOutcome<wire::I32>({0, 0xFE, 0xFF, 0xFF, 0xFF}));
  expectOutcome({"int short", {}, "DecodeError: truncated"}, decodeOutcome<wire::I32>({0, 1, 0}));
  // A result without a value is complete after the action byte, so even one zero byte more is
  // refused.
  expectOutcome({"nothing", {}, "ok"}, decodeOutcome<wire::Nothing>({0}));
  expectOutcome({"nothing with bytes", {}, "DecodeError: unexpected byte"},
                decodeOutcome<wire::Nothing>({0, 0}));
}

TEST(ResultBlock, NativeFailureTextsAreMadeValidBeforeTheyCross) {
  // A message quoting malformed input still reaches the client as a message.
  const Bytes block = wire::nativeFailureBlock("bad \xFF input");
  // The byte FF cannot occur in UTF-8 and is replaced by EF BF BD, which is U+FFFD. Left as it
  // was, the decoder would answer "malformed UTF-8" and the message itself would be lost, as in
  // the bad text case of the table above.
  expectOutcome({"sanitised", block, "NativeFailure: bad \xEF\xBF\xBD input"},
                decodeOutcome<wire::Text>(block));
}
