#pragma once
// libcurl, opened at the first request instead of being linked. Linked, it
// and the libraries it pulls in (two TLS stacks, Kerberos, LDAP, SSH) are
// loaded, relocated and set up at every start of the client: about 4 MB of
// memory before the user has even signed in. Only its declarations are used
// at build time.

#include <curl/curl.h>

namespace orvik::sdk::impl::curl {

struct Library {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_escape) easy_escape;
  decltype(&::curl_free) free;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_strerror) url_strerror;
};

// The library, opened and globally set up at the first call (from any
// thread; this libcurl's global set-up is thread-safe). Throws
// std::runtime_error, at this and every later call, when it cannot be opened.
const Library& library();

}  // namespace orvik::sdk::impl::curl
