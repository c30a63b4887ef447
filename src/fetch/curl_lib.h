#pragma once
// libcurl, opened on the first request instead of at start: its dependency tree (TLS, Kerberos,
// LDAP, SSH...) and OpenSSL's set-up cost several MB of resident memory that an idle service
// never needs. Only this folder sees this header.

#include <curl/curl.h>

#include "base/error.h"

namespace dororiruvi::fetch::detail {

// The functions we call, looked up once in libcurl.so.4.
struct CurlLib {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
};

// Loads the library and runs curl's global set-up on the first call; every later call answers
// the same table or the same error. Safe from any thread.
Result<const CurlLib*> curl_lib();

}  // namespace dororiruvi::fetch::detail
