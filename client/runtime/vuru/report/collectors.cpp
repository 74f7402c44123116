/*
 * Gathers the contents of a support report from Windows tools, the engine self-test, build files
 * and logs. Tools are run through the CollectorEnvironment, so tests can replace them, and what
 * they print is brought to UTF-8 by normalizeToUTF8, for most of them through cleanOutput. Log
 * files take another path: readLogCapped takes the tail, MaskStateFile replaces subscription
 * members, and the caller's emit receives the text. A failing tool or unreadable file does not
 * stop the report; it leaves a line of text, a check or a false return instead. The collectors
 * share no state beyond the notes list the caller passes in.
 */
#include "client/runtime/vuru/report/collectors.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "client/runtime/engine/selftest/selftest.h"
#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/fs/read.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/strings/utf16.h"
#include "client/runtime/internal/strings/utf8.h"
#include "client/runtime/logmask/sanitize.h"
#include "client/runtime/platform/filesec/file_io.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/process/run_bounded.h"
#include "client/runtime/vuru/report/archive_json.h"

namespace vantora::vuru {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::seconds;

const std::string kRule = std::string(60, '=') + "\n";

std::string Heading(std::string_view title) { return kRule + std::string(title) + "\n" + kRule; }

std::string Trimmed(std::string_view s) { return std::string(strings::TrimAsciiWhitespace(s)); }

// Switches PowerShell's output to UTF-8 without a byte order mark, so adapter names outside the
// console code page survive. The policy query continues silently on error, so the tables before it
// are still printed.
constexpr std::string_view kDnsScript =
    "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); $OutputEncoding = "
    "[System.Text.UTF8Encoding]::new($false); Get-DnsClientServerAddress | Format-Table "
    "InterfaceAlias, InterfaceIndex, AddressFamily, ServerAddresses -AutoSize; "
    "Get-DnsClientGlobalSetting | Format-List *; Get-DnsClientNrptPolicy -Effective -ErrorAction "
    "SilentlyContinue | Format-Table -AutoSize";
// Matches adapters by description or by name, since a tunnel may carry Vantora only in its name.
// When none matches it prints a sentence, so a missing adapter can be told from a query that gave
// nothing.
constexpr std::string_view kAdapterScript =
    "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); $OutputEncoding = "
    "[System.Text.UTF8Encoding]::new($false); $a = Get-NetAdapter -ErrorAction SilentlyContinue "
    "| Where-Object { $_.InterfaceDescription -like '*Wintun*' -or $_.Name -like '*Wintun*' -or "
    "$_.Name -like '*Vantora*' }; if ($a) { $a | Format-List * } else { 'No Wintun or Vantora "
    "adapter present' }; Get-NetIPInterface -ErrorAction SilentlyContinue | Format-Table "
    "InterfaceAlias, InterfaceIndex, AddressFamily, ConnectionState, NlMtu -AutoSize";
// Each log is read in its own try, so one that cannot be read does not lose the other.
// -ErrorAction Stop is what makes the errors reach the catch. The limits of 200 and 300 apply
// before the filters, so older matches are not found. At most 50 events per log remain, and the
// joined list of up to 100 is sorted newest first.
constexpr std::string_view kEventScript =
    "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); $OutputEncoding = "
    "[System.Text.UTF8Encoding]::new($false); $e = @(); try { $e += Get-WinEvent -LogName System "
    "-MaxEvents 200 -ErrorAction Stop | Where-Object { $_.ProviderName -eq 'Service Control "
    "Manager' -and $_.Message -like '*Vantora*' } | Select-Object -First 50 } catch {}; try { $e "
    "+= Get-WinEvent -LogName Application -MaxEvents 300 -ErrorAction Stop | Where-Object { "
    "$_.Message -like '*Vantora*' -or $_.Message -like '*xray*' } | Select-Object -First 50 } "
    "catch {}; if ($e.Count -gt 0) { $e | Sort-Object TimeCreated -Descending | ForEach-Object { "
    "'[' + $_.TimeCreated.ToString('yyyy-MM-dd HH:mm:ss') + '] [' + $_.ProviderName + '] (ID ' + "
    "$_.Id + '): ' + $_.Message.Trim() } } else { '(No matching Vantora service events found in "
    "recent Windows event logs)' }";
// Names are given without .exe, as Get-Process expects, and those not running are passed over
// silently. No output encoding is set here, so normalizeToUTF8 has to recognise what arrives.
constexpr std::string_view kProcessScript =
    "Get-Process -Name 'vantora-core', 'vantora_client', 'vantora-guard', 'xray' -ErrorAction "
    "SilentlyContinue | Format-Table Id, ProcessName, WorkingSet, CPU, StartTime -AutoSize | "
    "Out-String";

// Leaves out the user's profile, whose output or settings could alter the result, and forbids
// prompts, which would wait until the time limit. The script travels as a single argument.
std::vector<std::string> PowerShell(std::string_view script) {
  return {"-NoProfile", "-NonInteractive", "-Command", std::string(script)};
}

// The check of one command run.
vuruDiagnosticCollectionCheck vuruCollectionCheck(const Context& cmd_ctx, std::string_view artifact,
                                                  SteadyTime start, Clock& clock,
                                                  const Result<std::string>& out) {
  // Turns one run into a status and a code: collected without a code, unavailable with
  // empty_output, or failed with timeout, cancelled or command_failed.
  vuruDiagnosticCollectionCheck c;
  c.artifact = std::string(artifact);
  c.elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Steady() - start).count();
  if (out) {
    // A tool that succeeds but prints only whitespace, such as "  \n\n", counts as unavailable
    // rather than collected.
    const bool blank = strings::TrimAsciiWhitespace(*out).empty();
    c.status = blank ? "unavailable" : "collected";
    if (blank) c.code = "empty_output";
    return c;
  }
  c.status = "failed";
  // The context is asked before the tool's own error, because a run cut short by its deadline or
  // by cancellation may come back with some other error.
  Status done = cmd_ctx.Check();
  if (!done && done.error().Is(kContextDeadlineExceeded)) {
    c.code = "timeout";
  } else if (!done) {
    c.code = "cancelled";
  } else {
    // The context is still good here, so a timeout can only be the one that the runner itself
    // reported.
    c.code = out.error().Is("timeout") ? "timeout" : "command_failed";
  }
  return c;
}

