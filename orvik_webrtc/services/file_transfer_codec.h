#pragma once
// The pieces of the file-transfer protocol that need no service: chunking,
// the CRC-32 of every chunk, strict Base64, the identifiers, and the checks
// and numbering of the names a download is saved under.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvik_webrtc {

inline constexpr int64_t kChunkSize = 65536;

// totalSize ÷ 65536 rounded up.
int64_t chunkCount(int64_t totalSize);
// The byte count of chunk `index` of a file of totalSize bytes.
int64_t chunkLength(int64_t totalSize, int64_t index);

// CRC-32 of IEEE 802.3 (zlib's, PNG's), and as 8 lower-case hex digits.
uint32_t crc32Of(std::string_view bytes);
std::string crc32Text(std::string_view bytes);

std::string base64Encode(std::string_view bytes);
// Standard alphabet with padding, nothing else; nullopt for any other text.
std::optional<std::string> base64Decode(std::string_view text);

// "msg_<ms>_<9 characters>_<n>" and "transfer_<ms>_<9 characters>_<n>": the
// counter keeps two ids made within one microsecond apart.
std::string makeMessageId();
std::string makeTransferId();

// Why a name cannot be a file's name in one directory (a separator, "." or
// "..", a NUL, empty), or nullopt when it can.
std::optional<std::string> badFileName(std::string_view name);
// "name (n).ext" ("name (n)" without an extension; a leading dot is no
// extension's).
std::string numberedName(const std::string& name, int n);
// The first of path, "name (1).ext", "name (2).ext", ... in path's directory
// that nothing occupies (a dangling symbolic link occupies its name too).
std::string firstFreePath(const std::string& path);

}  // namespace orvik_webrtc
