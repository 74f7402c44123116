// The fetch client against a real loopback gateway (HTTPS with a CA made at test time).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/platform/certstore/emulated_roots.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/namelookup/emulated_answers.h"
#include "client/runtime/profile/subscription/client.h"
#include "client/runtime/profile/subscription/errors.h"
#include "client/runtime/profile/subscription/hwid.h"
#include "testing/httpserver/http_server.h"

namespace vantora::profile::subscription {
namespace {

using namespace std::chrono_literals;
using vantora::testing::HttpServer;
using vantora::testing::HttpServerOptions;
using vantora::testing::RecordedRequest;
using vantora::testing::Reply;
using vantora::testing::TestCa;

// 32 characters. Where a failure text quotes a link, the tests expect only the first four of them,
// as in "/sub/abcd***".
constexpr std::string_view kToken = "abcdefghijklmnopqrstuvwxyz012345";
// Two outbounds with different tags, so that a test can check both the parsing and the order of
// the tags.
const std::string kServedProfile =
    R"({"remarks":"NL","outbounds":[{"tag":"proxy","protocol":"vless"},)"
    R"({"tag":"direct","protocol":"freedom"}]})";

// Gives each test its own HTTPS gateway and clients that trust its CA. The gateway records what it
// receives, so a test can compare what Fetch() returned with what was really sent.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<vantora::testing::HttpsTestServer> https = vantora::testing::HttpsTestServer::Start();
    // A fatal failure in SetUp() makes gtest skip the test body, so no test runs with ca_ or
    // server_ still empty.
    ASSERT_TRUE(https) << https.error().Text();
    ca_.emplace(std::move(https->ca));
    server_ = std::move(https->server);
  }

  std::shared_ptr<HttpClient> Http() {
    return std::make_shared<HttpClient>(HttpClientOptions{.trusted_ca_pem = ca_->CertificatePem()});
  }

  Client MakeClient(std::vector<ClientOption> extra = {}) {
    std::vector<ClientOption> options = {WithHTTPClient(Http()),
                                         WithHWIDProvider([] { return std::string("hw-1"); })};
    // Extra options go after the defaults, because a test that passes its own WithHWIDProvider
    // relies on the later one taking effect.
    options.insert(options.end(), extra.begin(), extra.end());
    return NewClient(options);
  }

  std::string Link(std::string_view host = "127.0.0.1") const {
    return server_->Origin(host) + "/sub/" + std::string(kToken);
  }

  std::optional<TestCa> ca_;
  std::unique_ptr<HttpServer> server_;
  Context ctx_ = Context::Background();
};

// Takes the SubscriptionError out of a failed fetch. The expectations do not stop the test: on a
// success or a foreign error the caller gets a default value, whose empty Code and Message then
// fail its own comparisons as well.
SubscriptionError MustFail(const Result<Subscription>& got) {
  EXPECT_FALSE(got);
  if (got) return {};
  std::optional<SubscriptionError> err = SubscriptionError::From(got.error());
  EXPECT_TRUE(err) << got.error().Text();
  return err.value_or(SubscriptionError{});
}