// Decides by name alone, ignoring case, which files stay out of the report. The listed names are
// refused first, so they stay out even if their extensions were to be accepted later.
bool Skipped(const std::string& name) {
  const std::string lower = strings::AsciiLower(name);
  static const std::set<std::string> kNever = {"host.token", "owner.sid", "network.owner.lock",
                                               "vuru-subscription"};
  if (kNever.contains(lower)) return true;
  // Only the last extension counts: "core.LOG" is kept, while "core.log.1" and a name without a
  // dot are skipped.
  const size_t dot = lower.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : lower.substr(dot);
  return ext != ".log" && ext != ".txt" && ext != ".json";
}

// Members that carry the subscription or its configuration, replaced by name in the JSON files
// that may hold them.
std::string MaskStateFile(const std::string& name, std::string text) {
  const std::string lower = strings::AsciiLower(name);
  // Matches on the start of the name, so "vuru_subscription.old.json" is covered as well as the
  // plain file.
  const bool subscription = lower.starts_with("vuru_subscription") && lower.ends_with(".json");
  const bool resume = lower == "update-resume.json";
  if (!subscription && !resume) return text;
  // Parsing without exceptions gives a discarded value on bad input, which is not an object, so
  // such text is handed back as it came.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return text;
  // Replaces the whole value whatever its type, and does not add a member that was absent.
  auto replace = [](nlohmann::json& object, const char* member, const char* marker) {
    if (object.is_object() && object.contains(member)) object[member] = marker;
  };
  if (subscription) {
    replace(doc, "url", "[MASKED-SUBSCRIPTION-URL]");
    replace(doc, "rawConfig", "[MASKED-CONFIG]");
  } else {
    replace(doc, "subscriptionUrl", "[MASKED-SUBSCRIPTION-URL]");
    // Checks for params first, because operator[] on a non-const object would add an empty member
    // to the output.
    if (doc.contains("params")) replace(doc["params"], "subscriptionUrl", "[MASKED-SUBSCRIPTION-URL]");
  }
  // The document is written anew: indented by two, with its members in alphabetical order rather
  // than the file's own.
  return doc.dump(2);
}

