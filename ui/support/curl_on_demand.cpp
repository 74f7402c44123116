// The libcurl functions the UI library calls (its backend posts and, through the runtime
// libraries it holds, the subscription fetch, the probes and the name queries over HTTPS),
// defined here and hidden in the library: the first call of any of them loads libcurl. The
// window program so starts without libcurl and the libraries it brings (TLS, Kerberos, LDAP,
// SSH and more), which nothing on its first frame needs. When libcurl cannot be loaded, every
// call fails as libcurl fails on its own errors: no handle, an error code, an error text.
#include <curl/curl.h>

#include <cstdarg>
#include <optional>

#include "client/runtime/platform/module/program_module.h"

namespace {

#define VANTORA_CURL_FUNCTIONS(X)                                                          \
  X(curl_easy_cleanup)                                                                     \
  X(curl_easy_getinfo)                                                                     \
  X(curl_easy_init)                                                                        \
  X(curl_easy_perform)                                                                     \
  X(curl_easy_reset)                                                                       \
  X(curl_easy_setopt)                                                                      \
  X(curl_easy_strerror)                                                                    \
  X(curl_free)                                                                             \
  X(curl_global_init)                                                                      \
  X(curl_multi_add_handle)                                                                 \
  X(curl_multi_cleanup)                                                                    \
  X(curl_multi_info_read)                                                                  \
  X(curl_multi_init)                                                                       \
  X(curl_multi_perform)                                                                    \
  X(curl_multi_poll)                                                                       \
  X(curl_multi_remove_handle)                                                              \
  X(curl_multi_setopt)                                                                     \
  X(curl_multi_strerror)                                                                   \
  X(curl_slist_append)                                                                     \
  X(curl_slist_free_all)                                                                   \
  X(curl_url)                                                                              \
  X(curl_url_cleanup)                                                                      \
  X(curl_url_get)                                                                          \
  X(curl_url_set)                                                                          \
  X(curl_url_strerror)

// libcurl's own functions, all of them or none.
struct Curl {
#define VANTORA_CURL_POINTER(name) decltype(&::name) name = nullptr;
  VANTORA_CURL_FUNCTIONS(VANTORA_CURL_POINTER)
#undef VANTORA_CURL_POINTER
};

std::optional<Curl> LoadCurl() {
  auto library = vantora::platform::ProgramModule::LoadSystemLibrary(VANTORA_CURL_LIBRARY);
  if (!library) return std::nullopt;
  Curl curl;
#define VANTORA_CURL_RESOLVE(name)                             \
  if (auto address = library->Function(#name); address) {      \
    curl.name = reinterpret_cast<decltype(curl.name)>(*address); \
  } else {                                                     \
    return std::nullopt;                                       \
  }
  VANTORA_CURL_FUNCTIONS(VANTORA_CURL_RESOLVE)
#undef VANTORA_CURL_RESOLVE
  return curl;
}

// Loaded once, on the first call; null when libcurl is missing or lacks a function.
const Curl* Lib() {
  static const std::optional<Curl> curl = LoadCurl();
  return curl ? &*curl : nullptr;
}

constexpr char kNotLoaded[] = "libcurl could not be loaded";

// The one argument an option takes, read as the type its number announces and passed on as
// that type.
template <typename Handle, typename Option, typename Code>
Code ForwardOption(Code (*set)(Handle*, Option, ...), Handle* handle, Option option, va_list args) {
  const long number = static_cast<long>(option);
  if (number < CURLOPTTYPE_OBJECTPOINT) return set(handle, option, va_arg(args, long));
  if (number < CURLOPTTYPE_FUNCTIONPOINT) return set(handle, option, va_arg(args, void*));
  if (number < CURLOPTTYPE_OFF_T) return set(handle, option, va_arg(args, void (*)()));
  if (number < CURLOPTTYPE_BLOB) return set(handle, option, va_arg(args, curl_off_t));
  return set(handle, option, va_arg(args, void*));
}

// libcurl's setter `set` with the option's argument, or `failed` when libcurl did not load.
template <typename Set, typename Code, typename Handle, typename Option>
Code SetOrFail(Set Curl::*set, Code failed, Handle* handle, Option option, va_list args) {
  const Curl* curl = Lib();
  return curl == nullptr ? failed : ForwardOption(curl->*set, handle, option, args);
}

}  // namespace

#define VANTORA_HIDDEN extern "C" __attribute__((visibility("hidden")))

// Each function calls libcurl's own, or fails as given when libcurl did not load.
#define VANTORA_CURL_CALL(name, failed, ...)     \
  do {                                          \
    const Curl* curl = Lib();                   \
    if (curl == nullptr) return failed;         \
    return curl->name(__VA_ARGS__);             \
  } while (false)

VANTORA_HIDDEN CURLcode curl_global_init(long flags) {
  VANTORA_CURL_CALL(curl_global_init, CURLE_FAILED_INIT, flags);
}

VANTORA_HIDDEN CURL* curl_easy_init(void) { VANTORA_CURL_CALL(curl_easy_init, nullptr); }
VANTORA_HIDDEN void curl_easy_cleanup(CURL* handle) {
  VANTORA_CURL_CALL(curl_easy_cleanup, void(), handle);
}
VANTORA_HIDDEN void curl_easy_reset(CURL* handle) {
  VANTORA_CURL_CALL(curl_easy_reset, void(), handle);
}
VANTORA_HIDDEN CURLcode curl_easy_perform(CURL* handle) {
  VANTORA_CURL_CALL(curl_easy_perform, CURLE_FAILED_INIT, handle);
}

VANTORA_HIDDEN CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  const CURLcode code = SetOrFail(&Curl::curl_easy_setopt, CURLE_FAILED_INIT, handle, option, args);
  va_end(args);
  return code;
}

