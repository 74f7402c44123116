// The report collectors on real files: text normalisation, tail reads that never cut a
// character, log file selection and naming, and the build record.
#include "client/runtime/vuru/report/collectors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/strings/utf16.h"
#include "testing/identity/identity_test_support.h"

namespace vantora::vuru {
namespace {

namespace stdfs = std::filesystem;

// Binary mode keeps a newline as one byte on Windows too, which the byte counts below rely on. The
// stream is a temporary, so the file is written and closed before the function returns. Writing to
// an existing path replaces its content, which the build-record test uses.
void Write(const stdfs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// The mark, when asked for, goes in first and the text is appended behind it: "hi" gives 4 bytes,
// or 6 with the mark.
std::string Utf16Le(std::string_view utf8, bool bom) {
  std::vector<uint8_t> out;
  if (bom) out = {0xFF, 0xFE};
  strings::AppendUtf16Le(out, strings::Utf8ToUtf16(utf8));
  return std::string(out.begin(), out.end());
}

TEST(NormalizeToUTF8, Table) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  std::string be = "\xFE\xFF";
  // The explicit length is needed because the first byte is NUL; taken as a C string, the literal
  // would be empty.
  be += std::string("\0A\x04\x10", 4);  // "A", "А"
  const Case cases[] = {
      {"empty", "", ""},
      {"utf-8 bom dropped", "\xEF\xBB\xBFok", "ok"},
      {"utf-16 le with bom", Utf16Le("Привет", true), "Привет"},
      {"utf-16 be with bom", be, "AА"},
      {"utf-16 le without bom", Utf16Le("ab Ж", false), "ab Ж"},
      {"console code page", "\x8F\xE0\xA8\xA2\xA5\xE2 \xF0\xF1", "Привет Ёё"},
      {"odd last byte of utf-16 dropped", Utf16Le("hi", true) + "\x41", "hi"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeToUTF8(c.in), c.want) << c.name;
}

class CollectorFiles : public ::testing::Test {
 protected:
  platform::testing::ScopedTempDir temp_;
};

TEST_F(CollectorFiles, TailsNeverCutACharacter) {
  // A UTF-16 file whose cut would fall on an odd offset, and a UTF-8 one inside a letter.
  const stdfs::path u16 = temp_.path() / "a.log";
  // 2 bytes of mark, 200 for the x run and 4 for the two letters make 206. Five bytes from the end
  // is offset 201, the second half of the last x, so the tail starts at 202. Four from the end is
  // 202 already, hence the same text for both caps.
  Write(u16, Utf16Le(std::string(100, 'x') + "Ёж", true));
  // The last 5 bytes start inside the last "x": the cut moves to the next even offset.
  Result<std::string> t = readLogCapped(u16, 5);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(*t, "[... truncated 202 earlier bytes ...]\nЁж");
  t = readLogCapped(u16, 4);
  EXPECT_EQ(*t, "[... truncated 202 earlier bytes ...]\nЁж");
  // Without a byte order mark the file's start still tells UTF-16, whichever offset the cut
  // falls on: no NUL reaches the report.
  const stdfs::path bare = temp_.path() / "bare.log";
  Write(bare, Utf16Le(std::string(100, 'x') + "\nlast line", false));
  // The file has 220 bytes: 200 of x, the line break at 200 and 201, then 18 of text. The caps put
  // the raw cut at 202, 201, 200 and 199, so it falls after, inside, at and before the line break.
  for (size_t cap : {size_t{18}, size_t{19}, size_t{20}, size_t{21}}) {
    t = readLogCapped(bare, cap);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->find('\0'), std::string::npos) << cap;
    EXPECT_TRUE(t->ends_with("last line")) << cap << ": " << *t;
  }
  EXPECT_EQ(*readLogCapped(bare, 18), "[... truncated 202 earlier bytes ...]\nlast line");
  EXPECT_EQ(*readLogCapped(bare, 19), "[... truncated 202 earlier bytes ...]\nlast line");
  const stdfs::path u8 = temp_.path() / "b.log";
  Write(u8, "abcЖ");  // Ж is two bytes
  // The file is 5 bytes, so a cap of 1 lands on the second byte of the letter. The cut moves
  // forward past it to the end of the file, leaving only the header, with all 5 bytes counted as
  // left out.
  t = readLogCapped(u8, 1);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "[... truncated 5 earlier bytes ...]\n");
  t = readLogCapped(u8, 2);
  EXPECT_EQ(*t, "[... truncated 3 earlier bytes ...]\nЖ");
  t = readLogCapped(u8, 6);
  EXPECT_EQ(*t, "abcЖ");
  EXPECT_FALSE(readLogCapped(temp_.path() / "missing.log", 10));
}

TEST_F(CollectorFiles, SelectionNamingAndLimits) {
  const stdfs::path one = temp_.path() / "one";
  const stdfs::path two = temp_.path() / "two";
  const stdfs::path work = temp_.path() / "engine-work";
  for (const stdfs::path& p : {one, two, work}) stdfs::create_directories(p);
  // None of these may be emitted: the first five because of their names, the last because it is
  // empty, although other .log files are collected.
  for (const char* name : {"host.token", "owner.sid", "x.dat", "x.lock", "notes.md", "empty.log"}) {
    Write(one / name, std::string_view(name) == "empty.log" ? "" : "secret");
  }
  Write(one / "same.log", "1");
  Write(two / "same.log", "2");
  Write(work / "same.log", "3");
  Write(work / "service-host.log", "svc");
  stdfs::create_directories(one / "folder.log");
  // A map hides a second emission under the same name, so the count in the last note matters as
  // well: 4 shows that listing the first folder twice adds nothing.
  std::map<std::string, std::string> got;
  std::vector<std::string> notes;
  const bool complete = collectLogFiles(
      work, [&](const std::string& n, const std::string& b) { got[n] = b; }, notes,
      {one, two, work, one, temp_.path() / "absent"});
  // Neither the absent folder nor the directory named folder.log makes the collection incomplete.
  EXPECT_TRUE(complete);
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"same.log", "1"},
                                                     {"source2_same.log", "2"},
                                                     {"engine_same.log", "3"},
                                                     {"service-host.log", "svc"}}));
  EXPECT_EQ(notes.back(), "Logs Collected: 4 file(s) sanitized with secret masking");

  // The 65th eligible file stops the collection.
  const stdfs::path many = temp_.path() / "many";
  stdfs::create_directories(many);
  for (int i = 0; i < 65; ++i) Write(many / ("f" + std::to_string(100 + i) + ".txt"), "x");
  // Cleared so that the last note checked below belongs to this run.
  notes.clear();
  int emitted = 0;
  EXPECT_FALSE(collectLogFiles(work, [&](const std::string&, const std::string&) { ++emitted; },
                               notes, {many}));
  EXPECT_EQ(emitted, 64);
  EXPECT_EQ(notes.back(),
            "Logs Collection: stopped at 64 files; older/additional sources may be absent");
}

