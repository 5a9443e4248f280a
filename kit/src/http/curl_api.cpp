/*
 * Resolves libcurl's functions at run time into a table of pointers and hands out that one table.
 * The first call to curl_api() runs load(), which binds the names and then performs curl's global
 * initialisation. The outcome is kept either way: later calls return the same pointer, or repeat
 * the same error without another attempt.
 */
#include "curl_api.h"

#include "kit/sys/library.h"

namespace kit::http::detail {

namespace {

struct Loaded {
  CurlApi api{};
  bool ok = false;
  std::string error;
};

Loaded load() {
  Loaded l;
  kit::sys::Library lib("libcurl.so.4", "libcurl");
  auto& a = l.api;
  lib.bind(a.global_init, "curl_global_init");
  lib.bind(a.easy_init, "curl_easy_init");
  lib.bind(a.easy_cleanup, "curl_easy_cleanup");
  lib.bind(a.easy_setopt, "curl_easy_setopt");
  lib.bind(a.easy_strerror, "curl_easy_strerror");
  lib.bind(a.free, "curl_free");
  lib.bind(a.multi_init, "curl_multi_init");
  lib.bind(a.multi_cleanup, "curl_multi_cleanup");
  lib.bind(a.multi_add_handle, "curl_multi_add_handle");
  lib.bind(a.multi_remove_handle, "curl_multi_remove_handle");
  lib.bind(a.multi_perform, "curl_multi_perform");
  lib.bind(a.multi_info_read, "curl_multi_info_read");
  lib.bind(a.multi_poll, "curl_multi_poll");
  lib.bind(a.multi_wakeup, "curl_multi_wakeup");
  lib.bind(a.slist_append, "curl_slist_append");
  lib.bind(a.slist_free_all, "curl_slist_free_all");
  lib.bind(a.url, "curl_url");
  lib.bind(a.url_cleanup, "curl_url_cleanup");
  lib.bind(a.url_get, "curl_url_get");
  lib.bind(a.url_set, "curl_url_set");
  // Must come before the next step, since global_init is itself one of the pointers just bound.
  if (!lib.ok()) {
    l.error = lib.error();
    return l;
  }
  if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    l.error = "could not initialise libcurl";
    return l;
  }
  l.ok = true;
  return l;
}

}  // namespace

const CurlApi* curl_api(std::string* error) {
  static const Loaded loaded = load();  // thread-safe, once
  if (!loaded.ok) {
    // Written only on failure; after success the caller's string keeps its old contents.
    if (error) *error = loaded.error;
    return nullptr;
  }
  return &loaded.api;
}

}  // namespace kit::http::detail