// FF FE marks little-endian and FE FF big-endian. Callers tell the two apart by the first byte.
bool IsUtf16Bom(std::string_view head) {
  return head.size() >= 2 && ((head[0] == '\xFF' && head[1] == '\xFE') ||
                              (head[0] == '\xFE' && head[1] == '\xFF'));
}

// Little-endian UTF-16 without a byte order mark, as the normalisation recognises it: the
// second and fourth bytes zero.
bool IsBomlessUtf16Le(std::string_view head) {
  // Holds when the first two characters are below U+0100: "OK" is 4F 00 4B 00. Text that opens
  // with Cyrillic has 04 as its high bytes and is not recognised here.
  return head.size() >= 4 && head[1] == 0 && head[3] == 0;
}

}  // namespace

// Supplies the real tools. Its run_tool keeps to the error codes that vuruCollectionCheck and
// cleanOutput look for, "timeout" and "command_failed"; a replacement has to use the same ones to
// be reported in the same way.
CollectorEnvironment DefaultCollectorEnvironment() {
  CollectorEnvironment env;
  env.run_tool = [](const Context& ctx, std::string_view tool, const std::vector<std::string>& args,
                    Duration limit) -> Result<std::string> {
    Result<stdfs::path> exe = platform::SystemTool(tool);
    if (!exe) return exe.error();
    platform::SpawnOptions o;
    o.exe = *exe;
    o.argv = {exe->string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.hidden = true;
    // Error output is merged with normal output, so a tool's complaint appears in the report in
    // the place where it was printed.
    o.stderr_spec.mode = platform::OutputMode::kMerged;
    Result<platform::BoundedRun> run = platform::RunBounded(ctx, std::move(o), limit);
    if (!run) return run.error();
    if (run->timed_out) return Error("timeout");
    // A non-zero exit is a failure, but what the tool printed travels as the error's text, from
    // which cleanOutput can still show it.
    if (run->exit.exit_code != 0) {
      return Error::WithText("command_failed", run->stdout_text);
    }
    return run->stdout_text;
  };
  env.self_test = [](const Context& ctx, const stdfs::path& engines, bool& success,
                     std::string& stage, std::string& error) {
    engine::SelfTestResult r = engine::RunSelfTest(ctx, "xray", engines);
    success = r.Success;
    stage = r.Stage;
    error = r.Error;
  };
  return env;
}

// Reads in pieces of 65536 bytes, so a large program is not held in memory whole. A file that
// cannot be opened gives an empty string instead of a hash.
std::string calcFileSha256(const stdfs::path& path) {
  Result<platform::FileHandle> f = platform::OpenNoFollow(path, {.never_block = true});
  if (!f) return {};
  crypto::Sha256Hasher hasher;
  for (uint64_t at = 0;;) {
    Result<std::string> chunk = platform::ReadFileAt(*f, at, 1 << 16);
    if (!chunk || chunk->empty()) break;
    hasher.Update(*chunk);
    at += chunk->size();
  }
  const crypto::Sha256Digest d = hasher.Finish();
  return crypto::HexEncode(d);
}

// Takes the first build manifest that can be read and is not empty, looking in the program folder,
// then its artifacts, then the data root. If there is none, it describes the installed programs
// instead.
std::string collectManifestData(const stdfs::path& exe_dir, const stdfs::path& data_root,
                                std::vector<std::string>& notes) {
  for (const stdfs::path& candidate :
       {exe_dir / "build-manifest.json", exe_dir / "artifacts" / "build-manifest.json",
        data_root / "build-manifest.json"}) {
    Result<fs::CappedRead> read = fs::ReadCapped(candidate, 1 << 20);
    if (!read || read->data.empty()) continue;
    const nlohmann::json doc = nlohmann::json::parse(read->data, nullptr, false);
    // The notes are a bonus: a manifest that is not a JSON object, or lacks these members, is
    // still returned word for word.
    if (doc.is_object()) {
      if (doc.contains("version") && doc["version"].is_string()) {
        notes.push_back("Build Version: " + doc["version"].get<std::string>());
      }
      if (doc.contains("engine") && doc["engine"].is_string()) {
        notes.push_back("Build Engine:  " + doc["engine"].get<std::string>());
      }
    }
    return read->data;
  }
  // Starts as null and becomes an array at the first push_back, so with no program found
  // installed_binaries is written as null.
  nlohmann::ordered_json bins = nullptr;
  for (const stdfs::path& p : {exe_dir / "vantora_client.exe", exe_dir / "vantora-core.exe",
                               exe_dir / "vantora-guard.exe", exe_dir / "engines" / "xray.exe"}) {
    Result<platform::FileInfo> info = platform::LinkInfo(p);
    // A program that is not installed is left out of the list and is not treated as an error.
    if (!info) continue;
    nlohmann::ordered_json b;
    b["name"] = p.filename().string();
    b["path"] = p.string();
    b["sizeBytes"] = static_cast<int64_t>(info->size);
    b["sha256"] = calcFileSha256(p);
    bins.push_back(std::move(b));
  }
  nlohmann::ordered_json out;
  out["installed_binaries"] = std::move(bins);
  out["status"] = "manifest_not_found";
  out["version"] = "unknown";
  return ArchiveJson(out);
}

// Puts the session's own view first and the system's after it, so that the two can be compared in
// one entry. A failed command fills its section with the error text.
std::string collectServiceStatusData(const Context& ctx, const CollectorEnvironment& env,
                                     std::vector<std::string>& /*notes*/,
                                     const VuruVPNStatus& status) {
  std::string out = Heading("VANTORA SERVICE STATUS") + "Current Connection Status:\n";
  // The record's members in its own order.
  const nlohmann::ordered_json doc =
      nlohmann::ordered_json::parse(StatusJson(status).Dump().value_or("{}"), nullptr, false);
  // A record that does not parse is shown as an empty object, which keeps the layout of the entry.
  out += ArchiveJson(doc.is_discarded() ? nlohmann::ordered_json::object() : doc) + "\n\n";
  auto section = [&](std::string_view title, std::string_view tool,
                     const std::vector<std::string>& args, std::string_view tail) {
    // Runs on a background context, so cancelling the request does not cut these commands short.
    // With five seconds each, the three can take up to fifteen.
    Result<std::string> r = env.run_tool(Context::Background(), tool, args, seconds(5));
    const std::string text = r ? *r : r.error().Text();
    out += Heading(title) + Trimmed(normalizeToUTF8(text)) + std::string(tail);
  };
  (void)ctx;  // the three commands have limits of their own, not the request's
  section("SC.EXE QUERY VantoraNetworkHost", "sc.exe", {"query", "VantoraNetworkHost"}, "\n\n");
  section("SC.EXE QC VantoraNetworkHost (Configuration)", "sc.exe", {"qc", "VantoraNetworkHost"},
          "\n\n");
  section("RUNNING VANTORA / ENGINE PROCESSES", "powershell.exe", PowerShell(kProcessScript), "\n");
  return out;
}

// Runs the four commands one after another, which may take up to 8 + 8 + 10 + 10 = 36 seconds
// unless ctx ends sooner. Each one fills its text and adds a check, whether it succeeded or not.
networkDiagnostics collectNetworkDiagnostics(const Context& ctx, const CollectorEnvironment& env) {
  networkDiagnostics d;
  struct Command {
    std::string_view artifact, tool;
    std::vector<std::string> args;
    Duration limit;
    // Points into d, so d must stay where it is until the loop has finished.
    std::string* text;
  };
  // The order here is the order of the checks, which the manifest shows and the tests read by
  // index.
  const Command commands[] = {
      {"ipconfig.txt", "ipconfig.exe", {"/all"}, seconds(8), &d.IPConfig},
      {"route-print.txt", "route.exe", {"print"}, seconds(8), &d.RoutePrint},
      {"dns-servers.txt", "powershell.exe", PowerShell(kDnsScript), seconds(10), &d.DNSServers},
      {"wintun-adapter.txt", "powershell.exe", PowerShell(kAdapterScript), seconds(10),
       &d.WintunState},
  };
  Clock& clock = Clock::System();
  for (const Command& c : commands) {
    const SteadyTime start = clock.Steady();
    // Each command has a deadline of its own under the request's context, so a slow one does not
    // use up the time of the next, while cancelling the request reaches them all.
    ScopedContext cmd = WithTimeout(ctx, c.limit);
    Result<std::string> out = env.run_tool(cmd.ctx, c.tool, c.args, c.limit);
    *c.text = out ? cleanOutput(*out, nullptr) : cleanOutput("", &out.error());
    // Judged from the raw result, because the cleaned text of a failed command is not empty: it
    // carries the failure line.
    d.Checks.push_back(vuruCollectionCheck(cmd.ctx, c.artifact, start, clock, out));
  }
  return d;
}

std::string collectEventLogs(const Context& ctx, const CollectorEnvironment& env,
                             std::vector<std::string>& notes) {
  ScopedContext cmd = WithTimeout(ctx, seconds(10));
  Result<std::string> out = env.run_tool(cmd.ctx, "powershell.exe", PowerShell(kEventScript),
                                         seconds(10));
  // Added whether or not the query succeeded. A failure shows in the returned text, and no
  // collection check is made for it.
  notes.push_back("Service Events: Windows Event Log entries queried");
  return out ? cleanOutput(*out, nullptr) : cleanOutput("", &out.error());
}

// Joins two separate results in one entry: the engine probe, run from the engines folder beside
// the program, and a check that the log masking still works.
std::string collectSelfTestData(const Context& ctx, const CollectorEnvironment& env,
                                const stdfs::path& exe_dir) {
  std::string out = Heading("VANTORA SELF-TEST DIAGNOSTICS");
  bool success = false;
  std::string stage, error;
  env.self_test(ctx, exe_dir / "engines", success, stage, error);
  out += std::string("Xray Probe Success: ") + (success ? "true" : "false") + "\n";
  out += "Xray Probe Stage:   " + stage + "\n";
  if (!error.empty()) out += "Xray Probe Error:   " + error + "\n";
  // Invented values in the form of a real server link. They must stay distinctive, since the check
  // searches the masked text for them.
  const std::string user = "9e0c4d2a-71b5-4f83-b6e9-0d5a2c7f4e18";
  const std::string sample =
      "vless://" + user + "@edge-01.vantora-net.example:443?pbk=maskProbe777&sid=9f0e8d7c";
  const std::string masked = logmask::sanitizeVuruLogText(sample);
  // Needs both: the identifier and the key gone, and the marker present. A masking that returned
  // nothing at all would hide the values but fail on the marker.
  const bool ok = masked.find(user) == std::string::npos &&
                  masked.find("maskProbe777") == std::string::npos &&
                  masked.find("[MASKED-AUTH]") != std::string::npos;
  out += std::string("Masking Engine Self-Check: ok=") + (ok ? "true" : "false") + "\n";
  return out;
}

// Without an error this gives just the trimmed text, which may be empty. With one, the failure
// line comes first, so partial output is not mistaken for a full answer.
std::string cleanOutput(std::string_view output, const Error* error) {
  std::string text = Trimmed(normalizeToUTF8(output));
  if (error == nullptr) return text;
  // The collectors pass no output along with an error, so the tool's words are recovered from the
  // error's text here. For other codes, such as a timeout, the failure line stands alone.
  if (text.empty() && !error->Text().empty() && error->Code() == "command_failed") {
    text = Trimmed(normalizeToUTF8(error->Text()));
  }
  return "[collection command failed; any output below may be partial]\n" + text;
}

// Expects the byte order mark to be gone already. The bytes 1F 04 read little-endian give 0x041F,
// as do 04 1F read big-endian. An odd last byte is dropped.
std::string decodeUTF16(std::string_view bytes, bool big_endian) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<uint8_t>(bytes[i]);
    const auto b = static_cast<uint8_t>(bytes[i + 1]);
    units.push_back(static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a));
  }
  return strings::Utf16ToUtf8(units);
}

