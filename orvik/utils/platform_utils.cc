/*
 * Decides whether the process runs under the embedded-Linux embedder. fromProcess gathers evidence
 * from /proc and the environment into a ProbeInput, probe judges that input without touching the
 * process, and isELinux caches the verdict. One sign is enough, so an unreadable /proc file only
 * removes evidence and is not an error.
 */
#include "orvik/utils/platform_utils.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orvik {

std::optional<bool> PlatformUtils::_isELinux;
std::optional<bool> PlatformUtils::_isAndroidTV;

namespace {

std::optional<std::string> readWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

PlatformUtils::ProbeInput fromProcess() {
  PlatformUtils::ProbeInput in;
  if (auto cmdline = readWhole("/proc/self/cmdline")) {
    std::vector<std::string> commandLine;
    std::string arg;
    // The kernel separates the arguments with NUL bytes, so an argument containing spaces stays
    // whole.
    std::istringstream ss(*cmdline);
    while (std::getline(ss, arg, '\0')) commandLine.push_back(arg);
    in.runtimeOptions = PlatformUtils::runtimeOptionsOf(commandLine);
  }
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the length comes from n.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) in.resolvedExecutablePath.assign(buf, static_cast<size_t>(n));
  // Assigning from c_str() stops at the first NUL, which keeps only the program name as it was
  // launched.
  if (auto cmdline = readWhole("/proc/self/cmdline")) in.executablePath = cmdline->c_str();
  if (const char* b = std::getenv(PlatformUtils::kBackendVariable)) in.backend = b;
  in.processMaps = readWhole("/proc/self/maps");
  return in;
}

}  // namespace

std::vector<std::string> PlatformUtils::runtimeOptionsOf(const std::vector<std::string>& commandLine) {
  std::vector<std::string> options;
  if (commandLine.empty()) return options;
  const std::string& program = commandLine.front();
  // For a name without a slash, npos + 1 wraps to 0 and the whole name is kept.
  std::string name = program.substr(program.find_last_of('/') + 1);
  if (name.rfind(kEnginePackageName, 0) != 0) return options;
  for (size_t i = 1; i < commandLine.size(); ++i) {
    const std::string& a = commandLine[i];
    // The first argument that is not an option is the program, and what follows belongs to it:
    // {toolkit-elinux, --bundle=b, app, --x} gives just --bundle=b.
    if (a == "--" || a.empty() || a[0] != '-') break;
    options.push_back(a);
  }
  return options;
}

bool PlatformUtils::probe(const ProbeInput& in) {
  for (const auto& a : in.runtimeOptions)
    if (a.rfind("--bundle", 0) == 0) return true;
  if (in.executablePath.find("/bundle/") != std::string::npos) return true;
  if (in.resolvedExecutablePath.find("/bundle/") != std::string::npos) return true;
  if (in.backend && (*in.backend == "wayland" || *in.backend == "gbm" || *in.backend == "x11")) return true;
  if (in.processMaps && (in.processMaps->find(kEngineLibraryPrefix) != std::string::npos ||
                         in.processMaps->find(kEnginePackageName) != std::string::npos))
    return true;
  return false;
}

bool PlatformUtils::isELinux() {
  if (!_isELinux) _isELinux = probe(fromProcess());
  return *_isELinux;
}

toolkit::Future<bool> PlatformUtils::isAndroidTV() {
  // Nothing is probed here; the answer is false.
  if (!_isAndroidTV) _isAndroidTV = false;
  return toolkit::Future<bool>::ofValue(*_isAndroidTV);
}

void PlatformUtils::resetForTesting() {
  _isELinux.reset();
  _isAndroidTV.reset();
}

}  // namespace orvik
