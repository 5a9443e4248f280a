#include "curl_api.h"

#include <dlfcn.h>

namespace kit::http::detail {

namespace {

struct Loaded {
  CurlApi api{};
  bool ok = false;
  std::string error;
};

template <class F>
bool bind(void* lib, const char* name, F& slot, std::string& error) {
  slot = reinterpret_cast<F>(::dlsym(lib, name));
  if (!slot && error.empty()) error = std::string("libcurl lacks ") + name;
  return slot != nullptr;
}

Loaded load() {
  Loaded l;
  // Kept open for the life of the process.
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    l.error = std::string("could not load libcurl: ") + (why ? why : "unknown error");
    return l;
  }
  auto& a = l.api;
  std::string& e = l.error;
  const bool all =
      bind(lib, "curl_global_init", a.global_init, e) & bind(lib, "curl_easy_init", a.easy_init, e) &
      bind(lib, "curl_easy_cleanup", a.easy_cleanup, e) & bind(lib, "curl_easy_setopt", a.easy_setopt, e) &
      bind(lib, "curl_easy_strerror", a.easy_strerror, e) & bind(lib, "curl_free", a.free, e) &
      bind(lib, "curl_multi_init", a.multi_init, e) & bind(lib, "curl_multi_cleanup", a.multi_cleanup, e) &
      bind(lib, "curl_multi_add_handle", a.multi_add_handle, e) &
      bind(lib, "curl_multi_remove_handle", a.multi_remove_handle, e) &
      bind(lib, "curl_multi_perform", a.multi_perform, e) & bind(lib, "curl_multi_info_read", a.multi_info_read, e) &
      bind(lib, "curl_multi_poll", a.multi_poll, e) & bind(lib, "curl_multi_wakeup", a.multi_wakeup, e) &
      bind(lib, "curl_slist_append", a.slist_append, e) & bind(lib, "curl_slist_free_all", a.slist_free_all, e) &
      bind(lib, "curl_url", a.url, e) & bind(lib, "curl_url_cleanup", a.url_cleanup, e) &
      bind(lib, "curl_url_get", a.url_get, e) & bind(lib, "curl_url_set", a.url_set, e);
  if (!all) return l;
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
    if (error) *error = loaded.error;
    return nullptr;
  }
  return &loaded.api;
}

}  // namespace kit::http::detail
