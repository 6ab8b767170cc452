#pragma once
// Where the client runs. Under the embedded-Linux embedder of our toolkit
// (instead of desktop_runner) the client behaves as a thin client and leaves
// the window to the embedder.

#include <toolkit/future.h>

#include <optional>
#include <string>
#include <vector>

namespace orvik {

class PlatformUtils {
 public:
  // The embedder's names, which the probe looks for:
  //  - its display-backend variable, TOOLKIT_ELINUX_BACKEND ("wayland", "gbm" or "x11");
  //  - its engine library in the process's mappings, by file-name prefix
  //    "libtoolkit_elinux" or by package name "toolkit-elinux".
  static constexpr const char* kBackendVariable = "TOOLKIT_ELINUX_BACKEND";
  static constexpr const char* kEngineLibraryPrefix = "libtoolkit_elinux";
  static constexpr const char* kEnginePackageName = "toolkit-elinux";

  // Cached after the first call for the rest of the process.
  static bool isELinux();
  static toolkit::Future<bool> isAndroidTV();

  // The probe itself, on explicit inputs (what isELinux reads from the process).
  struct ProbeInput {
    // The runtime's own options, given to it before the program it runs.
    // A native executable (desktop_runner) is the program itself and has
    // none: its arguments, a link among them, are the client's.
    std::vector<std::string> runtimeOptions;
    std::string executablePath;
    std::string resolvedExecutablePath;
    std::optional<std::string> backend;          // the backend variable, if set
    std::optional<std::string> processMaps;      // /proc/self/maps, none when unreadable
  };
  static bool probe(const ProbeInput& input);
  // The runtime's options on a command line (program name first): only the
  // embedder's runtime has any, the leading options before its program.
  static std::vector<std::string> runtimeOptionsOf(const std::vector<std::string>& commandLine);

  // Forgets the cached answers (tests only).
  static void resetForTesting();

 private:
  static std::optional<bool> _isELinux;
  static std::optional<bool> _isAndroidTV;
};

}  // namespace orvik