TEST_F(FetchTest, SendsOneGetThatIdentifiesDeviceAndBuild) {
  platform::machine_test::TempMachineRoot root;
  // An unusable machine id leaves the registry without MachineGuid: the host-name fallback.
  std::ofstream(root.path() / "machine-id") << "not-a-machine-id\n";
  server_->Handle("GET", "/sub/" + std::string(kToken), Reply::Text(200, kServedProfile));

  // User information in the link is never turned into credentials.
  std::string link = Link();
  link.insert(link.find("://") + 3, "user:pw@");
  // No WithHWIDProvider here, so the client has to find the device id by itself; the value is
  // compared with fallbackHWID() below.
  Client client = NewClient({WithHTTPClient(Http())});
  // The blanks and the line break around the link must be dropped, while got->URL keeps the user
  // information.
  Result<Subscription> got = client.Fetch(ctx_, "  " + link + "\n");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->URL, link);
  EXPECT_EQ(got->OutboundTags, (std::vector<std::string>{"proxy", "direct"}));

  std::vector<RecordedRequest> requests = server_->Requests();
  // A successful fetch is a single request, with no probe before it and no repeat after it.
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_TRUE(r.tls);
  EXPECT_EQ(r.target, "/sub/" + std::string(kToken));
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("X-Device-Os"), "Windows");
  EXPECT_EQ(r.Header("X-Vantora-Client"), "windows/0.11.2");
  EXPECT_EQ(r.Header("Accept"), "application/json, text/plain, */*");
  EXPECT_EQ(r.Header("User-Agent"), "Happ/3.3.6 (Windows NT 10.0; Win64; x64)");
  // A missing header becomes an empty string here, which the length check on the next line then
  // reports.
  const std::string hwid = r.Header("X-Hwid").value_or("");
  EXPECT_EQ(hwid.size(), 32u);
  EXPECT_EQ(hwid.find_first_not_of("0123456789abcdef"), std::string::npos) << hwid;
  EXPECT_EQ(hwid, fallbackHWID(platform::PhysicalDnsHostName()));
  EXPECT_FALSE(r.Header("Cookie"));
  EXPECT_FALSE(r.Header("Authorization"));
}