// Tries the encodings from the most certain sign to the least: byte order marks, the zero-byte
// pattern, valid UTF-8, and finally the Cyrillic console code page 866, which accepts any bytes.
// Changing the order would let a weaker test claim text that belongs to a stronger one.
std::string normalizeToUTF8(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (IsUtf16Bom(bytes)) return decodeUTF16(bytes.substr(2), bytes[0] == '\xFE');
  // UTF-16 without a byte order mark is checked before UTF-8: Latin text in UTF-16 is also
  // well-formed UTF-8 (every other byte a NUL), and would otherwise arrive unreadable.
  if (IsBomlessUtf16Le(bytes)) return decodeUTF16(bytes, false);
  // Plain ASCII also ends here, so the code page below is used just for text with high bytes that
  // do not form UTF-8.
  if (strings::IsValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    char32_t cp = b;
    // The code page keeps its Cyrillic letters in two runs with other signs between them. 0x8F
    // becomes 0x0410 + 0x0F = U+041F, and 0xE2 becomes 0x0440 + 2 = U+0442. Bytes outside the runs
    // and the two single letters keep their own value as the code point.
    if (b >= 0x80 && b <= 0xAF) cp = 0x0410 + (b - 0x80);
    else if (b >= 0xE0 && b <= 0xEF) cp = 0x0440 + (b - 0xE0);
    else if (b == 0xF0) cp = 0x0401;
    else if (b == 0xF1) cp = 0x0451;
    strings::AppendUtf8(out, cp);
  }
  return out;
}

