/*
 * Checks that the host's profile codec and the engine's agree on what a profile means. A document
 * goes through the host codec's Parse, EngineProfileOf reads the engine view back, and the view is
 * compared with what the engine codec gets from the same document. Parsing has to come first: a
 * host profile put together by hand has no view and is refused.
 */
#include "client/runtime/cmd/vantora-core/profile_codec.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/runtime/profile/test_profiles.h"

namespace vantora::core {
namespace {

TEST(ProfileCodecTest, TheServersProfileCarriesTheEngineView) {
  host::ProfileCodec codec = HostProfileCodec();
  nlohmann::ordered_json doc = profile::testing::XrayHysteria2();
  // The same profile with its members in another order and extra white space.
  const std::string spaced = " " + doc.dump(1) + "\n";
  Result<host::Profile> parsed = codec.Parse(spaced);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  // The text is kept byte for byte, added white space included.
  EXPECT_EQ(parsed->document, spaced);
  EXPECT_FALSE(parsed->tun_enabled);
  EXPECT_TRUE(codec.Compile(*parsed));

  Result<engine::EngineProfile> view = EngineProfileOf(*parsed);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->engine, "xray");
  EXPECT_EQ(view->auth_password, "hy-secret");
  std::shared_ptr<const engine::ProfileCodec> engine_codec = NewEngineProfileCodec();
  // This parse gets the compact text and the first one got the spaced text, so equal encodings
  // show that white space leaves no trace in the engine view.
  Result<engine::EngineProfile> direct = engine_codec->Parse(doc.dump());
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->encoding, view->encoding);
  Result<engine::Config> config = engine_codec->CompileRuntime(*view, 20800);
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->Engine, "xray");
  EXPECT_NE(config->Payload.find("20800"), std::string::npos);

  nlohmann::ordered_json tun_doc = profile::testing::MihomoHysteria2();
  tun_doc["tun"] = {{"enabled", true}, {"autoRoute", true}, {"strictRoute", false}};
  Result<host::Profile> tun = codec.Parse(tun_doc.dump());
  ASSERT_TRUE(tun) << tun.error().Text();
  EXPECT_TRUE(tun->tun_enabled);
  EXPECT_TRUE(EngineProfileOf(*tun)->tun_enabled);
}

TEST(ProfileCodecTest, RefusalsAreInvalidProfile) {
  host::ProfileCodec codec = HostProfileCodec();
  // An unclosed object, an object with nothing but a schema, and no bytes at all: both codecs must
  // refuse each of them.
  for (const std::string doc : {"{", R"({"schema":1})", ""}) {
    Result<host::Profile> parsed = codec.Parse(doc);
    ASSERT_FALSE(parsed) << doc;
    EXPECT_TRUE(parsed.error().Is("invalid_profile")) << parsed.error().Text();
    EXPECT_FALSE(NewEngineProfileCodec()->Parse(doc));
  }
  // A profile the server did not parse has no engine view.
  EXPECT_TRUE(EngineProfileOf(host::Profile{"{}", false, nullptr}).error().Is("invalid_profile"));
  EXPECT_FALSE(codec.Compile(host::Profile{"{}", false, nullptr}));
}

}  // namespace
}  // namespace vantora::core
