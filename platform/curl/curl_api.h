#pragma once

// libcurl, loaded on first use. The program does not link it, so that runs which never talk to the network
// (help, argument errors) do not pay for loading it and the many libraries it needs.

#include <curl/curl.h>

#include <string>

namespace vexa::curl {

struct Api {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  void (*easy_cleanup)(CURL* handle);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);

  void* library = nullptr;  // for symbols of the libraries libcurl itself loaded
};

// The loaded library, initialised once; nullptr with the reason when it cannot be loaded.
const Api* load(std::string& error);

}  // namespace vexa::curl
