#pragma once
// A system library opened at first use rather than linked (see
// curl_library.h, crypto_library.h), its functions bound by name.

#include <dlfcn.h>

#include <string>

namespace orvik::sdk::impl {

class SharedLibrary {
 public:
  // `what` names the library in errors ("The HTTP library").
  SharedLibrary(const char* soname, const char* what) : _soname(soname), _what(what) {
    _handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!_handle) {
      const char* why = dlerror();
      _error = _what + " " + _soname + " cannot be loaded: " + (why ? why : "unknown error");
    }
  }

  // Binds `slot` to the function of that name; the first one missing is
  // named in error(). Nothing is bound once the library failed to open.
  template <class F>
  void bind(const char* name, F& slot) {
    slot = _handle ? reinterpret_cast<F>(dlsym(_handle, name)) : nullptr;
    if (!slot && _error.empty()) _error = _what + " " + _soname + " is too old: it lacks " + name;
  }

  // Empty while everything opened and bound.
  const std::string& error() const { return _error; }

 private:
  std::string _soname, _what, _error;
  void* _handle = nullptr;  // never closed: the library stays for the process
};

}  // namespace orvik::sdk::impl
