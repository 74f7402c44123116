// The backend domain choice and the client header.
#include "ui/support/domain_fallback.h"

#include <gtest/gtest.h>

namespace vantora::ui::support {
namespace {

// The active domain is a process-wide static, so it is reset before each test and again
// afterwards; otherwise one test's choice would leak into the next, or into tests outside this
// fixture.
class DomainFallbackTest : public ::testing::Test {
 protected:
  void SetUp() override { DomainFallbackManager::resetForTesting(); }
  void TearDown() override { DomainFallbackManager::resetForTesting(); }
  const QString primary = DomainFallbackManager::primaryDomain();
  const QString secondary = DomainFallbackManager::secondaryDomain();
};

// Matching ignores case and outer blanks and accepts subdomains of any depth, but needs the domain
// at the very end of the host with a dot before it.
TEST_F(DomainFallbackTest, HostsMatchOnlyWholeLabels) {
  EXPECT_TRUE(DomainFallbackManager::isVantoraDomain(primary));
  EXPECT_TRUE(DomainFallbackManager::isVantoraDomain(QStringLiteral("  API.") + primary.toUpper()));
  EXPECT_TRUE(DomainFallbackManager::isVantoraDomain(QStringLiteral("a.b.") + secondary));
  // These letters do end with the primary domain, but no dot separates them from the prefix, so a
  // plain endsWith on the domain would wrongly accept this host.
  EXPECT_FALSE(DomainFallbackManager::isVantoraDomain(QStringLiteral("evil") + primary));
  EXPECT_FALSE(DomainFallbackManager::isVantoraDomain(primary + QStringLiteral(".evil.org")));
  EXPECT_FALSE(DomainFallbackManager::isVantoraDomain(QString()));
}

TEST_F(DomainFallbackTest, OnlyAPrimaryFailureMovesAndOnlyAPrimarySuccessMovesBack) {
  // The secondary has index 1 and the unknown host index -1; markFailed acts on index 0 alone, so
  // the primary stays active.
  DomainFallbackManager::markFailed(secondary);
  DomainFallbackManager::markFailed(QStringLiteral("example.org"));
  EXPECT_EQ(DomainFallbackManager::activeDomain(), primary);

  DomainFallbackManager::markFailed(QStringLiteral("api.") + primary);
  EXPECT_EQ(DomainFallbackManager::activeDomain(), secondary);
  // With the secondary active, its own failure does not flip the choice back. A success on a
  // foreign host or an empty text finds no domain and leaves it alone too.
  DomainFallbackManager::markFailed(secondary);
  DomainFallbackManager::markSuccess(QStringLiteral("https://unrelated.example/x"));
  DomainFallbackManager::markSuccess(QString());
  EXPECT_EQ(DomainFallbackManager::activeDomain(), secondary);

  // The upper-case scheme is lower-cased before parsing, and the parsed host "cdn." plus the
  // primary is matched as a subdomain.
  DomainFallbackManager::markSuccess(QStringLiteral("HTTPS://cdn.") + primary + "/path?q=1");
  EXPECT_EQ(DomainFallbackManager::activeDomain(), primary);
  // A success selects the secondary even though no failure came before it. The port is no part of
  // the parsed host, so it does not disturb the match.
  DomainFallbackManager::markSuccess(QStringLiteral("https://x.") + secondary + ":8443/a");
  EXPECT_EQ(DomainFallbackManager::activeDomain(), secondary);
}

TEST_F(DomainFallbackTest, ReplacementKeepsSubdomainPortPathAndQuery) {
  EXPECT_EQ(DomainFallbackManager::replaceDomainInUrl(
                QStringLiteral("https://api.") + primary + ":8443/a/b?c=d#f", secondary),
            QStringLiteral("https://api.") + secondary + ":8443/a/b?c=d#f");
  // The replacement looks for both domains, so it also works from the secondary back to the
  // primary.
  EXPECT_EQ(DomainFallbackManager::replaceDomainInUrl(QStringLiteral("https://") + secondary + "/x",
                                                      primary),
            QStringLiteral("https://") + primary + "/x");
  // A host that only ends with the domain's letters is someone else's.
  const QString foreign = QStringLiteral("https://evil") + primary + "/x";
  EXPECT_EQ(DomainFallbackManager::replaceDomainInUrl(foreign, secondary), foreign);
  // Text that is no URL comes back as given, blanks included.
  EXPECT_EQ(DomainFallbackManager::replaceDomainInUrl(QStringLiteral(" http://[::1 "), secondary),
            QStringLiteral(" http://[::1 "));

  // Makes the secondary active, which the next check sees through applyActiveDomain.
  DomainFallbackManager::markFailed(primary);
  EXPECT_EQ(DomainFallbackManager::applyActiveDomain(QStringLiteral("https://") + primary + "/api"),
            QStringLiteral("https://") + secondary + "/api");
  // The alternative follows from the URL alone: the secondary is already active here, yet a
  // primary URL still gets the secondary as its alternative.
  EXPECT_EQ(DomainFallbackManager::alternativeDomainFor(QUrl(QStringLiteral("https://") + primary)),
            secondary);
  EXPECT_EQ(
      DomainFallbackManager::alternativeDomainFor(QUrl(QStringLiteral("https://") + secondary)),
      primary);
}

TEST_F(DomainFallbackTest, NetworkFailuresAreWorthTheOtherDomain) {
  EXPECT_TRUE(DomainFallbackManager::isFallbackEligibleError(Error(kBackendTlsFailed)));
  EXPECT_TRUE(DomainFallbackManager::isFallbackEligibleError(Error(kBackendSocketFailed)));
  // The code "anything" is not a transport code, so this passes through the text search alone, and
  // only because the text is lower-cased first.
  EXPECT_TRUE(DomainFallbackManager::isFallbackEligibleError(
      Error::WithText("anything", "Failed Host Lookup: x")));
  // An invalid URL would be just as invalid on the other domain, so it must not count as a network
  // failure.
  EXPECT_FALSE(DomainFallbackManager::isFallbackEligibleError(Error("backend_url_invalid")));
}

TEST(ClientHeaderTest, PlatformAndVersionAsTheBackendReadsThem) {
  struct Case {
    std::optional<QString> platform;
    std::optional<QString> version;
    QString header;
  };
  // Each row isolates a rule: "+x" is empty once cut at the plus and falls back to the default
  // version; "foo_vuru" loses its ending, and the remaining "foo" is unknown, so it becomes
  // "windows"; a version of blanks counts as empty.
  const Case cases[] = {
      {std::nullopt, QStringLiteral("+x"), QStringLiteral("windows/0.1.0-vuru.17")},
      {QStringLiteral("Android  "), QStringLiteral("1.2.3+9"), QStringLiteral("android/1.2.3")},
      {QStringLiteral("foo_vuru"), QStringLiteral("2.0.0"), QStringLiteral("windows/2.0.0")},
      {QStringLiteral("android-vuru"), QStringLiteral(" 3.1 "), QStringLiteral("android/3.1")},
      {QStringLiteral("linux"), QStringLiteral("   "), QStringLiteral("windows/0.1.0-vuru.17")},
      {QStringLiteral("WINDOWS"), QStringLiteral("0.11.2"), QStringLiteral("windows/0.11.2")},
  };
  for (const Case& c : cases) {
    // The platform is printed on a mismatch because the loop would otherwise not show which row
    // failed.
    EXPECT_EQ(buildVantoraClientHeader(c.platform, c.version), c.header)
        << c.platform.value_or("(absent)").toStdString();
  }
  // Without a version: the application's own, or the default when it declares none.
  EXPECT_EQ(buildVantoraClientHeader(std::nullopt), QStringLiteral("windows/") + resolveClientVersion());
}

}  // namespace
}  // namespace vantora::ui::support
