/*
 * Binds libcurl's functions from the shared object into one static table that later calls share.
 * The first caller loads it while concurrent callers wait in call_once, and an error text kept
 * beside the table decides whether a call returns the table or throws.
 */
#include "curl_library.h"

#include <mutex>
#include <stdexcept>
#include <string>

#include "shared_library.h"

namespace orvik::sdk::impl::curl {

const Library& library() {
  static Library lib;
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [] {
    SharedLibrary so("libcurl.so.4", "The HTTP library");
    decltype(&::curl_global_init) globalInit = nullptr;
    so.bind("curl_global_init", globalInit);
    so.bind("curl_easy_init", lib.easy_init);
    so.bind("curl_easy_setopt", lib.easy_setopt);
    so.bind("curl_easy_perform", lib.easy_perform);
    so.bind("curl_easy_getinfo", lib.easy_getinfo);
    so.bind("curl_easy_cleanup", lib.easy_cleanup);
    so.bind("curl_easy_strerror", lib.easy_strerror);
    so.bind("curl_easy_escape", lib.easy_escape);
    so.bind("curl_free", lib.free);
    so.bind("curl_slist_append", lib.slist_append);
    so.bind("curl_slist_free_all", lib.slist_free_all);
    so.bind("curl_url", lib.url);
    so.bind("curl_url_set", lib.url_set);
    so.bind("curl_url_get", lib.url_get);
    so.bind("curl_url_cleanup", lib.url_cleanup);
    so.bind("curl_url_strerror", lib.url_strerror);
    // A failure is stored, not thrown: throwing inside call_once would leave the flag unset and
    // repeat the load at the next call. The set-up function runs only when no error was recorded.
    error = so.error();
    if (error.empty() && globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      error = "The HTTP library libcurl.so.4 cannot be set up";
  });
  if (!error.empty()) throw std::runtime_error(error);
  return lib;
}

}  // namespace orvik::sdk::impl::curl
