#include "curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace orvik::sdk::impl::curl {
namespace {

template <class F>
bool bind(void* handle, const char* name, F& slot, std::string& missing) {
  slot = reinterpret_cast<F>(dlsym(handle, name));
  if (!slot) missing = name;
  return slot != nullptr;
}

}  // namespace

const Library& library() {
  static Library lib;
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [] {
    void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      error = std::string("The HTTP library libcurl.so.4 cannot be loaded: ") + (why ? why : "unknown error");
      return;
    }
    decltype(&::curl_global_init) globalInit = nullptr;
    std::string missing;
    const bool complete =
        bind(handle, "curl_global_init", globalInit, missing) && bind(handle, "curl_easy_init", lib.easy_init, missing) &&
        bind(handle, "curl_easy_setopt", lib.easy_setopt, missing) &&
        bind(handle, "curl_easy_perform", lib.easy_perform, missing) &&
        bind(handle, "curl_easy_getinfo", lib.easy_getinfo, missing) &&
        bind(handle, "curl_easy_cleanup", lib.easy_cleanup, missing) &&
        bind(handle, "curl_easy_strerror", lib.easy_strerror, missing) &&
        bind(handle, "curl_easy_escape", lib.easy_escape, missing) && bind(handle, "curl_free", lib.free, missing) &&
        bind(handle, "curl_slist_append", lib.slist_append, missing) &&
        bind(handle, "curl_slist_free_all", lib.slist_free_all, missing) && bind(handle, "curl_url", lib.url, missing) &&
        bind(handle, "curl_url_set", lib.url_set, missing) && bind(handle, "curl_url_get", lib.url_get, missing) &&
        bind(handle, "curl_url_cleanup", lib.url_cleanup, missing) &&
        bind(handle, "curl_url_strerror", lib.url_strerror, missing);
    if (!complete) {
      error = "The HTTP library libcurl.so.4 is too old: it lacks " + missing;
      return;
    }
    if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) error = "The HTTP library libcurl.so.4 cannot be set up";
  });
  if (!error.empty()) throw std::runtime_error(error);
  return lib;
}

}  // namespace orvik::sdk::impl::curl