TEST_F(FetchTest, DeviceIdIsTheMachineGuidWhenThereIsOne) {
  platform::machine_test::TempMachineRoot root;
  std::ofstream(root.path() / "machine-id") << "0123456789ABCDEF0123456789abcdef\n";
  Result<std::string> id = defaultDeviceHWID();
  ASSERT_TRUE(id);
  // The 32 hex digits are put in lower case and grouped 8-4-4-4-12, whatever the case in the
  // source.
  EXPECT_EQ(*id, "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(fallbackHWID("testhost"), "03599a20f8a2954b8d9e5fce9ce6f657");
  // Blanks around the host name do not change the id. A name of blanks alone counts as no name,
  // and a fixed one takes its place.
  EXPECT_EQ(fallbackHWID("  testhost "), "03599a20f8a2954b8d9e5fce9ce6f657");
  EXPECT_EQ(fallbackHWID(" "), fallbackHWID("vantora-windows-host"));
}

TEST_F(FetchTest, LinksRefusedBeforeAnyRequest) {
  // Counts how often the device id is asked for, to show at the end that a refused link never gets
  // that far.
  std::atomic<int> hwid_calls = 0;
  Client client = NewClient({WithHTTPClient(Http()), WithHWIDProvider([&] {
                               ++hwid_calls;
                               return std::string("hw");
                             })});
  // Links quoted in these messages are masked after four characters of the token as it was
  // written, so "abc%zzdefgh" becomes "abc%***" with the broken escape left undecoded.
  const struct {
    std::string link;
    std::string_view code;
    std::string message;
  } cases[] = {
      {"http://example.com/sub/x", "insecure_url",
       "незащищённый адрес разрешён только для локального узла; используйте безопасный адрес "
       "https://"},
      {"   ", "invalid_url", "empty subscription url"},
      {"https://sub.example.com/sub/abcdefgh ijkl", "invalid_url",
       "invalid subscription url: https://sub.example.com/sub/abcd***"},
      {"ftp://sub.example.com/sub/abcdefghijkl", "invalid_url",
       "invalid subscription url: ftp://sub.example.com/sub/abcd***"},
      {"https:///sub/abcdefghijkl", "invalid_url",
       "invalid subscription url: https:///sub/abcd***"},
      {"https://sub.example.com/sub/abc%zzdefgh", "invalid_url",
       "invalid subscription url: https://sub.example.com/sub/abc%***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    SubscriptionError err = MustFail(client.Fetch(ctx_, c.link));
    // The status is 0 since no answer arrived: the link was refused before anything was sent.
    EXPECT_EQ(err.StatusCode, 0);
    EXPECT_EQ(err.Code, c.code);
    EXPECT_EQ(err.Message, c.message);
    // The codes "insecure_url" and "invalid_url" share one sentinel, so a caller that matches
    // ErrInvalidURL catches both.
    EXPECT_TRUE(client.Fetch(ctx_, c.link).error().Is(ErrInvalidURL));
  }
  EXPECT_EQ(MustFail(client.Fetch(ctx_, "http://example.com/sub/x")).Text(),
            "subscription error (insecure_url): незащищённый адрес разрешён только для локального "
            "узла; используйте безопасный адрес https://");
  // Six links fetched twice and one more fetch make 13 refusals, and none of them called the
  // provider: the link is checked before the device id is read.
  EXPECT_EQ(hwid_calls, 0);

  // The link is good this time and only the provider fails. Its own error "registry_unavailable"
  // does not reach the caller as the code; "no_hwid" does.
  Client no_id = MakeClient(
      {WithHWIDProvider([]() -> Result<std::string> { return Error("registry_unavailable"); })});
  SubscriptionError err = MustFail(no_id.Fetch(ctx_, Link()));
  EXPECT_EQ(err.Code, "no_hwid");
  EXPECT_EQ(err.Message, "device hardware ID could not be determined");
  EXPECT_TRUE(no_id.Fetch(ctx_, Link()).error().Is(ErrNoHWID));
  // Covers the whole test, including the last two fetches, whose link does point at this server:
  // without a device id nothing is sent.
  EXPECT_EQ(server_->Requests().size(), 0u);
}

// Maps answers to failures. With 403 and 503 the body chooses the code, and its case does not
// matter. A failing X-Vantora-Status goes before the HTTP status, trimmed and in any case, so a
// 200 can fail as "expired" and a 404 can turn into "limit". With "active" the HTTP status
// decides, as the 502 row shows.
TEST_F(FetchTest, GatewayStatusTable) {
  const std::string path = "/sub/" + std::string(kToken);
  const struct {
    Reply reply;
    int status;
    std::string_view code;
    std::string message;
    std::optional<Error> sentinel;
  } cases[] = {
      {Reply::Text(403, "Device LIMIT reached"), 403, "limit", "device connection limit reached",
       ErrDeviceLimitReached},
      {Reply::Text(403, "no_hwid"), 403, "no_hwid", "hardware ID missing or rejected", ErrNoHWID},
      {Reply::Text(403, "NOT_GATED"), 403, "not_gated", "subscription is not gated",
       ErrAccessDenied},
      {Reply::Text(403, ""), 403, "forbidden", "access to subscription denied", ErrAccessDenied},
      {Reply::Text(404, "x"), 404, "not_found", "subscription profile not found",
       ErrSubscriptionNotFound},
      {Reply::Text(410, ""), 410, "revoked", "subscription has been revoked or expired",
       ErrSubscriptionRevoked},
      {Reply::Text(503, "Scheduled MAINTENANCE"), 503, "maintenance",
       "service is temporarily under maintenance", ErrMaintenance},
      {Reply::Text(503, ""), 503, "service_unavailable", "service temporarily unavailable",
       ErrMaintenance},
      {Reply::Text(200, kServedProfile).WithHeader("X-Vantora-Status", " Expired "), 200, "expired",
       "Подписка истекла — продлите в боте", ErrSubscriptionExpired},
      {Reply::Text(404, "").WithHeader("X-Vantora-Status", "LIMIT"), 404, "limit",
       "Лимит устройств занят. Отключите старое устройство в боте или обратитесь в поддержку",
       ErrDeviceLimitReached},
      {Reply::Text(200, kServedProfile).WithHeader("X-Vantora-Status", "revoked"), 200, "revoked",
       "Ссылка подписки сменилась — обновите подписку в приложении (кнопка «Приложение Vantora» в "
       "боте)",
       ErrSubscriptionRevoked},
      {Reply::Text(200, kServedProfile).WithHeader("X-Vantora-Status", "unavailable"), 200,
       "unavailable", "Временная ошибка: сервис недоступен", ErrSubscriptionUnavailable},
      {Reply::Text(204, ""), 204, "http_error",
       "gateway returned HTTP 204: ", Error("http_error_204")},
      {Reply::Text(502, " bad gateway \n").WithHeader("X-Vantora-Status", "active"), 502,
       "http_error", "gateway returned HTTP 502: bad gateway", Error("http_error_502")},
      {Reply::Text(500, "boom"), 500, "http_error", "gateway returned HTTP 500: boom",
       Error("http_error_500")},
  };
  Client client = MakeClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + std::to_string(c.status));
    // Each row puts its reply in place of the one before on the same path, so one client can run
    // through the whole table.
    server_->Handle("GET", path, c.reply);
    Result<Subscription> got = client.Fetch(ctx_, Link());
    SubscriptionError err = MustFail(got);
    EXPECT_EQ(err.StatusCode, c.status);
    EXPECT_EQ(err.Code, c.code);
    EXPECT_EQ(err.Message, c.message);
    // Fatal, because Err is dereferenced below.
    ASSERT_TRUE(err.Err);
    // Is() searches the whole returned chain, while the code comparison after it shows that From()
    // gave back this very sentinel or "http_error_<status>" value.
    EXPECT_TRUE(got.error().Is(*c.sentinel));
    EXPECT_EQ(err.Err->Code(), c.sentinel->Code());
  }
  // "active" on a 200 answer is an ordinary answer.
  server_->Handle("GET", path,
                  Reply::Text(200, kServedProfile).WithHeader("X-Vantora-Status", "active"));
  EXPECT_TRUE(client.Fetch(ctx_, Link()));
}