// Returns the whole file if it fits in max_bytes, otherwise its end under a line saying how much
// is missing. Either way the text comes back as UTF-8.
Result<std::string> readLogCapped(const stdfs::path& path, size_t max_bytes) {
  Result<platform::FileHandle> f = platform::OpenNoFollow(path, {.never_block = true});
  if (!f) return f.error();
  Result<platform::FileInfo> info = platform::Info(*f);
  if (!info) return info.error();
  // Asked of the open handle and not of the path, so the answer is about the very file that is
  // read next.
  if (info->type != platform::FileType::kRegular) return Error("not_a_regular_file");
  if (info->size <= max_bytes) {
    Result<std::string> all = platform::ReadFileAt(*f, 0, max_bytes);
    if (!all) return all.error();
    return normalizeToUTF8(*all);
  }
  // The file's encoding is told by its start, which the tail no longer has.
  Result<std::string> head = platform::ReadFileAt(*f, 0, 4);
  if (!head) return head.error();
  // For a file of 614400 bytes and a limit of 524288 this is 90112. It grows below when the start
  // of the tail has to be trimmed, so the truncation line counts all the source bytes left out.
  uint64_t cut = info->size - max_bytes;
  Result<std::string> tail = platform::ReadFileAt(*f, cut, max_bytes);
  if (!tail) return tail.error();
  std::string_view t = *tail;
  std::string decoded;
  const bool bom = IsUtf16Bom(*head);
  if (bom || IsBomlessUtf16Le(*head)) {
    // UTF-16 characters start at even offsets of the file.
    if (cut % 2 != 0) {
      // With an odd cut, the tail opens on the second half of a character. Without this step each
      // later pair would be joined wrongly and the whole tail would be garbled.
      t.remove_prefix(1);
      ++cut;
    }
    // Text without a mark was recognised as little-endian, so big-endian is chosen only when a
    // mark says so.
    decoded = decodeUTF16(t, bom && (*head)[0] == '\xFE');
  } else {
    // A UTF-8 sequence is never entered in the middle: continuation bytes at the cut go.
    size_t skip = 0;
    while (skip < t.size() && skip < 3 && (static_cast<uint8_t>(t[skip]) & 0xC0) == 0x80) ++skip;
    // If the cut falls inside D0 9F, the tail opens with 9F, which is dropped. Left in place, that
    // one byte would make the tail invalid UTF-8, and normalizeToUTF8 would decode all of it as
    // the console code page. A sequence has at most three such bytes, hence the bound.
    t.remove_prefix(skip);
    cut += skip;
    decoded = normalizeToUTF8(t);
  }
  return "[... truncated " + std::to_string(cut) + " earlier bytes ...]\n" + decoded;
}

