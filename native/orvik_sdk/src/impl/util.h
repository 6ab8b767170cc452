// Small helpers shared by the SDK's parts: per-user directories, files that
// only their owner may read, atomic replacement, base64.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::sdk::impl {

// $XDG_CONFIG_HOME/orvik, else ~/.config/orvik (and likewise for the state
// directory). Relative XDG values are ignored, as the XDG rules require.
std::string configDir();
std::string stateDir();

// Creates the directory and its missing parents; the ones it creates get mode
// 0700. Throws std::runtime_error with the path and errno text.
void makeDirs(const std::string& path);

// Takes from an existing file or directory every permission beyond `mode`
// (0755 -> 0700), not following a symbolic link. Missing paths and failures
// are left as they are: the caller goes on with the file.
void tightenMode(const std::string& path, unsigned mode);

// Replaces `path` by `contents` so that a reader sees either the old or the
// new file, never a part: temp file in the same directory (mode 0600), write,
// fsync, rename, fsync the directory. Throws std::runtime_error.
void writeFileAtomic(const std::string& path, std::string_view contents);

// Whole file, or nullopt when it does not exist. Throws on other errors.
std::optional<std::string> readFile(const std::string& path);

std::string base64Encode(const uint8_t* data, size_t size, bool url);
inline std::string base64Encode(std::string_view s, bool url) {
  return base64Encode(reinterpret_cast<const uint8_t*>(s.data()), s.size(), url);
}
// Accepts both alphabets, with or without padding; nullopt on any other byte.
std::optional<std::string> base64Decode(std::string_view text);

bool isValidUtf8(std::string_view s);

// Keeps a log line on one line: control characters become escapes.
std::string oneLine(std::string_view s);

int64_t nowMillis();

}  // namespace orvik::sdk::impl
