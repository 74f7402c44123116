#include "client/runtime/profile/subscription/mask.h"

#include <gtest/gtest.h>

#include "client/runtime/profile/subscription/url.h"

namespace vantora::profile::subscription {
namespace {

TEST(MaskTest, Links) {
  const struct {
    std::string_view link;
    std::string_view masked;
  } cases[] = {
      {"https://user:pw@sub.example.com/sub/abcdefghijklmnopqrstuvwxyz012345?x=1#f",
       "https://sub.example.com/sub/abcd***?***"},
      {"  HTTPS://sub.example.com:8443/api/v1/abcd/TOKEN123  ",
       "https://sub.example.com:8443/api/v1/***/TOKE***"},
      {"https://sub.example.com", "https://sub.example.com"},
      {"https://sub.example.com/", "https://sub.example.com/"},
      {"https://sub.example.com//Sub//tokentoken/", "https://sub.example.com//Sub//toke***/"},
      {"https://sub.example.com/sub/%41bcdefg", "https://sub.example.com/sub/Abcd***"},
      {"https://sub.example.com/sub?", "https://sub.example.com/sub?***"},
      {"http://[::1]:8080/sub/x", "http://[::1]:8080/sub/***"},
      {"", ""},
      {"   ", ""},
      // Not links: the shape decides.
      {"abcdefghij", "abcd***"},
      {"abc", "***"},
      {"sub/abcdefgh/ij", "sub/abcd***/***"},
      {"https://host-only-no-path", "https://host-only-no-path"},
      {"https://sub.example.com/sub/abc%zzdefgh?q=1", "https://sub.example.com/sub/abc%***?***"},
      // A malformed link never shows its user information, path or query.
      {"https://user:secret@sub.example.com/sub/abc%zzdefgh?q=1",
       "https://sub.example.com/sub/abc%***?***"},
      {"https://user:secret@bad host", "https://bad host"},
      {"user:secret@sub.example.com/tokentoken", "sub.***/toke***"},
      {"user:secret@tokentoken", "toke***"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskSubscriptionURL(c.link), c.masked) << c.link;
  }
}

TEST(MaskTest, TokensAndSegments) {
  EXPECT_EQ(maskToken("  abcdef "), "abcd***");
  EXPECT_EQ(maskToken("abcd"), "***");
  EXPECT_EQ(maskToken("   "), "");
  EXPECT_EQ(maskToken("привет"), "\xD0\xBF\xD1\x80***");  // cut by bytes
  EXPECT_TRUE(isPublicPathSegment("SUB-SECRET-LINK"));
  EXPECT_TRUE(isPublicPathSegment("Windows"));
  EXPECT_FALSE(isPublicPathSegment("subs"));
  EXPECT_EQ(maskPath("/"), "/");
  EXPECT_EQ(maskPath(""), "");
  EXPECT_EQ(maskPath("/v2/profiles/abcdefgh"), "/v2/profiles/abcd***");
}

TEST(MaskTest, SanitizeReplacesPlainAndQueryEscapedLinks) {
  const std::string link = "https://sub.example.com/sub/abcdefghijkl?k=v";
  const std::string escaped = QueryEscape(link);
  EXPECT_EQ(escaped, "https%3A%2F%2Fsub.example.com%2Fsub%2Fabcdefghijkl%3Fk%3Dv");
  const std::string message =
      "Get \"" + link + "\": failed; redirect=" + escaped + " again " + link;
  const std::string masked = "https://sub.example.com/sub/abcd***?***";
  EXPECT_EQ(SanitizeErrorString(message, "  " + link + " "),
            "Get \"" + masked + "\": failed; redirect=" + masked + " again " + masked);
  EXPECT_EQ(SanitizeErrorString("", link), "");
  EXPECT_EQ(SanitizeErrorString("unrelated", " "), "unrelated");
}

TEST(MaskTest, SanitizeURLErrorMasksTheRecordedURLAndTheCause) {
  const std::string link = "https://sub.example.com/sub/abcdefghijkl";
  URLOperationError err{"Get", "https://other.example.com/r/secretsecret?t=1",
                        Error::WithText("", "dial failed for " + link)};
  URLOperationError cleaned = sanitizeURLError(err, link);
  EXPECT_EQ(cleaned.Text(),
            "Get \"https://other.example.com/***/secr***?***\": dial failed for "
            "https://sub.example.com/sub/abcd***");
  // A URL that masks to nothing falls back to the link's mask.
  err.URL = "";
  EXPECT_EQ(sanitizeURLError(err, link).URL, "https://sub.example.com/sub/abcd***");
  EXPECT_EQ(sanitizeURLError(Error::WithText("x", "boom " + link), link).Text(),
            "boom https://sub.example.com/sub/abcd***");
}

TEST(UrlTest, ParseRefusesWhatARequestLineCannotCarry) {
  for (std::string_view bad : {"https://h/a\x01", "https://h/%zz", "https://h:80x/",
                               "https://[::1/", "https://h o/", ":foo", "1a:b/c", "https:///sub/x",
                               "https://h%41/", "https://h/#a%zz", "/relative", "http:opaque"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
  // The query is sent as written; a path is written back only when the link has one.
  EXPECT_EQ(ParseURL("https://h?%zz")->RequestURL(), "https://h?%zz");
  EXPECT_EQ(ParseURL("https://h/")->RequestURL(), "https://h/");
  EXPECT_EQ(ParseURL("https://[fe80::1%25eth0]:8443/x")->host, "[fe80::1%25eth0]:8443");
  // The host as libcurl, which makes the connection, reads it.
  EXPECT_EQ(ParseURL("http://127.1/")->Hostname(), "127.0.0.1");
  Result<ParsedURL> u = ParseURL("HTTPS://u:p@Example.COM:8443/a%20b/c?x=%zz#frag");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->user, "u:p");
  EXPECT_EQ(u->host, "Example.COM:8443");
  EXPECT_EQ(u->Hostname(), "Example.COM");
  EXPECT_EQ(u->path, "/a b/c");
  EXPECT_EQ(u->RequestURL(), "https://Example.COM:8443/a%20b/c?x=%zz");
  EXPECT_TRUE(IsLoopbackHost(" LocalHost "));
  EXPECT_TRUE(IsLoopbackHost("127.1.2.3"));
  EXPECT_TRUE(IsLoopbackHost("::1"));
  EXPECT_TRUE(IsLoopbackHost("::ffff:127.0.0.1"));
  EXPECT_FALSE(IsLoopbackHost("localhost.example.com"));
  EXPECT_FALSE(IsLoopbackHost("128.0.0.1"));
}

TEST(UrlTest, OriginsNameSchemeHostAndPortWithTheDefaultPortWrittenOut) {
  struct Case {
    std::string url, origin;
  } cases[] = {
      {"https://Sub.Example.COM/sub/x", "https://sub.example.com:443"},
      {"https://sub.example.com:443/other?q", "https://sub.example.com:443"},
      {"https://sub.example.com:0443/", "https://sub.example.com:443"},
      {"https://sub.example.com:/", "https://sub.example.com:443"},
      {"https://sub.example.com:8443/", "https://sub.example.com:8443"},
      {"http://sub.example.com/", "http://sub.example.com:80"},
      {"http://u:p@127.0.0.1:8080/a", "http://127.0.0.1:8080"},
      {"http://[::1]/", "http://[::1]:80"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
  };
  for (const Case& c : cases) {
    Result<ParsedURL> u = ParseURL(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->Origin(), c.origin) << c.url;
  }
}

}  // namespace
}  // namespace vantora::profile::subscription
