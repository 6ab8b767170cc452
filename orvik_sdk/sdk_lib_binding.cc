/*
 * Finds, opens and closes the native library and looks up its entry points. open settles on one
 * candidate path and gives it to openAt, or gives the bare file name when no such file exists;
 * openAt returns the binding that owns the handle. Entry points are resolved on first use, so a
 * missing one shows up as an ArgumentError at that call and not at opening. The description built
 * on the way ends up in the error texts.
 */
#include "orvik_sdk/sdk_lib_binding.h"

#include <execinfo.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "orvik_sdk/errors.h"

namespace orvik_sdk {

namespace fs = std::filesystem;

std::string LibrarySearch::releaseDirectory() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Without a readable link the answer is relative and depends on the working directory. Otherwise
  // an executable /opt/app/viewer gives /opt/app/lib.
  if (ec) return "lib";
  return (exe.parent_path() / "lib").string();
}

std::unique_ptr<SdkLibBinding> SdkLibBinding::open() {
  std::string directory;
  std::string from;
  const char* override = std::getenv(LibrarySearch::kDirectoryVariable);
  // A variable set to an empty text counts as unset. A directory named here replaces the release
  // directory: if the file is not in it, the loader's search comes next.
  if (override && *override) {
    directory = override;
    from = std::string("directory from ") + LibrarySearch::kDirectoryVariable;
  } else {
    directory = LibrarySearch::releaseDirectory();
    from = "release directory";
  }
  const std::string candidate = (fs::path(directory) / LibrarySearch::kFileName).string();
  std::error_code ec;
  // With an error code passed in, a path that cannot be examined counts as absent and leads to the
  // loader instead of throwing.
  if (fs::exists(candidate, ec)) {
    return openAt(candidate, "opened by path " + candidate + " (" + from + ")");
  }
  return openAt(LibrarySearch::kFileName,
                std::string("opened by name ") + LibrarySearch::kFileName +
                    " through the dynamic loader; " + candidate + " (" + from +
                    ") does not exist");
}

std::unique_ptr<SdkLibBinding> SdkLibBinding::openAt(const std::string& pathOrName,
                                                     std::string description) {
  // Clears any older error, so the text read after a failure belongs to this dlopen. RTLD_NOW
  // makes unresolved symbols fail here rather than at a later call.
  dlerror();
  void* handle = dlopen(pathOrName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = dlerror();
    throw std::runtime_error("cannot open " + pathOrName + ": " + (error ? error : "unknown error"));
  }
  link_map* map = nullptr;
  // A path with a slash already says where the file lies; only for a bare name is the loader's
  // choice added to the description.
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name &&
      pathOrName.find('/') == std::string::npos) {
    description += std::string("; loaded from ") + map->l_name;
  }
  return std::unique_ptr<SdkLibBinding>(new SdkLibBinding(handle, std::move(description)));
}

SdkLibBinding::~SdkLibBinding() {
  // Function pointers taken from this binding must not be called after this.
  if (_handle) dlclose(_handle);
}

void* SdkLibBinding::resolve(const char* name) {
  dlerror();
  void* symbol = dlsym(_handle, name);
  if (symbol) return symbol;
  const char* error = dlerror();
  // Set once, so errors for other names raised later carry this same first trace.
  if (_firstMissingTrace.empty()) _firstMissingTrace = currentStackTrace();
  throw ArgumentError(std::string("entry point ") + name + " not found: " +
                      (error ? error : "no such symbol") +
                      ". The SDK library may not have been loaded correctly (" + _description +
                      "). Stack trace of the first missing entry point:\n" + _firstMissingTrace);
}

std::string currentStackTrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  // backtrace_symbols returns a single malloc block, so freeing the outer pointer frees the
  // strings too.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  // Starts at 1 to leave out this function's own frame, so frame 1 is printed as #0. Deeper stacks
  // are cut at 64 captured frames.
  for (int i = 1; i < n; ++i) {
    out += "#" + std::to_string(i - 1) + " ";
    out += symbols ? symbols.get()[i] : "?";
    out += '\n';
  }
  return out;
}

}  // namespace orvik_sdk