// Hands each accepted file to emit and returns whether the collection is complete. A folder that
// cannot be listed, a file that cannot be read or reaching the file limit gives false; a folder
// that does not exist does not.
bool collectLogFiles(const stdfs::path& work_root,
                     const std::function<void(const std::string&, const std::string&)>& emit,
                     std::vector<std::string>& notes, const std::vector<stdfs::path>& search) {
  std::vector<stdfs::path> folders = search;
  if (folders.empty()) {
    const stdfs::path data_root = work_root.parent_path();
    folders = {data_root, work_root, data_root / "logs"};
    for (const char* var : {"LOCALAPPDATA", "APPDATA", "TEMP"}) {
      if (auto v = platform::GetEnvironmentVariable(var)) folders.push_back(stdfs::path(*v) / "Vantora");
    }
  }
  bool complete = true;
  int count = 0;
  std::set<std::string> visited, used;
  for (const stdfs::path& folder : folders) {
    std::error_code ec;
    if (!stdfs::exists(folder, ec)) continue;
    std::vector<stdfs::directory_entry> entries;
    // Uses the error-code forms throughout, so a folder that fails midway ends the loop instead of
    // throwing. Its partial list is then dropped and the next folder is tried.
    for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(*it);
    }
    if (ec) {
      complete = false;
      continue;
    }
    // Directory order is not specified. Sorting makes the entry names, and which files fall under
    // the limit, the same from run to run.
    std::ranges::sort(entries, {}, [](const stdfs::directory_entry& e) { return e.path().filename().string(); });
    for (const stdfs::directory_entry& e : entries) {
      // Tested before the entry is looked at, so once the limit is reached any further entry, even
      // a subfolder, ends the collection as incomplete. The closing count is not added to the
      // notes in that case.
      if (count >= kReportMaxLogFiles) {
        notes.push_back(
            "Logs Collection: stopped at 64 files; older/additional sources may be absent");
        return false;
      }
      std::error_code type_ec;
      if (e.is_directory(type_ec)) continue;
      const std::string name = e.path().filename().string();
      if (Skipped(name)) continue;
      // Keeps a folder that is listed twice from sending its files twice. The paths are compared
      // as text, without following links.
      if (!visited.insert(e.path().lexically_normal().string()).second) continue;
      Result<std::string> text = readLogCapped(e.path(), kReportLogTailBytes);
      if (!text) {
        complete = false;
        continue;
      }
      // An empty file gets no entry and does not count towards the limit or against completeness.
      if (text->empty()) continue;
      // Takes the file's own name and must come before the renaming below, because the match is on
      // the start of the name and "engine_" would defeat it.
      std::string content = MaskStateFile(name, std::move(*text));
      std::string entry = name;
      if (folder.filename() == "engine-work" && name != "service-host.log") entry = "engine_" + name;
      // The first file keeps its name; a second app.log becomes source2_app.log and a third
      // source3_app.log. Archive names stay unique this way, though the "engine_" prefix is not
      // kept in such a case.
      for (int n = 2; used.contains(entry); ++n) entry = "source" + std::to_string(n) + "_" + name;
      used.insert(entry);
      emit(entry, content);
      ++count;
    }
  }
  notes.push_back("Logs Collected: " + std::to_string(count) +
                  " file(s) sanitized with secret masking");
  return complete;
}

}  // namespace vantora::vuru