TEST_F(FetchTest, QuotedBodiesAreMaskedCleanedAndCut) {
  const std::string link = Link();
  // Holds what a quoted body must not pass on: the full link, line breaks and terminal escapes,
  // and with 3000 times 'z' far more than the 1024 bytes a quote may have.
  std::string body = "error for " + link + "\r\n\x1b[31mred\x1b[0m\tand " + std::string(3000, 'z');
  server_->Handle("GET", "/sub/" + std::string(kToken), Reply::Text(502, body));
  SubscriptionError err = MustFail(MakeClient().Fetch(ctx_, link));
  const std::string prefix = "gateway returned HTTP 502: ";
  ASSERT_EQ(err.Message.substr(0, prefix.size()), prefix);
  const std::string quoted = err.Message.substr(prefix.size());
  EXPECT_LE(quoted.size(), 1024u);
  EXPECT_EQ(quoted.find(kToken), std::string::npos);
  // The link must still be there in masked form, so the quote has been masked and not just cut
  // before the link.
  EXPECT_NE(quoted.find("/sub/abcd***"), std::string::npos);
  // The cast is needed where char is signed: a UTF-8 byte of 0x80 or more would be negative there
  // and count as a control character.
  for (char c : quoted) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F);
}

TEST_F(FetchTest, BodyIsCappedAtFourMebibytes) {
  // Valid JSON only as a whole: its first 4 MiB are not a document.
  std::string body = R"({"remarks":")" + std::string(5 << 20, 'a') + R"(","outbounds":[]})";
  server_->Handle("GET", "/sub/" + std::string(kToken), Reply::Text(200, body));
  SubscriptionError err = MustFail(MakeClient().Fetch(ctx_, Link()));
  // The 'a' run alone is 5 << 20 bytes, or 5 MiB, so the closing quote lies beyond the cap. The
  // cut body is then reported as unreadable JSON, not as too large.
  EXPECT_EQ(err.Code, "invalid_response");
  EXPECT_EQ(err.Message, "response is neither JSON object nor array");
}

