/*
 * Opens libcurl at run time and hands out one table of its functions. The first call to curl_lib
 * runs load, which opens the library, binds each function and then runs curl's global set-up; the
 * outcome is kept for the rest of the process. Callers must go through this table, and the set-up
 * is done before they receive it.
 */
#include "fetch/curl_lib.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace dororiruvi::fetch::detail {

namespace {

constexpr char kLibrary[] = "libcurl.so.4";

// Fn is deduced from the slot, so the signature comes from curl's own header. Only the first
// missing name is recorded, and a failed lookup leaves the slot alone.
template <typename Fn>
bool bind(void* handle, const char* name, Fn& slot, std::string& missing) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    if (missing.empty()) missing = name;
    return false;
  }
  slot = reinterpret_cast<Fn>(symbol);
  return true;
}

Result<const CurlLib*> load() {
  // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a request; RTLD_LOCAL
  // keeps curl's symbols out of later lookups by other libraries.
  void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return fail(std::string("HTTP-запросы недоступны: не удалось загрузить библиотеку ") + kLibrary + ": " +
                (why != nullptr ? why : "причина неизвестна"));
  }
  // Static, because callers keep a pointer to it. On success the library stays open, or these
  // function pointers would dangle.
  static CurlLib lib;
  std::string missing;
  bool ok = true;
  ok &= bind(handle, "curl_global_init", lib.global_init, missing);
  ok &= bind(handle, "curl_easy_init", lib.easy_init, missing);
  ok &= bind(handle, "curl_easy_cleanup", lib.easy_cleanup, missing);
  ok &= bind(handle, "curl_easy_setopt", lib.easy_setopt, missing);
  ok &= bind(handle, "curl_easy_getinfo", lib.easy_getinfo, missing);
  ok &= bind(handle, "curl_easy_strerror", lib.easy_strerror, missing);
  ok &= bind(handle, "curl_slist_append", lib.slist_append, missing);
  ok &= bind(handle, "curl_slist_free_all", lib.slist_free_all, missing);
  ok &= bind(handle, "curl_multi_init", lib.multi_init, missing);
  ok &= bind(handle, "curl_multi_cleanup", lib.multi_cleanup, missing);
  ok &= bind(handle, "curl_multi_add_handle", lib.multi_add_handle, missing);
  ok &= bind(handle, "curl_multi_remove_handle", lib.multi_remove_handle, missing);
  ok &= bind(handle, "curl_multi_perform", lib.multi_perform, missing);
  ok &= bind(handle, "curl_multi_poll", lib.multi_poll, missing);
  ok &= bind(handle, "curl_multi_wakeup", lib.multi_wakeup, missing);
  ok &= bind(handle, "curl_multi_info_read", lib.multi_info_read, missing);
  ok &= bind(handle, "curl_url", lib.url, missing);
  ok &= bind(handle, "curl_url_set", lib.url_set, missing);
  ok &= bind(handle, "curl_url_get", lib.url_get, missing);
  ok &= bind(handle, "curl_url_cleanup", lib.url_cleanup, missing);
  ok &= bind(handle, "curl_url_strerror", lib.url_strerror, missing);
  ok &= bind(handle, "curl_free", lib.free, missing);
  if (!ok) {
    dlclose(handle);
    return fail(std::string("HTTP-запросы недоступны: в библиотеке ") + kLibrary + " нет функции " + missing +
                " (нужна версия 7.85 или новее)");
  }
  // Also sets up OpenSSL, which is why it waits for the first request.
  if (lib.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return fail(std::string("HTTP-запросы недоступны: не удалось подготовить библиотеку ") + kLibrary);
  }
  return &lib;
}

}  // namespace

Result<const CurlLib*> curl_lib() {
  static std::once_flag once;
  static Result<const CurlLib*> loaded = fail("");
  // Threads that arrive during the first load wait for it. A failure is kept too, so installing
  // the library later takes effect only after a restart.
  std::call_once(once, [] { loaded = load(); });
  return loaded;
}

}  // namespace dororiruvi::fetch::detail
