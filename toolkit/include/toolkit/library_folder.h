#pragma once
// The folder of the shared library (or program) whose code holds `code`,
// without a trailing slash; "" when the loader cannot tell. What a bundle
// ships beside a library is found from there, wherever it was installed.

#include <dlfcn.h>

#include <string>

namespace toolkit {

inline std::string libraryFolderOf(const void* code) {
  Dl_info info{};
  if (!dladdr(code, &info) || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace toolkit
