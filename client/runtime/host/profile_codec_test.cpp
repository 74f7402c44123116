/*
 * Checks the host's profile codec on its own and then the native validator against an engines
 * folder on disk. The codec tests compare the engine view carried by a parsed Profile with the one
 * the engine codec makes from the same document, and check that both refuse the same bad input.
 * The validator test parses one profile, builds one validator and then changes only the files in
 * the engines folder between calls, so each outcome comes from those files.
 */
#include "client/runtime/host/profile_codec.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "client/runtime/engine/core/errors.h"
#include "client/runtime/engine/core/identity.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/profile/compile/engine_codec.h"
#include "client/runtime/profile/test_profiles.h"
#include "testing/engines/engines_fixture.h"

namespace vantora::host {
namespace {

TEST(ProfileCodecTest, TheServersProfileCarriesTheEngineView) {
  ProfileCodec codec = HostProfileCodec();
  nlohmann::ordered_json doc = profile::testing::XrayHysteria2();
  // The same profile with its members in another order and extra white space.
  const std::string spaced = " " + doc.dump(1) + "\n";
  Result<Profile> parsed = codec.Parse(spaced);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  // The text is kept byte for byte, with the leading space and the final newline, and is not
  // written anew from the parsed model.
  EXPECT_EQ(parsed->document, spaced);
  EXPECT_FALSE(parsed->tun_enabled);
  EXPECT_TRUE(codec.Compile(*parsed));

  Result<engine::EngineProfile> view = EngineProfileOf(*parsed);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->engine, "xray");
  EXPECT_EQ(view->auth_password, "hy-secret");
  std::shared_ptr<const engine::ProfileCodec> engine_codec = profile::NewEngineProfileCodec();
  Result<engine::EngineProfile> direct = engine_codec->Parse(doc.dump());
  ASSERT_TRUE(direct);
  // The two views come from texts with different white space, so equal encodings show that the
  // encoding does not depend on how the document was laid out.
  EXPECT_EQ(direct->encoding, view->encoding);
  // Compiling from the carried view alone must work, and the number passed in must turn up in the
  // payload.
  Result<engine::Config> config = engine_codec->CompileRuntime(*view, 20800);
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->Engine, "xray");
  EXPECT_NE(config->Payload.find("20800"), std::string::npos);

  nlohmann::ordered_json tun_doc = profile::testing::MihomoHysteria2();
  // Overrides the fixture's tun member, so that the flag is seen both on the Profile, where Parse
  // copies it, and in the view it was copied from.
  tun_doc["tun"] = {{"enabled", true}, {"autoRoute", true}, {"strictRoute", false}};
  Result<Profile> tun = codec.Parse(tun_doc.dump());
  ASSERT_TRUE(tun) << tun.error().Text();
  EXPECT_TRUE(tun->tun_enabled);
  EXPECT_TRUE(EngineProfileOf(*tun)->tun_enabled);
}

TEST(ProfileCodecTest, RefusalsAreInvalidProfile) {
  ProfileCodec codec = HostProfileCodec();
  // Three kinds of bad text: JSON that breaks off, valid JSON that is not a full profile, and no
  // text at all. The engine codec must refuse each one too.
  for (const std::string doc : {"{", R"({"schema":1})", ""}) {
    Result<Profile> parsed = codec.Parse(doc);
    ASSERT_FALSE(parsed) << doc;
    EXPECT_TRUE(parsed.error().Is("invalid_profile")) << parsed.error().Text();
    EXPECT_FALSE(profile::NewEngineProfileCodec()->Parse(doc));
  }
  // A profile the server did not parse has no engine view.
  EXPECT_TRUE(EngineProfileOf(Profile{"{}", false, nullptr}).error().Is("invalid_profile"));
  // The null pointer is caught before the cast, so Compile gives an error instead of reading
  // through it.
  EXPECT_FALSE(codec.Compile(Profile{"{}", false, nullptr}));
}

// The native validator over a real engines folder: the engine double as mihomo beside its build
// record, run in its test mode.
TEST(NativeProfileValidatorTest, TheEngineTestsTheCompiledProfile) {
  fs::TestTempDir dir;
  const std::filesystem::path engines = dir / "engines";
  std::filesystem::create_directory(engines);
  ASSERT_TRUE(
      vantora::testing::InstallEngine(engines, "mihomo", vantora::testing::EngineDoublePath()));
  const std::filesystem::path record = engine::BuildRecordPath(engines, "mihomo");
  const std::string good_record = fs::TestTempDir::Read(record);
  const std::string digest = nlohmann::json::parse(good_record)["sha256"];
  // Same length as the real digest but sure to differ at the first character: a digest that starts
  // with 0 becomes all ones, and one that starts with anything else becomes all zeros. Only the
  // value is wrong, not the shape.
  const std::string other_digest = std::string(digest.size(), digest[0] == '0' ? '1' : '0');

  ProfileCodec codec = HostProfileCodec();
  Result<Profile> profile = codec.Parse(profile::testing::MihomoHysteria2().dump());
  ASSERT_TRUE(profile) << profile.error().Text();
  // One validator serves all the cases, so it has to read the build record at each call and not
  // once when it is made.
  ProfileOpFn validate = NativeProfileValidator(engines, dir / "engine-work");

  struct Case {
    const char* name;
    std::optional<std::string> record;  // none: no record at all
    std::string check;                  // the double's test mode
    std::string error;                  // empty: validates
  } cases[] = {
      {"the engine passes it", good_record, "ok", ""},
      {"the engine's test refuses it", good_record, "exit1", "invalid_engine_config"},
      {"no build record", std::nullopt, "ok", "not found"},
      {"a record of another engine", nlohmann::json{{"id", "sing-box"}, {"sha256", digest}}.dump(),
       "ok", "engine_binary_verification_failed"},
      {"a digest the executable does not have",
       nlohmann::json{{"id", "mihomo"}, {"sha256", other_digest}}.dump(), "ok",
       "engine_binary_verification_failed"},
      {"a record that is no JSON object", std::string("[1]"), "ok",
       "engine_binary_verification_failed"},
      // Read leniently: names without regard to case, other members ignored.
      {"a record in other letter case",
       nlohmann::json{{"ID", "mihomo"}, {"Sha256", digest}, {"extra", 1}}.dump(), "ok", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before wrote, so that the case without a record finds none. Removing a
    // file that is not there is no error in this call.
    std::filesystem::remove(record);
    if (c.record) fs::TestTempDir::Write(record, *c.record);
    // The double takes its answer from this file beside it. The executable stays as it is, so the
    // digest in the good record still matches when the mode changes.
    fs::TestTempDir::Write(engines / "mihomo.double.json",
                           nlohmann::json{{"check", c.check}}.dump());
    Status s = validate(Context::Background(), *profile);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().Text();
    } else if (c.error == "not found") {
      // The text "not found" in the table is a marker for this branch and not an error code: the
      // failure to read the record comes through as a file error, so it is tested with IsNotFound.
      ASSERT_FALSE(s);
      EXPECT_TRUE(fs::IsNotFound(s.error())) << s.error().Text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Is(c.error)) << s.error().Text();
    }
  }
  // Each test run's private folder is gone with it.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "engine-work"));
}

}  // namespace
}  // namespace vantora::host