TEST_F(FetchTest, RedirectsKeepTheDeviceIdOnTheLinksHostAndRefuseInsecureTargets) {
  const std::string token(kToken);
  server_->Handle("GET", "/sub/" + token, Reply::Redirect(302, "/moved/" + token + "?a=1"));
  server_->Handle("GET", "/moved/" + token,
                  Reply::Redirect(307, server_->Origin("localhost") + "/final/" + token));
  server_->Handle("GET", "/final/" + token, Reply::Text(200, kServedProfile));
  Result<Subscription> got = MakeClient().Fetch(ctx_, Link());
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<RecordedRequest> requests = server_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, "/moved/" + token + "?a=1");
  EXPECT_EQ(requests[0].Header("X-Hwid"), "hw-1");
  EXPECT_EQ(requests[1].Header("X-Hwid"), "hw-1");
  EXPECT_EQ(requests[1].Header("X-Device-Os"), "Windows");
  EXPECT_FALSE(requests[2].Header("X-Hwid"));  // another host
  EXPECT_FALSE(requests[2].Header("X-Device-Os"));
  // This header tells of the build and not of the device, so it goes to the other host as well.
  EXPECT_EQ(requests[2].Header("X-Vantora-Client"), "windows/0.11.2");

  server_->Handle("GET", "/sub/" + token,
                  Reply::Redirect(302, "http://example.com/steal/" + token));
  SubscriptionError err = MustFail(MakeClient().Fetch(ctx_, Link()));
  EXPECT_EQ(err.Code, "insecure_url");
  // Three requests from the first fetch and one that received the redirect to the refused target.
  EXPECT_EQ(server_->Requests().size(), 4u);

  // The path now redirects to itself, so only the limit on redirects can end the fetch.
  server_->Handle("GET", "/sub/" + token, Reply::Redirect(302, "/sub/" + token));
  err = MustFail(MakeClient().Fetch(ctx_, Link()));
  EXPECT_EQ(err.Code, "network_error");
  // The message quotes the link the fetch started from, with the token masked.
  EXPECT_EQ(err.Message,
            "Get \"" + server_->Origin() + "/sub/abcd***\": stopped after 10 redirects");
  // The first request and ten followed redirects make 11, on top of the 4 counted before.
  EXPECT_EQ(server_->Requests().size(), 4u + 11u);
}

TEST_F(FetchTest, AnHttpsAnswerNeverLeadsToPlainHttp) {
  // A local service that would answer anyone, and quote itself into the failure text.
  auto local = HttpServer::Start();
  ASSERT_TRUE(local) << local.error().Text();
  (*local)->Handle("GET", "/admin", Reply::Text(500, "local service internals"));
  const std::string path = "/sub/" + std::string(kToken);
  // Two targets lead to the local service, once by address and once by name. The third is the
  // gateway's own port and path with http in place of https, so being the same host does not help.
  for (const std::string& target :
       {(*local)->Url("/admin"), (*local)->Origin("localhost") + "/admin",
        "http://127.0.0.1:" + std::to_string(server_->port()) + path}) {
    SCOPED_TRACE(target);
    server_->Handle("GET", path, Reply::Redirect(302, target));
    SubscriptionError err = MustFail(MakeClient().Fetch(ctx_, Link()));
    EXPECT_EQ(err.Code, "insecure_url");
    // The message is the fixed text, so neither the target nor the body of the local service can
    // show up in it.
    EXPECT_EQ(err.Message, std::string(kInsecureURLMessage));
  }
  // Not even a connection was opened: the target is refused before the client dials it.
  EXPECT_EQ((*local)->ConnectionsAccepted(), 0u);
  EXPECT_TRUE((*local)->Requests().empty());
  EXPECT_EQ(server_->Requests().size(), 3u);  // the three redirects, each over https
}

// The link itself is plain http on a loopback address, which is allowed, and so is the hop to
// another such address. From an https answer the same kind of hop is refused, as the test above
// shows.
TEST_F(FetchTest, ALoopbackHttpLinkKeepsTheDeviceIdOnItsOwnPort) {
  auto gateway = HttpServer::Start();
  auto other = HttpServer::Start();
  ASSERT_TRUE(gateway && other);
  const std::string token(kToken);
  (*other)->Handle("GET", "/final/" + token, Reply::Text(200, kServedProfile));
  (*gateway)->Handle("GET", "/sub/" + token,
                     Reply::Redirect(302, (*other)->Url("/final/" + token)));
  Result<Subscription> got = MakeClient().Fetch(ctx_, (*gateway)->Url("/sub/" + token));
  ASSERT_TRUE(got) << got.error().Text();

  ASSERT_EQ((*gateway)->Requests().size(), 1u);
  const RecordedRequest first = (*gateway)->Requests()[0];
  EXPECT_EQ(first.Header("X-Hwid"), "hw-1");
  EXPECT_EQ(first.Header("X-Device-Os"), "Windows");
  ASSERT_EQ((*other)->Requests().size(), 1u);
  const RecordedRequest moved = (*other)->Requests()[0];
  // The second hop went over plain http as well, which shows that the redirect was followed as
  // given.
  EXPECT_FALSE(moved.tls);
  EXPECT_FALSE(moved.Header("X-Hwid"));  // same host, another port: another service
  EXPECT_FALSE(moved.Header("X-Device-Os"));
  EXPECT_EQ(moved.Header("User-Agent"), "Happ/3.3.6 (Windows NT 10.0; Win64; x64)");
}

