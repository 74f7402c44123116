#include "ui/support/backend_http.h"

#include <curl/curl.h>

#include <memory>

#include "client/runtime/platform/certstore/cert_store.h"
#include "client/runtime/platform/namelookup/namelookup.h"
#include "ui/support/domain_fallback.h"

namespace vantora::ui::support {
namespace {

struct CurlDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

size_t DropBody(char*, size_t size, size_t count, void*) { return size * count; }

int StopWhenDone(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(context)->Done() ? 1 : 0;
}

// The kind of a transfer failure, as the domain fallback tells them apart.
const char* FailureKind(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return kBackendSocketFailed;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return kBackendTlsFailed;
    case CURLE_OPERATION_TIMEDOUT:
      return kBackendTimeout;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP_RETURNED_ERROR:
      return kBackendProtocolFailed;
    default:
      return "backend_post_failed";
  }
}

std::string UrlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

Result<int> PostToBackend(const Context& ctx, const std::string& url,
                          const BackendHeaders& headers, const std::string& body,
                          const BackendHttpOptions& options) {
  std::unique_ptr<CURLU, CurlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return Error::WithText("backend_url_invalid", "backend URL does not parse");
  }
  if (UrlPart(parsed.get(), CURLUPART_SCHEME) != "https") {
    return Error::WithText("backend_url_invalid", "backend URL is not https");
  }
  const std::string host = UrlPart(parsed.get(), CURLUPART_HOST);
  const std::string port = UrlPart(parsed.get(), CURLUPART_PORT);

  // The name through the platform's lookup; the connection goes to what it answered.
  Result<std::vector<netaddr::Address>> addresses = platform::namelookup::Resolve(ctx, host);
  if (!addresses || addresses->empty()) {
    const std::string cause = addresses ? "no address" : addresses.error().Text();
    return Error::WithText("backend_host_lookup_failed",
                           "failed host lookup: " + host + ": " + cause);
  }
  const netaddr::Address& address = addresses->front();
  const std::string target = address.Is6() ? "[" + address.ToString() + "]" : address.ToString();
  const std::string connect_to =
      host + ":" + port + ":" + target + ":" +
      (options.connect_port ? std::to_string(*options.connect_port) : port);

  std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
  if (!easy) return Error("backend_post_failed");
  CURL* e = easy.get();
  std::unique_ptr<curl_slist, CurlDeleter> connect_list(
      curl_slist_append(nullptr, connect_to.c_str()));
  // No "Expect: 100-continue" round: the body goes with the request.
  std::unique_ptr<curl_slist, CurlDeleter> header_list(curl_slist_append(nullptr, "Expect:"));
  for (const auto& [name, value] : headers) {
    curl_slist* grown = curl_slist_append(header_list.get(), (name + ": " + value).c_str());
    if (grown == nullptr) return Error("backend_post_failed");
    (void)header_list.release();
    header_list.reset(grown);
  }

  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_list.get());
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The anchors TLS verifies the backend against: the machine's trust store, or a test's CA.
  std::string trusted;
  if (options.trusted_ca_pem) {
    trusted = *options.trusted_ca_pem;
  } else {
    Result<std::string> roots = platform::certstore::TrustedRootsPem(ctx);
    if (!roots) return roots.error();
    trusted = std::move(*roots);
  }
  curl_blob ca_blob{};
  ca_blob.data = trusted.data();
  ca_blob.len = trusted.size();
  ca_blob.flags = CURL_BLOB_COPY;
  curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca_blob);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                   static_cast<long>((options.connect_timeout + options.head_timeout +
                                      options.body_timeout)
                                         .count()));
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &DropBody);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &StopWhenDone);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ctx);

  const CURLcode code = curl_easy_perform(e);
  if (code == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) {
    return ctx.Err().value_or(CanceledError());
  }
  if (code != CURLE_OK) {
    return Error::WithText(FailureKind(code), std::string("backend POST to ") + host + ": " +
                                                  curl_easy_strerror(code));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<int>(status);
}

}  // namespace vantora::ui::support
