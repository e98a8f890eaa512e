// libcurl, loaded on first use.
//
// libcurl and the libraries it pulls in (TLS, Kerberos, LDAP, SSH, ...) are
// most of the shared objects the program would map at start, and mapping
// and relocating them is most of its start-up time. Nothing needs HTTP
// before the REPL's prompt is drawn, so http.cpp calls the libcurl
// functions defined here, which open libcurl.so.4 on the first call and
// forward to it. When the library cannot be loaded, every function fails
// the way libcurl itself reports failure (a null handle, an error code), and
// the HTTP client turns that into an ordinary error.
//
// The variadic setters forward their one argument as a machine word: libcurl
// takes a long, a pointer or a curl_off_t there, all passed in one integer
// register on the platforms we build for (x86-64 and AArch64 Linux).
#include <dlfcn.h>

#include <cstdarg>

#include <curl/curl.h>

#undef curl_easy_setopt
#undef curl_easy_getinfo

namespace {

void* Library() {
  static void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  return handle;
}

template <class F>
F Resolve(const char* name) {
  void* lib = Library();
  return lib ? reinterpret_cast<F>(::dlsym(lib, name)) : nullptr;
}

#define VRN_CURL_FN(name) \
  static const auto fn = Resolve<decltype(&::name)>(#name)

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  VRN_CURL_FN(curl_global_init);
  return fn ? fn(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  VRN_CURL_FN(curl_easy_init);
  return fn ? fn() : nullptr;
}

void curl_easy_cleanup(CURL* h) {
  VRN_CURL_FN(curl_easy_cleanup);
  if (fn) fn(h);
}

CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  using Setopt = CURLcode (*)(CURL*, CURLoption, ...);
  static const auto fn = Resolve<Setopt>("curl_easy_setopt");
  va_list ap;
  va_start(ap, option);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return fn ? fn(h, option, arg) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  using Getinfo = CURLcode (*)(CURL*, CURLINFO, ...);
  static const auto fn = Resolve<Getinfo>("curl_easy_getinfo");
  va_list ap;
  va_start(ap, info);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return fn ? fn(h, info, arg) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_pause(CURL* h, int bitmask) {
  VRN_CURL_FN(curl_easy_pause);
  return fn ? fn(h, bitmask) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  VRN_CURL_FN(curl_easy_strerror);
  return fn ? fn(code) : "libcurl could not be loaded";
}

CURLM* curl_multi_init(void) {
  VRN_CURL_FN(curl_multi_init);
  return fn ? fn() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* m) {
  VRN_CURL_FN(curl_multi_cleanup);
  return fn ? fn(m) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  VRN_CURL_FN(curl_multi_add_handle);
  return fn ? fn(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  VRN_CURL_FN(curl_multi_remove_handle);
  return fn ? fn(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  VRN_CURL_FN(curl_multi_perform);
  return fn ? fn(m, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* ret) {
  VRN_CURL_FN(curl_multi_poll);
  return fn ? fn(m, extra_fds, extra_nfds, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* m) {
  VRN_CURL_FN(curl_multi_wakeup);
  return fn ? fn(m) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* m, int* msgs_in_queue) {
  VRN_CURL_FN(curl_multi_info_read);
  return fn ? fn(m, msgs_in_queue) : nullptr;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* s) {
  VRN_CURL_FN(curl_slist_append);
  return fn ? fn(list, s) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  VRN_CURL_FN(curl_slist_free_all);
  if (fn) fn(list);
}

void curl_free(void* p) {
  VRN_CURL_FN(curl_free);
  if (fn) fn(p);
}

CURLU* curl_url(void) {
  VRN_CURL_FN(curl_url);
  return fn ? fn() : nullptr;
}

const char* curl_url_strerror(CURLUcode code) {
  VRN_CURL_FN(curl_url_strerror);
  return fn ? fn(code) : "libcurl is not available";
}

void curl_url_cleanup(CURLU* u) {
  VRN_CURL_FN(curl_url_cleanup);
  if (fn) fn(u);
}

CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  VRN_CURL_FN(curl_url_set);
  return fn ? fn(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  VRN_CURL_FN(curl_url_get);
  return fn ? fn(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
