// A certificate authority made at test time, and server certificates it signs, so HTTPS tests
// run against a CA that only the test trusts. Never part of a product build.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/address.h"

namespace vantora::testing {

// A server's certificate and private key, PEM.
struct ServerIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};

class TestCa {
 public:
  // A fresh P-256 key and a self-signed CA certificate, valid from an hour ago for a week.
  static Result<TestCa> Create(std::string_view common_name = "Vantora Test CA");

  // The CA certificate: the one trust anchor a test client is given.
  const std::string& CertificatePem() const;
  Status WriteCertificatePem(const std::filesystem::path& path) const;

  // The CA's certificate and private key as two PEM files (the key readable by its owner
  // only), so another process of the test can sign with the same CA.
  Status Save(const std::filesystem::path& cert_path, const std::filesystem::path& key_path) const;
  // The CA that Save wrote; fails when the files are missing, do not decode, or the key does not
  // belong to the certificate.
  static Result<TestCa> Load(const std::filesystem::path& cert_path,
                             const std::filesystem::path& key_path);

  // A server certificate (serverAuth) for the given names, signed by this CA.
  Result<ServerIdentity> Issue(const std::vector<std::string>& dns_names,
                               const std::vector<netaddr::Address>& ip_addresses,
                               std::string_view common_name = "Vantora Test Server") const;
  // For "localhost" and 127.0.0.1.
  Result<ServerIdentity> IssueLoopback() const;

 private:
  struct State;
  explicit TestCa(std::shared_ptr<const State> state) : state_(std::move(state)) {}

  std::shared_ptr<const State> state_;
};

}  // namespace vantora::testing
