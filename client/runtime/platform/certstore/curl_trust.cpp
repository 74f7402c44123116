#include "client/runtime/platform/certstore/curl_trust.h"

#include "client/runtime/platform/certstore/cert_store.h"

namespace vantora::platform::certstore {

Result<std::string> CurlTrustedPem(const Context& ctx,
                                   const std::optional<std::string>& test_ca_pem) {
  if (test_ca_pem) return *test_ca_pem;
  return TrustedRootsPem(ctx);
}

void TrustOnly(CURL* easy, const std::string& pem) {
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!pem.empty()) {
    // CURL_BLOB_COPY: the handle keeps its own copy, so `pem` need not outlive the call.
    curl_blob ca{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
  }
  // Set to null, libcurl loads no CA file or folder besides the blob.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
}

}  // namespace vantora::platform::certstore