TEST_F(CollectorFiles, BuildRecordOrInstalledPrograms) {
  const stdfs::path exe = temp_.path() / "install";
  stdfs::create_directories(exe);
  std::vector<std::string> notes;
  const nlohmann::json none =
      nlohmann::json::parse(collectManifestData(exe, temp_.path() / "data", notes));
  // The key must be present with a null value, not an empty array; nlohmann's lookup on a const
  // object is undefined for a missing key.
  EXPECT_TRUE(none["installed_binaries"].is_null());
  EXPECT_EQ(none["status"], "manifest_not_found");
  EXPECT_EQ(none["version"], "unknown");
  Write(exe / "build-manifest.json", "{not json");
  // A record that is not valid JSON is handed back unchanged. Both calls so far share one notes
  // vector, so the next check covers the missing record as well.
  EXPECT_EQ(collectManifestData(exe, temp_.path() / "data", notes), "{not json");
  EXPECT_TRUE(notes.empty());
  Write(exe / "build-manifest.json", R"({"version":"2.1.0","engine":"xray 1.8"})");
  collectManifestData(exe, temp_.path() / "data", notes);
  EXPECT_EQ(notes, (std::vector<std::string>{"Build Version: 2.1.0", "Build Engine:  xray 1.8"}));
}

TEST_F(CollectorFiles, InstalledProgramsInRecordOrderAndArchiveEscaping) {
  const stdfs::path exe = temp_.path() / "a&b<c>";
  stdfs::create_directories(exe / "engines");
  Write(exe / "vantora-core.exe", "core");
  Write(exe / "engines" / "xray.exe", "");
  std::vector<std::string> notes;
  const std::string text = collectManifestData(exe, temp_.path() / "data", notes);
  // The expected text is raw JSON, so the folder name is spelled here with the escapes for the
  // ampersand and angle brackets already in it.
  const std::string path = (temp_.path() / "a\\u0026b\\u003cc\\u003e").string();
  EXPECT_EQ(text,
            "{\n"
            "  \"installed_binaries\": [\n"
            "    {\n"
            "      \"name\": \"vantora-core.exe\",\n"
            "      \"path\": \"" +
                path +
                "/vantora-core.exe\",\n"
                "      \"sizeBytes\": 4,\n"
                "      \"sha256\": \"" +
                crypto::HexEncode(crypto::Sha256("core")) +
                "\"\n"
                "    },\n"
                "    {\n"
                "      \"name\": \"xray.exe\",\n"
                "      \"path\": \"" +
                path +
                "/engines/xray.exe\",\n"
                "      \"sizeBytes\": 0,\n"
                "      \"sha256\": \"" +
                crypto::HexEncode(crypto::Sha256("")) +
                "\"\n"
                "    }\n"
                "  ],\n"
                "  \"status\": \"manifest_not_found\",\n"
                "  \"version\": \"unknown\"\n"
                "}");
}

