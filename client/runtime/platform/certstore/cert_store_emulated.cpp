// The emulated machine's trust store: the system's bundle, then the certificates added under
// the machine root (<machine root>/certs/root.json: {"roots": {"<name>": "<PEM>"}}).
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/certstore/cert_store.h"
#include "client/runtime/platform/certstore/cert_store_linux.h"
#include "client/runtime/platform/certstore/emulated_roots.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"

namespace vantora::platform::certstore {
namespace {

// Resolved on each call, so a process that moves to another machine root, as the tests do, reads
// and writes that root's table.
std::filesystem::path TablePath() { return MachinePath("certs/root.json"); }

// For a stored table of the wrong shape (code 13); `Refused` is for input the caller passed in
// (code 87).
Error TableError(std::string_view why) {
  return Error::Win(win::kErrorInvalidData, "certs/root.json: " + std::string(why));
}

Error Refused(std::string_view why) {
  return Error::Win(win::kErrorInvalidParameter, "certs: " + std::string(why));
}

// Deleters for the OpenSSL objects, so that each early return in `Certificates` frees them.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// The certificates of `pem` written out again as PEM, so the table holds nothing but them.
// Refuses text without a certificate and a block that does not decode.
Result<std::string> Certificates(std::string_view pem) {
  // The BIO reads `pem` in place, so the text has to outlive `in`. The explicit length is needed
  // because a string_view need not end in a null byte.
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  if (!in || !out) return Refused("out of memory");
  int count = 0;
  // Text between certificate blocks is skipped, which is how it drops out of the result. Null
  // comes back both at the end of the text and at a broken block, so the error queue has to tell
  // them apart.
  while (std::unique_ptr<X509, X509Free> cert{
      PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)}) {
    if (PEM_write_bio_X509(out.get(), cert.get()) != 1) return Refused("cannot encode");
    ++count;
  }
  // The end of the text reads as "no start line"; anything else is a block that is broken.
  const unsigned long last = ERR_peek_last_error();
  const bool clean_end = last == 0 || (ERR_GET_LIB(last) == ERR_LIB_PEM &&
                                       ERR_GET_REASON(last) == PEM_R_NO_START_LINE);
  // The error queue belongs to the thread; left there, the expected "no start line" entry could be
  // taken for a failure by later OpenSSL code.
  ERR_clear_error();
  // A good block followed by a damaged one leaves `count` at 1, so this check, not the next,
  // refuses it.
  if (!clean_end) return Refused("a certificate does not decode");
  if (count == 0) return Refused("no certificate in the text");
  char* data = nullptr;
  // `data` points into the buffer of `out`, so the text is copied before `out` is freed.
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

Result<std::string> TrustedRootsPem(const Context& ctx) {
  Result<std::string> pem = SystemRootsPem(ctx);
  if (!pem) return pem.error();
  Result<nlohmann::json> table = ReadTable(TablePath());
  if (!table) return table.error();
  auto roots = table->find("roots");
  if (roots == table->end() || roots->is_null()) return pem;
  if (!roots->is_object()) return TableError("roots is not an object");
  for (const auto& [name, certificates] : roots->items()) {
    if (!certificates.is_string())
      return TableError("the certificates of " + name + " are not text");
    // Without the line break, an END line could run into the next BEGIN line and hide that
    // certificate from a PEM reader.
    if (!pem->empty() && pem->back() != '\n') pem->push_back('\n');
    *pem += certificates.get<std::string>();
  }
  return pem;
}

// The text is decoded before the table is touched, so refused input never reaches `UpdateTable`.
Status AddEmulatedRoot(std::string_view name, std::string_view pem) {
  if (name.empty()) return Refused("empty name");
  Result<std::string> certificates = Certificates(pem);
  if (!certificates) return certificates.error();
  return UpdateTable(TablePath(), [&](nlohmann::json& table) -> Status {
    if (!table.is_object()) table = nlohmann::json::object();
    // Creates "roots" when it is absent and overwrites the whole entry, so adding "demo" twice
    // leaves the second text alone.
    table["roots"][std::string(name)] = *certificates;
    return OkStatus();
  });
}

Status RemoveEmulatedRoot(std::string_view name) {
  return UpdateTable(TablePath(), [&](nlohmann::json& table) -> Status {
    if (!table.is_object()) table = nlohmann::json::object();
    if (auto roots = table.find("roots"); roots != table.end() && roots->is_object()) {
      roots->erase(std::string(name));
    }
    return OkStatus();
  });
}

Result<std::string> DumpEmulatedRoots() {
  Result<nlohmann::json> table = ReadTable(TablePath());
  if (!table) return table.error();
  return table->dump(2);
}

}  // namespace vantora::platform::certstore
