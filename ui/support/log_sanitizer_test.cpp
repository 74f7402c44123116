// The UI's masking of log and crash-report text.
#include "ui/support/log_sanitizer.h"

#include <gtest/gtest.h>

#include "testing/support/credential_lines.h"

namespace vantora::ui::support {
namespace {

// Four of the tests are tables: a row holds one input and the exact text that each operation must
// return, so a change in a mask's name, its extent or the text around it shows as a mismatch.
// Their closing loops hand the raw input to both operations. Two more tests draw on tables in
// testing/support: one asks only that the listed secrets are gone, the other that look-alike lines
// come back unchanged. The last one feeds a very long run to the crash-report form. The tests
// share no state and need no order.
struct Case {
  const char* name;
  QString input;
  QString log;    // sanitize
  QString crash;  // sanitizeCrashReport
};

// Standard Base64 with padding, computed here so that a row shows the readable text behind its
// blob. The 36-byte link below gives 48 characters without padding; the 29-byte harmless text
// gives 40, ending in one `=`.
QString B64(const char* text) { return QString::fromLatin1(QByteArray(text).toBase64()); }

TEST(LogSanitizerTest, PassesAsTheyApplyToLogAndCrashText) {
  // Both blobs are Base64 of readable text, but only this one decodes to a service link, and only
  // this one is expected to be masked.
  const QString link_blob = B64("https://vantora.app/sub/abcdefgh1234");
  const QString plain_blob = B64("just some harmless words here");
  // The letter `a` is both a hex digit and a Base64 character, so a run of 64 could pass for a
  // blob. It must stay when bare and go when a label such as `token:` stands before it.
  const QString digest(64, QLatin1Char('a'));
  const Case cases[] = {
      {"empty", "", "", ""},
      {"loopback v6", "bind ::1 ok", "bind ::1 ok", "bind [MASKED-IPV6] ok"},
      {"public v6", "peer 2001:db8::7 up", "peer [MASKED-IPV6] up", "peer [MASKED-IPV6] up"},
      {"clock time stays", "at 12:34:56 done", "at 12:34:56 done", "at 12:34:56 done"},
      {"bracketed year", "[2024]", "[MASKED-IPV6]", "[MASKED-IPV6]"},
      {"v4 and loopback", "to 8.8.8.8 via 127.0.0.1 and 0.0.0.0",
       "to [MASKED-IP] via 127.0.0.1 and 0.0.0.0", "to [MASKED-IP] via 127.0.0.1 and 0.0.0.0"},
      {"version is no address", "v1.2.3.4.5", "v1.2.3.4.5", "v1.2.3.4.5"},
      {"loopback client of an access log", "127.0.0.1:5555 accepted tcp:example.com:443",
       "[MASKED-CLIENT]:5555 accepted tcp:[MASKED-DEST]:443",
       "[MASKED-CLIENT]:5555 accepted tcp:[MASKED-DEST]:443"},
      {"subscription link", "get https://vantora.app/sub/AbCdEf123456 now",
       "get [MASKED-SUBSCRIPTION-URL] now", "get [MASKED-SUBSCRIPTION-URL] now"},
      {"deep link", "open vantora://import?x=1", "open [MASKED-SUBSCRIPTION-URL]",
       "open [MASKED-SUBSCRIPTION-URL]"},
      {"subscription blob", "cfg " + link_blob + " end", "cfg [MASKED-SUBSCRIPTION-BASE64] end",
       "cfg [MASKED-SUBSCRIPTION-BASE64] end"},
      {"harmless blob", "cfg " + plain_blob + " end", "cfg " + plain_blob + " end",
       "cfg " + plain_blob + " end"},
      {"digest stays", "sha " + digest, "sha " + digest, "sha " + digest},
      {"labelled digest", "token: " + digest, "token=[MASKED]", "token=[MASKED]"},
      {"proxy link", "vless://uuid-secret@host.example.org:443?x",
       "vless://[MASKED-AUTH]@host.example.org:443?x",
       "vless://[MASKED-AUTH]@[MASKED-DOMAIN]:443?x"},
      {"key value with colon", "password: hunter2", "password=[MASKED]", "password=[MASKED]"},
      {"masked once", "token=[MASKED-PARAM]", "token=[MASKED-PARAM]", "token=[MASKED-PARAM]"},
      {"json secret", R"({"device_id":"abc"})", R"({"device_id": "[MASKED]"})",
       R"({"device_id": "[MASKED]"})"},
      {"uuid", "id 123e4567-e89b-12d3-a456-426614174000", "id [MASKED-UUID]",
       "id [MASKED-UUID]"},
      {"hwid header", "X-HWID: 0123abcd", "x-hwid: [MASKED-HWID]", "x-hwid: [MASKED-HWID]"},
      {"email and url", "mail a.b@example.com at http://site.example.org/x",
       "mail a.b@example.com at http://site.example.org/x", "mail [MASKED-EMAIL] at [MASKED-URL]"},
      {"user folder", R"(C:\Users\ivan\AppData\x.log and /home/ivan/x)",
       R"(C:\Users\ivan\AppData\x.log and /home/ivan/x)",
       R"([USER_DIR]\AppData\x.log and /[USER_DIR]/x)"},
      {"domain and frame", "host api.example.com at qrc:/qt/qml/main.qml:12",
       "host api.example.com at qrc:/qt/qml/main.qml:12",
       "host [MASKED-DOMAIN] at qrc:/qt/qml/main.qml:12"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the row's name tells
  // which one failed.
  for (const Case& c : cases) {
    EXPECT_EQ(LogSanitizer::sanitize(c.input), c.log) << c.name;
    EXPECT_EQ(LogSanitizer::sanitizeCrashReport(c.input), c.crash) << c.name;
  }
}

// Checks absence only, so lines can join the shared table without an expected output. The exact
// masks are fixed in the next test.
TEST(LogSanitizerTest, ProxyCredentialsGoWhateverTheHostForm) {
  for (const vantora::testing::CredentialLine& c : vantora::testing::CredentialLines()) {
    const QString line = QString::fromUtf8(c.line.data(), c.line.size());
    // The two results live in the braced list until the loop ends, which keeps the reference `out`
    // valid.
    for (const QString& out : {LogSanitizer::sanitize(line), LogSanitizer::sanitizeCrashReport(line)}) {
      for (std::string_view secret : c.secrets) {
        // A secret in the table must not be empty: any string contains the empty one, so the check
        // would fail on every output. The size is passed because a string_view need not end in a
        // null.
        EXPECT_FALSE(out.contains(QString::fromUtf8(secret.data(), secret.size())))
            << c.name << ": " << out.toStdString();
      }
    }
  }
}

TEST(LogSanitizerTest, ProxyCredentialMasks) {
  // The credentials and the host get separate masks, while scheme, port and fragment stay. In
  // crash text the http link becomes one [MASKED-URL], but trojan, tuic and socks5 links keep
  // their shape. In the query row `obfs` stays although `obfs-password` is masked, and the mask
  // ends at the `&`, so `sni=a` survives.
  const Case cases[] = {
      {"share link to a bracketed IPv6 host", "trojan://pw@[2606:4700::1111]:443#t",
       "trojan://[MASKED-AUTH]@[MASKED-IPV6]:443#t", "trojan://[MASKED-AUTH]@[MASKED-IPV6]:443#t"},
      {"tuic", "tuic://user:pw@203.0.113.9:443", "tuic://[MASKED-AUTH]@[MASKED-IP]:443",
       "tuic://[MASKED-AUTH]@[MASKED-IP]:443"},
      {"http proxy", "proxy http://user:pw@203.0.113.20:3128 ok",
       "proxy http://[MASKED-AUTH]@[MASKED-IP]:3128 ok", "proxy [MASKED-URL] ok"},
      {"socks proxy", "socks5://user:pw@10.1.1.1:1080", "socks5://[MASKED-AUTH]@[MASKED-IP]:1080",
       "socks5://[MASKED-AUTH]@[MASKED-IP]:1080"},
      {"obfs password query", "x?obfs=salamander&obfs-password=pw&sni=a",
       "x?obfs=salamander&obfs-password=[MASKED-PARAM]&sni=a",
       "x?obfs=salamander&obfs-password=[MASKED-PARAM]&sni=a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogSanitizer::sanitize(c.input), c.log) << c.name;
    EXPECT_EQ(LogSanitizer::sanitizeCrashReport(c.input), c.crash) << c.name;
  }
}

// A link on the service's domains goes whole in every spelling; links elsewhere keep the masks
// of their own shapes, and look-alike hosts are no service hosts.
TEST(LogSanitizerTest, ServiceLinksGoWholeInEverySpelling) {
  const Case cases[] = {
      {"plain", "fetch https://sub.vantora.app/s/tok ok", "fetch [MASKED-SUBSCRIPTION-URL] ok",
       "fetch [MASKED-SUBSCRIPTION-URL] ok"},
      {"JSON-escaped", R"({"url":"https:\/\/sub.vantora.app\/s\/tok"})",
       R"({"url":"[MASKED-SUBSCRIPTION-URL]"})", R"({"url":"[MASKED-SUBSCRIPTION-URL]"})"},
      {"with user information", "https://u:pw@sub.vantora.app/s/tok", "[MASKED-SUBSCRIPTION-URL]",
       "[MASKED-SUBSCRIPTION-URL]"},
      {"request line", "GET /s/tok HTTP/1.1", "GET /s/[MASKED-TOKEN] HTTP/1.1",
       "GET /s/[MASKED-TOKEN] HTTP/1.1"},
      {"percent-encoded in a deep link",
       "open vantora://import/https%3A%2F%2Fsub.vantora.app%2Fs%2Ftok now",
       "open [MASKED-SUBSCRIPTION-URL] now", "open [MASKED-SUBSCRIPTION-URL] now"},
      {"percent-encoded in another link",
       "redirect https://example.com/r?to=https%3A%2F%2Fsub.vantora.app%2Fs%2Ftok&x=1 done",
       "redirect https://example.com/r?to=[MASKED-SUBSCRIPTION-URL] done",
       "redirect [MASKED-URL] done"},
      {"look-alike host stays", "GET https://vantora.app.example.com/s/x ok",
       "GET https://vantora.app.example.com/s/x ok", "GET [MASKED-URL] ok"},
      {"other domain stays", "GET https://notvantora.app/s/x ok", "GET https://notvantora.app/s/x ok",
       "GET [MASKED-URL] ok"},
      {"password holding an @", "http://user:p@ss@203.0.113.20:3128",
       "http://[MASKED-AUTH]@[MASKED-IP]:3128", "[MASKED-URL]"},
      {"JSON-escaped user and password", R"("http:\/\/user:pw@proxy.example.net:8080")",
       R"("http:\/\/[MASKED-AUTH]@proxy.example.net:8080")",
       R"("http:\/\/[MASKED-AUTH]@[MASKED-DOMAIN]:8080")"},
      // Where the mask starts and ends in the other spellings.
      {"after a label, without a scheme", "label:sub.vantora.app/s/tok",
       "label:[MASKED-SUBSCRIPTION-URL]", "label:[MASKED-SUBSCRIPTION-URL]"},
      {"protocol-relative", "href=//sub.vantora.app/s/tok ok", "href=[MASKED-SUBSCRIPTION-URL] ok",
       "href=[MASKED-SUBSCRIPTION-URL] ok"},
      {"escaped inside another JSON string",
       R"({"b":"{\"u\":\"https:\\/\\/sub.vantora.app\\/s\\/tok\"}"})",
       R"({"b":"{\"u\":\"[MASKED-SUBSCRIPTION-URL]\"}"})",
       R"({"b":"{\"u\":\"[MASKED-SUBSCRIPTION-URL]\"}"})"},
      {"\\u002f escapes", R"("https:\u002F\u002Fsub.vantora.app\u002Fs\u002Ftok\u0022,")",
       R"("[MASKED-SUBSCRIPTION-URL]\u0022,")", R"("[MASKED-SUBSCRIPTION-URL]\u0022,")"},
      {"percent-encoded twice", "r?to=https%253A%252F%252Fsub.vantora.app%252Fs%252Ftok end",
       "r?to=[MASKED-SUBSCRIPTION-URL] end", "r?to=[MASKED-SUBSCRIPTION-URL] end"},
      {"after escapes in the same run", R"("x\u003d%3D\\/https:\/\/sub.vantora.app\/s\/tok")",
       R"("x\u003d%3D\\/[MASKED-SUBSCRIPTION-URL]")",
       R"("x\u003d%3D\\/[MASKED-SUBSCRIPTION-URL]")"},
      {"fullwidth host", "get https://\uff53\uff55\uff42.vantora\uff0eapp./s/tok ok",
       "get [MASKED-SUBSCRIPTION-URL] ok", "get [MASKED-SUBSCRIPTION-URL] ok"},
      {"host named without a link stays", "resolve sub.vantora.app: ok",
       "resolve sub.vantora.app: ok", "resolve [MASKED-DOMAIN]: ok"},
      {"service name as the user of another host", "GET https://sub.vantora.app@example.com/x ok",
       "GET https://[MASKED-AUTH]@example.com/x ok", "GET [MASKED-URL] ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogSanitizer::sanitize(c.input), c.log) << c.name;
    EXPECT_EQ(LogSanitizer::sanitizeCrashReport(c.input), c.crash) << c.name;
  }
}

// What stays around the secrets of the shared table's other spellings.
TEST(LogSanitizerTest, OtherSpellingsKeepWhatIsNoSecret) {
  // The path row keeps its encoded `/s/` and loses only the token. In the escaped-quote row the
  // value must run past `\"` to the quote after `b`; ending at the first quote would leave `b` in
  // the text. The access-token mask stops at `&` in log text, but in crash text the whole link
  // goes.
  const Case cases[] = {
      {"service link with backslashes", R"(fetch https:\\sub.vantora.app\s\tok failed)",
       "fetch [MASKED-SUBSCRIPTION-URL] failed", "fetch [MASKED-SUBSCRIPTION-URL] failed"},
      {"percent-encoded subscription path", "GET %2Fs%2Ftok HTTP/1.1",
       "GET %2Fs%2F[MASKED-TOKEN] HTTP/1.1", "GET %2Fs%2F[MASKED-TOKEN] HTTP/1.1"},
      {"access token", "GET https://api.example.com/me?access_token=abc&x=1",
       "GET https://api.example.com/me?access_token=[MASKED-PARAM]&x=1", "GET [MASKED-URL]"},
      {"bot token in a path", "POST /bot123456789:AAbbCCddEEffGGhhIIjjKKllMMnnOOppQQr/getUpdates",
       "POST /bot[MASKED-BOT-TOKEN]/getUpdates", "POST /bot[MASKED-BOT-TOKEN]/getUpdates"},
      {"legacy shadowsocks link", "node ss://YWVzLTI1Ni1nY206cHdAaG9zdDo4Mzg4#home",
       "node ss://[MASKED-SS-PAYLOAD]#home", "node ss://[MASKED-SS-PAYLOAD]#home"},
      {"proxy account member", R"({"user":"u","pass":"pw"})", R"({"user":"u","pass": "[MASKED]"})",
       R"({"user":"u","pass": "[MASKED]"})"},
      {"password holding an escaped quote", R"({"password":"a\"b","n":1})",
       R"({"password": "[MASKED]","n":1})", R"({"password": "[MASKED]","n":1})"},
      {"share-link password holding an @", "trojan://p@w:1@host.example.org:443#t",
       "trojan://[MASKED-AUTH]@host.example.org:443#t",
       "trojan://[MASKED-AUTH]@[MASKED-DOMAIN]:443#t"},
      {"another site's link naming the service in its path",
       "GET https://example.com/vantora.app/page ok", "GET https://example.com/vantora.app/page ok",
       "GET [MASKED-URL] ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogSanitizer::sanitize(c.input), c.log) << c.name;
    EXPECT_EQ(LogSanitizer::sanitizeCrashReport(c.input), c.crash) << c.name;
  }
}

// A long run of "a." (where an expression's backtracking would cost the square of its length,
// or make the engine give up) does not keep the crash-report masking from the names after it.
TEST(LogSanitizerTest, CrashReportMasksNamesAfterALongDottedRun) {
  // 131,072 repeats of two characters make 262,144; work growing with the square of that would be
  // some 69 billion steps.
  const QString run = QStringLiteral("a.").repeated(128 * 1024);
  // The run itself must come back unchanged, and both names after it must still be masked. Only
  // the crash form is tested, as domain and e-mail masks belong to it.
  EXPECT_EQ(LogSanitizer::sanitizeCrashReport(run + " then api.example.com, mail x@example.org"),
            run + " then [MASKED-DOMAIN], mail [MASKED-EMAIL]");
}

// Only `sanitize` is held to leaving these lines alone: the crash form masks other hosts' links
// and domain names too, as the look-alike rows above show.
TEST(LogSanitizerTest, LookAlikeServiceHostsStay) {
  for (std::string_view line : vantora::testing::LookAlikeServiceLines()) {
    const QString text = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
    EXPECT_EQ(LogSanitizer::sanitize(text), text) << text.toStdString();
  }
}

}  // namespace
}  // namespace vantora::ui::support