TEST(ServiceStatus, RecordInItsOwnOrderWithTheArchiveEscaping) {
  CollectorEnvironment env;
  // The fake returns the tool and its first argument inside stray whitespace, which must be
  // trimmed: the sc.exe section below holds just "sc.exe query". self_test stays unset, and
  // calling an empty std::function throws, so this collector must not use it.
  env.run_tool = [](const Context&, std::string_view tool, const std::vector<std::string>& args,
                    Duration) -> Result<std::string> {
    if (tool == "powershell.exe") return Error::WithText("command_failed", "");
    return "  " + std::string(tool) + " " + args.front() + "\r\n";
  };
  VuruVPNStatus status = IdleRecord();
  status.error = "dial <tcp> & fail";
  status.reconnect_attempt = 2;
  std::vector<std::string> notes;
  const std::string text = collectServiceStatusData(Context::Background(), env, notes, status);
  // Parentheses matter: braces would give a two-character string, character 60 followed by the
  // equals sign.
  const std::string rule(60, '=');
  const std::string record = "{\n  \"state\": \"idle\",";
  ASSERT_TRUE(text.starts_with(rule + "\nVANTORA SERVICE STATUS\n" + rule +
                               "\nCurrent Connection Status:\n" + record))
      << text;
  EXPECT_LT(text.find("\"cleanupVerified\""), text.find("\"reconnectAttempt\""));
  // Sorted keys would put error before reconnectAttempt, so this pair tells the record's own order
  // from an alphabetical one.
  EXPECT_LT(text.find("\"reconnectAttempt\""), text.find("\"error\""));
  EXPECT_NE(text.find("\"dial \\u003ctcp\\u003e \\u0026 fail\""), std::string::npos) << text;
  EXPECT_NE(text.find("}\n\n" + rule + "\nSC.EXE QUERY VantoraNetworkHost\n" + rule +
                      "\nsc.exe query\n\n" + rule),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("RUNNING VANTORA / ENGINE PROCESSES\n" + rule + "\n\n")) << text;
}

TEST(CleanOutput, FailureBannerAndTrimming) {
  // A null error leaves just the trimming. With an error the banner line goes above the output,
  // which is kept, since a failed command may still have printed something useful.
  EXPECT_EQ(cleanOutput("  text \n", nullptr), "text");
  const Error failed("command_failed");
  EXPECT_EQ(cleanOutput(" partial ", &failed),
            "[collection command failed; any output below may be partial]\npartial");
}

}  // namespace
}  // namespace vantora::vuru
