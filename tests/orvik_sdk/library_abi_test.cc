// liborvik_sdk.so's C entry points called directly, the way a client that
// got its buffers wrong would call them: every malformed call must come back
// as a native-failure block that says what was wrong.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "orvik_sdk/abi.h"
#include "orvik_sdk/functions.h"
#include "orvik_sdk/wire.h"
#include "sdk_test_support.h"

namespace wire = orvik::sdk::wire;
using Bytes = std::vector<uint8_t>;

namespace {

// Opens the shared library at run time and looks its entry points up by name. Each pointer's type
// comes from the header's own declaration through decltype, so a changed signature there changes
// the type used here as well.
struct Library {
  void* handle = nullptr;
  decltype(&orvik_sdk_call_sync) callSync;
  decltype(&orvik_sdk_release_result) release;
  decltype(&orvik_sdk_bytes_new) bytesNew;
  decltype(&orvik_sdk_bytes_resize) bytesResize;
  decltype(&orvik_sdk_content_hash) contentHash;
  decltype(&orvik_sdk_init_host_api) initHostApi;

  Library() {
    // Has to come before dlopen: a library's initialisers can run inside that call, and they would
    // otherwise see the real home directory in the environment.
    orvik_sdk::test::isolateSdkHome();
    // RTLD_NOW resolves the library's undefined functions at once, so a missing one fails here
    // with dlerror's text and not at some later call. RTLD_LOCAL keeps its symbols out of the
    // lookup of other modules.
    handle = dlopen(ORVIK_APP_DIR "/lib/liborvik_sdk.so", RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(dlerror());
    callSync = reinterpret_cast<decltype(callSync)>(dlsym(handle, "orvik_sdk_call_sync"));
    release = reinterpret_cast<decltype(release)>(dlsym(handle, "orvik_sdk_release_result"));
    bytesNew = reinterpret_cast<decltype(bytesNew)>(dlsym(handle, "orvik_sdk_bytes_new"));
    bytesResize = reinterpret_cast<decltype(bytesResize)>(dlsym(handle, "orvik_sdk_bytes_resize"));
    contentHash = reinterpret_cast<decltype(contentHash)>(dlsym(handle, "orvik_sdk_content_hash"));
    initHostApi = reinterpret_cast<decltype(initHostApi)>(dlsym(handle, "orvik_sdk_init_host_api"));
  }

  // Copies the bytes into a library buffer and dispatches them; answers the block.
  Bytes call(int32_t function, const Bytes& args, int32_t capacityDelta = 0, int32_t lengthOverride = -1) {
    uint8_t* buf = bytesNew(static_cast<int32_t>(args.size()));
    // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!args.empty()) std::memcpy(buf, args.data(), args.size());
    // Zero counts as an override, so a caller can claim an empty buffer; a negative value means
    // the real size. A negative length therefore cannot be sent through this helper.
    const int32_t length = lengthOverride >= 0 ? lengthOverride : static_cast<int32_t>(args.size());
    OrvikSdkResult r =
        callSync(function, buf, static_cast<int32_t>(args.size()) + capacityDelta, length);
    // The block is copied out first, because r.data must not be read once the result has been
    // released.
    Bytes block(r.data, r.data + r.length);
    release(r);
    return block;
  }
};

Library& lib() {
  // Opened on first use and shared by the tests of this process. If the constructor throws, the
  // static stays uninitialised and the next call tries again.
  static Library l;
  return l;
}

// Encodes one text argument the way the codec does: "k" becomes the five bytes 1, 0, 0, 0, 'k'.
Bytes text(std::string_view s) {
  Bytes out;
  wire::VectorSink sink{out};
  wire::putText(sink, s);
  return out;
}

// The native-failure text of a block, or "" when it is not one.
std::string failureText(const Bytes& block) {
  // Byte 3 marks a native failure. Any other block gives "", in which the expected words are not
  // found, so a call that wrongly succeeds fails its test.
  if (block.empty() || block[0] != 3) return "";
  wire::Reader r(std::span<const uint8_t>(block).subspan(1));
  return r.text();
}

}  // namespace

TEST(LibraryAbi, ReportsTheTablesContentHash) {
  EXPECT_EQ(lib().contentHash(), orvik::sdk::kContentHash);
}

TEST(LibraryAbi, MalformedArgumentBuffersAnswerANativeFailure) {
  const int32_t getString = orvik::sdk::fn::configGetString::number;
  const int32_t getBool = orvik::sdk::fn::configGetBool::number;
  struct Case {
    const char* name;
    int32_t function;
    Bytes args;
    const char* expected;
  } cases[] = {
      {"empty buffer for a text", getString, {}, "configGetString: argument 1 (text): truncated"},
      {"short length prefix", getString, {3, 0}, "argument 1 (text): truncated"},
      {"length beyond the buffer", getString, {9, 0, 0, 0, 'k'}, "a text of 9 bytes"},
      {"huge length", getString, {0xFF, 0xFF, 0xFF, 0x7F}, "argument 1 (text): truncated"},
      {"negative length", getString, {0xFE, 0xFF, 0xFF, 0xFF}, "negative text length -2"},
      {"malformed UTF-8", getString, {2, 0, 0, 0, 0xC3, 0x28}, "argument 1 (text): malformed UTF-8"},
      {"missing second argument", getBool, text("debug"), "argument 2 (bool): truncated"},
      {"bytes after the last argument", getString, [] {
         // The text takes five bytes and the buffer holds six, so one byte is left after the last
         // argument.
         Bytes b = text("k");
         b.push_back(0);
         return b;
       }(), "1 byte(s) after the last argument"},
      {"unknown function", 11, {}, "unknown SDK function 11"},
      {"negative function number", -1, {}, "unknown SDK function -1"},
      {"asynchronous function called synchronously", orvik::sdk::fn::apiGetVmList::number, {},
       "apiGetVmList (function 8) is asynchronous"},
  };
  for (const auto& c : cases) {
    const std::string failure = failureText(lib().call(c.function, c.args));
    EXPECT_NE(failure.find(c.expected), std::string::npos) << c.name << ": got \"" << failure << "\"";
  }
}

TEST(LibraryAbi, InconsistentBufferShapesAreRefused) {
  // The five bytes of text("k") are announced with a capacity of 3 and a length of 5.
  EXPECT_NE(failureText(lib().call(25, text("k"), -2)).find("exceeds its capacity"), std::string::npos);
  // The five bytes are there but the length says 0, so reading must stop before the length prefix.
  EXPECT_NE(failureText(lib().call(25, text("k"), 0, 0)).find("truncated"), std::string::npos);
  // Called directly because call() passes a buffer from bytesNew and cannot pass NULL.
  OrvikSdkResult r = lib().callSync(32, nullptr, 8, 8);
  Bytes block(r.data, r.data + r.length);
  lib().release(r);
  EXPECT_NE(failureText(block).find("at NULL"), std::string::npos);
  // The pointer is NULL here too, so the negative length has to be the complaint that is reported.
  r = lib().callSync(32, nullptr, -1, -1);
  block.assign(r.data, r.data + r.length);
  lib().release(r);
  EXPECT_NE(failureText(block).find("negative length"), std::string::npos);
}

TEST(LibraryAbi, ByteVectorsGrowKeepingTheirContentAndFreeAtZero) {
  uint8_t* b = lib().bytesNew(4);
  ASSERT_NE(b, nullptr);
  std::memcpy(b, "abcd", 4);
  // Growing may move the vector, so the returned pointer replaces the old one, which must not be
  // used again.
  b = lib().bytesResize(b, 1 << 16);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::memcmp(b, "abcd", 4), 0);
  EXPECT_EQ(lib().bytesResize(b, 0), nullptr);
  EXPECT_EQ(lib().bytesNew(-1), nullptr);
  uint8_t* empty = lib().bytesNew(0);  // a zero-capacity vector is still a vector to free
  EXPECT_NE(empty, nullptr);
  lib().bytesResize(empty, 0);
}

TEST(LibraryAbi, HostTableVersionIsChecked) {
  OrvikSdkHostApi ok{sizeof(OrvikSdkHostApi), ORVIK_SDK_ABI_VERSION};
  OrvikSdkHostApi other{sizeof(OrvikSdkHostApi), ORVIK_SDK_ABI_VERSION + 1};
  // The version is right and the size of 4 is too small, so the -1 expected below can come only
  // from the size.
  OrvikSdkHostApi shortTable{4, ORVIK_SDK_ABI_VERSION};
  EXPECT_EQ(lib().initHostApi(&ok), 0);
  EXPECT_EQ(lib().initHostApi(&other), -2);
  EXPECT_EQ(lib().initHostApi(&shortTable), -1);
  EXPECT_EQ(lib().initHostApi(nullptr), -1);
}
