/*
 * Checks the merged trust store on a temporary machine root, from adding and removing certificates
 * to refused input and a malformed table. The fixture first records the certificates of the
 * system's own bundle, since these differ from host to host, and the tests state what they expect
 * relative to that set. Certificates are compared as sets of DER encodings, so their order,
 * duplicates and the layout of the PEM text do not matter. Changes go through the functions that
 * edit the table, save for one test that writes a malformed file by hand.
 */
#include "client/runtime/platform/certstore/cert_store.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/certstore/cert_store_linux.h"
#include "client/runtime/platform/certstore/emulated_roots.h"
#include "client/runtime/platform/machine/test_support.h"
#include "testing/httpserver/test_ca.h"

namespace vantora::platform::certstore {
namespace {

using vantora::testing::TestCa;

// The DER of every certificate in a PEM text, as a set: what a TLS client would trust.
std::set<std::string> Anchors(const std::string& pem) {
  std::set<std::string> out;
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // Stops at the first block that does not parse as well as at the end, so damaged text gives a
  // shorter set, not an error.
  while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    // With a null `der`, `i2d_X509` allocates the buffer itself, hence the `OPENSSL_free` below.
    const int len = i2d_X509(cert, &der);
    out.insert(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
    OPENSSL_free(der);
    X509_free(cert);
  }
  BIO_free(in);
  return out;
}

// Expects at least one certificate in the CA's text, since `begin()` of an empty set must not be
// dereferenced.
std::string Der(const TestCa& ca) { return *Anchors(ca.CertificatePem()).begin(); }

Result<std::string> Roots() { return TrustedRootsPem(Context::Background()); }

class CertStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read past the emulated table, so the baseline holds no added certificate.
    Result<std::string> system = SystemRootsPem(Context::Background());
    ASSERT_TRUE(system) << system.error().Text();
    system_ = Anchors(*system);
  }

  machine_test::TempMachineRoot root_;
  std::set<std::string> system_;
};

TEST_F(CertStoreTest, AddedCertificatesAreTrustedBesideTheSystemsUntilRemoved) {
  Result<TestCa> demo = TestCa::Create("Demo CA");
  Result<TestCa> other = TestCa::Create("Other CA");
  ASSERT_TRUE(demo && other);

  Result<std::string> before = Roots();
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_EQ(Anchors(*before), system_);

  ASSERT_TRUE(AddEmulatedRoot("demo", demo->CertificatePem()));
  ASSERT_TRUE(AddEmulatedRoot("other", other->CertificatePem()));
  std::set<std::string> expected = system_;
  expected.insert(Der(*demo));
  expected.insert(Der(*other));
  Result<std::string> added = Roots();
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_EQ(Anchors(*added), expected);

  // A name holds what it was given last; removing it takes only its own certificates away.
  Result<TestCa> renewed = TestCa::Create("Demo CA");
  ASSERT_TRUE(renewed);
  ASSERT_TRUE(AddEmulatedRoot("demo", renewed->CertificatePem()));
  ASSERT_TRUE(RemoveEmulatedRoot("other"));
  ASSERT_TRUE(RemoveEmulatedRoot("never-added"));
  // Starting again from the system's set means that both the first "demo" certificate and "other"
  // have to be gone.
  expected = system_;
  expected.insert(Der(*renewed));
  Result<std::string> after = Roots();
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(Anchors(*after), expected);
}

TEST_F(CertStoreTest, TextThatIsNotCertificatesIsRefusedAndChangesNothing) {
  Result<TestCa> ca = TestCa::Create();
  ASSERT_TRUE(ca);
  ASSERT_TRUE(AddEmulatedRoot("kept", ca->CertificatePem()));
  // Taken with one entry in the table, so the comparison below would show that entry lost or
  // altered.
  Result<std::string> dump = DumpEmulatedRoots();
  ASSERT_TRUE(dump);

  std::string broken = ca->CertificatePem();
  // Overwrites the 10th to 17th characters after the BEGIN line with a character outside the
  // base64 alphabet. The BEGIN and END lines stay whole, so the block is found but does not
  // decode.
  broken.replace(broken.find('\n') + 10, 8, "!!!!!!!!");
  const struct {
    const char* what;
    std::string name;
    std::string pem;
  } kCases[] = {
      {"empty text", "x", ""},
      {"no PEM block", "x", "not a certificate\n"},
      {"a damaged block", "x", broken},
      {"a good certificate, then a damaged one", "x", ca->CertificatePem() + broken},
      {"an empty name", "", ca->CertificatePem()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Status s = AddEmulatedRoot(c.name, c.pem);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().HasWinCode(win::kErrorInvalidParameter)) << s.error().Text();
    EXPECT_EQ(DumpEmulatedRoots().value_or(""), *dump);
  }
}

TEST_F(CertStoreTest, EachMachineTrustsOnlyWhatWasAddedToIt) {
  Result<TestCa> ca = TestCa::Create();
  ASSERT_TRUE(ca);
  {
    machine_test::TempMachineRoot other;
    ASSERT_TRUE(AddEmulatedRoot("demo", ca->CertificatePem()));
    Result<std::string> there = Roots();
    ASSERT_TRUE(there);
    // Shows that the certificate did arrive there, so its absence below cannot come from an add
    // that did nothing.
    EXPECT_TRUE(Anchors(*there).contains(Der(*ca)));
  }
  Result<std::string> here = Roots();
  ASSERT_TRUE(here);
  EXPECT_FALSE(Anchors(*here).contains(Der(*ca)));
}

TEST_F(CertStoreTest, AnUnreadableTableIsAnErrorNotAnEmptyStore) {
  std::filesystem::create_directories(root_.path() / "certs");
  // Valid JSON of the wrong shape, which gets as far as the object check in `TrustedRootsPem`. The
  // temporary stream closes at the end of the statement, so the text is on disk before `Roots`
  // reads it.
  std::ofstream(root_.path() / "certs" / "root.json") << R"({"roots": ["not", "an", "object"]})";
  Result<std::string> roots = Roots();
  ASSERT_FALSE(roots);
  EXPECT_TRUE(roots.error().HasWinCode(win::kErrorInvalidData)) << roots.error().Text();
}

}  // namespace
}  // namespace vantora::platform::certstore