VANTORA_HIDDEN CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  // Every item is written through the one pointer that follows it.
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  VANTORA_CURL_CALL(curl_easy_getinfo, CURLE_FAILED_INIT, handle, info, out);
}

VANTORA_HIDDEN const char* curl_easy_strerror(CURLcode code) {
  VANTORA_CURL_CALL(curl_easy_strerror, kNotLoaded, code);
}

VANTORA_HIDDEN void curl_free(void* pointer) { VANTORA_CURL_CALL(curl_free, void(), pointer); }

VANTORA_HIDDEN CURLM* curl_multi_init(void) { VANTORA_CURL_CALL(curl_multi_init, nullptr); }
VANTORA_HIDDEN CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  VANTORA_CURL_CALL(curl_multi_add_handle, CURLM_INTERNAL_ERROR, multi, handle);
}
VANTORA_HIDDEN CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  VANTORA_CURL_CALL(curl_multi_remove_handle, CURLM_INTERNAL_ERROR, multi, handle);
}
VANTORA_HIDDEN CURLMcode curl_multi_cleanup(CURLM* multi) {
  VANTORA_CURL_CALL(curl_multi_cleanup, CURLM_INTERNAL_ERROR, multi);
}
VANTORA_HIDDEN CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  VANTORA_CURL_CALL(curl_multi_info_read, nullptr, multi, left);
}
VANTORA_HIDDEN CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  VANTORA_CURL_CALL(curl_multi_perform, CURLM_INTERNAL_ERROR, multi, running);
}
VANTORA_HIDDEN CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[],
                                         unsigned int extra_count, int timeout_ms, int* ready) {
  VANTORA_CURL_CALL(curl_multi_poll, CURLM_INTERNAL_ERROR, multi, extra, extra_count, timeout_ms,
                    ready);
}

VANTORA_HIDDEN CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  va_list args;
  va_start(args, option);
  const CURLMcode code =
      SetOrFail(&Curl::curl_multi_setopt, CURLM_INTERNAL_ERROR, multi, option, args);
  va_end(args);
  return code;
}

VANTORA_HIDDEN const char* curl_multi_strerror(CURLMcode code) {
  VANTORA_CURL_CALL(curl_multi_strerror, kNotLoaded, code);
}

VANTORA_HIDDEN struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  VANTORA_CURL_CALL(curl_slist_append, nullptr, list, text);
}
VANTORA_HIDDEN void curl_slist_free_all(struct curl_slist* list) {
  VANTORA_CURL_CALL(curl_slist_free_all, void(), list);
}

VANTORA_HIDDEN CURLU* curl_url(void) { VANTORA_CURL_CALL(curl_url, nullptr); }
VANTORA_HIDDEN void curl_url_cleanup(CURLU* url) { VANTORA_CURL_CALL(curl_url_cleanup, void(), url); }
VANTORA_HIDDEN CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** text,
                                      unsigned int flags) {
  VANTORA_CURL_CALL(curl_url_get, CURLUE_OUT_OF_MEMORY, url, part, text, flags);
}
VANTORA_HIDDEN CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text,
                                      unsigned int flags) {
  VANTORA_CURL_CALL(curl_url_set, CURLUE_OUT_OF_MEMORY, url, part, text, flags);
}
VANTORA_HIDDEN const char* curl_url_strerror(CURLUcode code) {
  VANTORA_CURL_CALL(curl_url_strerror, kNotLoaded, code);
}