TEST_F(FetchTest, QuotedBodiesAreValidTextWhateverBytesTheGatewaySent) {
  // Three bytes long, so each replaced byte makes the text two bytes longer, which matters for the
  // cut.
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  auto times = [](int n, const std::string& s) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Each invalid byte gives one replacement, so the overlong E0 80 80 gives three. The limit of
  // 1024 bytes holds for the finished text and never splits a character: 341 replacements are 1023
  // bytes and one more would make 1026. After 1023 times 'a', the two-byte D0 96 would end at 1025
  // and is left out.
  const struct {
    std::string name, body, quoted;
  } cases[] = {
      {"stray bytes", "bad \xFF\xFE byte \x80 end", "bad " + r + r + " byte " + r + " end"},
      {"overlong encodings", "slash \xC0\xAF nul \xE0\x80\x80",
       "slash " + r + r + " nul " + r + r + r},
      {"surrogate", "half \xED\xA0\x80 pair", "half " + r + r + r + " pair"},
      {"truncated sequence at the end", "cut \xE2\x82", "cut " + r + r},
      // The replacement of a truncated sequence would straddle the 1 KiB cut: it goes whole.
      {"truncated sequence at the cut", std::string(1023, 'a') + "\xD0" + "zzz",
       std::string(1023, 'a')},
      {"valid character at the cut", std::string(1023, 'a') + "\xD0\x96", std::string(1023, 'a')},
      // Nothing but continuation bytes: the cut finds a boundary after 341 replacements.
      {"only continuation bytes", std::string(2000, '\x80'), times(341, r)},
      {"valid text untouched", "ошибка \xEF\xBF\xBD шлюза", "ошибка " + r + " шлюза"},
  };
  Client client = MakeClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Handle("GET", "/sub/" + std::string(kToken), Reply::Text(502, c.body));
    Result<Subscription> got = client.Fetch(ctx_, Link());
    SubscriptionError err = MustFail(got);
    // Besides this comparison, the JSON check that follows is a second test of the bytes: by
    // default nlohmann's dump() throws on invalid UTF-8.
    EXPECT_EQ(err.Message, "gateway returned HTTP 502: " + c.quoted);
    // A status document that carries the failure text must still be writable as JSON.
    EXPECT_NO_THROW((void)nlohmann::json(got.error().Text()).dump());
  }
}

TEST_F(FetchTest, TransportFailuresNeverShowTheLink) {
  const std::string token(kToken);
  // A deadline that passes while the gateway is silent is a timeout.
  server_->Handle("GET", "/sub/" + token, Reply::Text(200, kServedProfile).WithDelay(10s));
  // 300 ms against a reply held back for 10 s, so the deadline is sure to pass first.
  ScopedContext short_ctx = WithTimeout(ctx_, 300ms);
  SubscriptionError err = MustFail(MakeClient().Fetch(short_ctx.ctx, Link()));
  EXPECT_EQ(err.Code, "timeout");
  EXPECT_EQ(err.Message, "subscription request timed out");
  // Given alone, WithTimeout() is a client option and not a context. Its limit of 200 ms must end
  // in the same sentinel as the caller's deadline.
  EXPECT_TRUE(MakeClient({WithTimeout(200ms)}).Fetch(ctx_, Link()).error().Is(ErrTimeout));

  // The caller's cancellation is a network failure.
  ScopedContext cancel_ctx = WithCancel(ctx_);
  // The jthread joins in its destructor. cancel_ctx is declared before it and so is destroyed
  // after it, which keeps the captured reference valid.
  std::jthread canceller([&] {
    // The two timed-out fetches account for the first two requests. Waiting for the third makes
    // the cancellation hit a fetch that is already under way, while the gateway still holds back
    // its reply.
    server_->WaitForRequests(3);
    cancel_ctx.cancel.Cancel();
  });
  Result<Subscription> canceled = MakeClient().Fetch(cancel_ctx.ctx, Link());
  err = MustFail(canceled);
  EXPECT_EQ(err.Code, "network_error");
  EXPECT_EQ(err.Message, "Get \"" + server_->Origin() + "/sub/abcd***\": context canceled");
  // A caller who gave up must not be told that the gateway was too slow.
  EXPECT_FALSE(canceled.error().Is(ErrTimeout));

  // Nothing listens any more.
  const std::string dead = Link();
  server_->Stop();
  err = MustFail(MakeClient().Fetch(ctx_, dead));
  EXPECT_EQ(err.Code, "network_error");
  // The wording of a failed connection is not fixed here; what counts is that the token is gone
  // and the masked link is present.
  EXPECT_EQ(err.Message.find(token), std::string::npos) << err.Message;
  EXPECT_NE(err.Message.find("/sub/abcd***"), std::string::npos) << err.Message;
}

// Without a test's CA or connect_to, the client goes where the machine's resolver says and trusts
// what the machine's trust store holds, as every other part of the product does.
TEST_F(FetchTest, ANamedGatewayIsReachedThroughTheMachinesResolverAndTrustStore) {
  platform::machine_test::TempMachineRoot root;
  // A second gateway, started for the name "gateway.example" and with a CA of its own, beside the
  // fixture's server_.
  Result<vantora::testing::HttpsTestServer> named =
      vantora::testing::HttpsTestServer::Start({"gateway.example"});
  ASSERT_TRUE(named) << named.error().Text();
  named->server->Handle("GET", "/sub/" + std::string(kToken), Reply::Text(200, kServedProfile));
  const std::string link = named->server->Origin("gateway.example") + "/sub/" + std::string(kToken);
  // The HttpClient gets no options, so it does not know the test's CA. The same client is used for
  // all three fetches below, and must notice a new name or root without being made again.
  Client client = NewClient({WithHTTPClient(std::make_shared<HttpClient>()),
                             WithHWIDProvider([] { return std::string("hw-1"); })});

  // A name the machine's resolver does not know is never reached.
  ASSERT_TRUE(platform::namelookup::ClearEmulatedAnswers());
  // With no answers set, the lookup fails first, so the certificate does not come into play yet.
  SubscriptionError err = MustFail(client.Fetch(ctx_, link));
  EXPECT_EQ(err.Code, "network_error");
  EXPECT_NE(err.Message.find("unknown name"), std::string::npos) << err.Message;

  // Known, but its certificate comes from a CA the machine does not trust: no request is sent.
  ASSERT_TRUE(platform::namelookup::SetEmulatedAnswer("gateway.example",
                                                    {*netaddr::Address::Parse("127.0.0.1")}));
  err = MustFail(client.Fetch(ctx_, link));
  EXPECT_EQ(err.Code, "network_error");
  // The name now leads to the server, but the TLS handshake fails, so the path with its token is
  // never sent.
  EXPECT_TRUE(named->server->Requests().empty());

  ASSERT_TRUE(platform::certstore::AddEmulatedRoot("gateway-ca", named->ca.CertificatePem()));
  Result<Subscription> fetched = client.Fetch(ctx_, link);
  ASSERT_TRUE(fetched) << fetched.error().Text();
  std::vector<RecordedRequest> requests = named->server->Requests();
  // Only the last of the three fetches got through to the server as a request.
  ASSERT_EQ(requests.size(), 1u);
  // Host carries the name from the link and not the address it resolved to, with the port added
  // because it is not the default one for https.
  EXPECT_EQ(requests[0].Header("Host"), "gateway.example:" + std::to_string(named->server->port()));
}

}  // namespace
}  // namespace vantora::profile::subscription
