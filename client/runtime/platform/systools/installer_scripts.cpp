/*
 * Carries out two PowerShell scripts without interpreting PowerShell: each is recognised by
 * phrases in its text, its quoted literals are lifted out, and its steps are done here in C++.
 * RunInstallerScript picks the half. RunLauncher takes the installer's path and digest from the
 * environment, writes them as JSON into the inner script and starts an elevated process with it.
 * RunElevated reads that JSON back, prepares the folders and leaves copying, checking and running
 * to InstallFrom. The halves share no memory: the values travel inside encoded script text, so
 * EncodePowerShellText and DecodePowerShellText must stay each other's inverse.
 */
#include "client/runtime/platform/systools/installer_scripts.h"

#include <strings.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/ids/ids.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/strings/command_line.h"
#include "client/runtime/internal/strings/utf16.h"
#include "client/runtime/internal/winsign/winsign.h"
#include "client/runtime/platform/elevation/elevated_run.h"
#include "client/runtime/platform/filesec/data_folder.h"
#include "client/runtime/platform/filesec/file_io.h"
#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/platform/filesec/trust.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/identity/elevation.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/process/spawn.h"
#include "client/runtime/platform/systools/powershell_tool.h"

namespace vantora::platform {
namespace {

namespace stdfs = std::filesystem;

// What Windows PowerShell takes from a launch: no installer is larger than this.
constexpr uint64_t kMaxStagedInstallerBytes = 134217728;
// Bytes asked for in one read, 1 MiB, so a large installer is never held in memory whole.
constexpr size_t kCopyChunk = 1 << 20;
constexpr int kCancelled = 1223;

ToolOutput ScriptExit(int code, std::string err = {}) {
  ToolOutput out;
  out.exit_code = code;
  out.err = std::move(err);
  return out;
}

// An unset variable and an empty one give the same empty text, so callers need only one test.
std::string EnvText(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The text between `open` and the next `close` after it; none when either is missing.
std::optional<std::string> Between(std::string_view text, std::string_view open,
                                   std::string_view close) {
  const size_t at = text.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  // The search for `close` starts behind `open`, since `open` may itself contain it: in "-cne
  // 'AB'" with "-cne '" and "'", `from` is 6 and the result is "AB". Nothing between the two gives
  // an empty text, which is not the same as none.
  const size_t from = at + open.size();
  const size_t end = text.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(from, end - from));
}

// A SHA-256 is 32 bytes, hence 64 digits. Both letter cases pass, so whoever compares the digest
// must bring it to one case first.
bool IsHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// The script after "-Command" (its words joined as PowerShell joins them) or the decoded
// "-EncodedCommand"; none when there is neither.
std::optional<std::string> ScriptOf(const std::vector<std::string>& args, bool* encoded) {
  // The first of the two switches decides, and what stands before it is skipped. `encoded` is set
  // before the operand is looked at, which lets the caller tell a broken encoded command from
  // arguments without a script.
  for (size_t i = 0; i < args.size(); ++i) {
    if (::strcasecmp(args[i].c_str(), "-EncodedCommand") == 0) {
      *encoded = true;
      if (i + 1 >= args.size()) return std::nullopt;
      // The blanks around the operand go first because DecodePowerShellText accepts none.
      return DecodePowerShellText(strings::TrimAsciiWhitespace(args[i + 1]));
    }
    if (::strcasecmp(args[i].c_str(), "-Command") == 0) {
      *encoded = false;
      std::string script;
      // "-Command" takes all the words that follow: "-Command", "a", "b" gives "a b". As the last
      // argument it gives an empty script, not none.
      for (size_t j = i + 1; j < args.size(); ++j) script += (j > i + 1 ? " " : "") + args[j];
      return script;
    }
  }
  return std::nullopt;
}

// ---- the launcher ----

ToolOutput RunLauncher(std::string_view script) {
  const std::string path = EnvText("VANTORA_INSTALLER_PATH");
  const std::string sha = EnvText("VANTORA_INSTALLER_SHA256");
  // Test-Path -PathType Leaf: the name leads to a file.
  std::error_code ec;
  // With `ec` given, a path that cannot be examined counts as no regular file instead of throwing.
  if (path.empty() || !stdfs::is_regular_file(path, ec) || !IsHexDigest(sha)) {
    return ScriptExit(2, "FILE_NOT_FOUND");
  }
  // The inner script is the body of a here-string, cut out by exact text: the line breaks beside
  // its quotes must be bare line feeds, or nothing is found and the launcher ends with the parser
  // error.
  const std::optional<std::string> elevated = Between(script, "$elevated = @'\n", "\n'@");
  const std::optional<std::string> marker = Between(script, "$elevated.Replace('", "'");
  // An empty marker has to be refused: it would be found at each position of the text, and the
  // replacing loop below would not end.
  if (!elevated || !marker || marker->empty()) {
    return ScriptExit(1, "ParserError: the elevated script or its payload marker is missing");
  }
  // RunElevated and InstallFrom look these two keys up by name, so a renamed key must change there
  // too.
  const nlohmann::json payload = {{"source", path}, {"sha256", sha}};
  std::string text = *elevated;
  // The search goes on inside the text just inserted. That ends because a marker such as
  // "__PAYLOAD__" has underscores, which Base64 text does not contain; a marker made of Base64
  // characters alone could be found again.
  for (size_t at = text.find(*marker); at != std::string::npos;
       at = text.find(*marker, at + 1)) {
    text.replace(at, marker->size(), EncodePowerShellText(payload.dump()));
  }
  // Only the script's failure without this variable is reproduced here; the path of the program
  // itself comes from SystemFolder.
  if (EnvText("SystemRoot").empty()) {
    return ScriptExit(1, "Join-Path : Cannot bind argument to parameter 'Path' because it is null.");
  }
  // Start-Process -Verb runas: the prompt first, then the elevated process, waited for.
  ElevatedProgram elevated_shell;
  elevated_shell.program =
      SystemFolder() / "WindowsPowerShell" / "v1.0" / ExecutableName("powershell.exe");
  // The payload is now encoded twice, once by itself inside the script and once with the whole
  // script. "-EncodedCommand" is also what makes RunInstallerScript choose the elevated half in
  // the new process.
  elevated_shell.arguments = {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand",
                              EncodePowerShellText(text)};
  // This overload takes a program and starts a process; the RunElevated further down takes script
  // text and does the work of that process.
  Result<int> exit = RunElevated(Context::Background(), elevated_shell);
  if (!exit) {
    // A declined prompt keeps a code of its own, so the caller can tell it from a start that
    // failed, which ends with 1.
    if (exit.error().HasWinCode(kErrorElevationDeclined)) return ScriptExit(kCancelled, "CANCELLED");
    return ScriptExit(1, "Start-Process : " + exit.error().Text());
  }
  return ScriptExit(*exit);
}

// ---- the elevated script ----

// The values the elevated script is written with.
struct Staging {
  std::string product_folder;  // in ProgramData
  std::string staging_folder;  // in the product's folder
  std::string sddl;            // of both folders
  std::string copy_name;
  std::string pin;
  std::string switches;
};

// Each value is the literal behind the first place where its lead-in text occurs: "Join-Path $root
// 'UpdateStaging'" gives "UpdateStaging". A value therefore holds no single quote, and rewording a
// lead-in in the script makes the whole result none. Empty values pass here; the names are checked
// by PlainName afterwards.
std::optional<Staging> StagingOf(std::string_view script) {
  Staging s;
  const std::optional<std::string> product = Between(script, "Join-Path $env:ProgramData '", "'");
  const std::optional<std::string> staging = Between(script, "Join-Path $root '", "'");
  const std::optional<std::string> sddl = Between(script, "SetSecurityDescriptorSddlForm('", "'");
  const std::optional<std::string> copy = Between(script, "Join-Path $dir '", "'");
  const std::optional<std::string> pin = Between(script, "-cne '", "'");
  const std::optional<std::string> switches = Between(script, "-ArgumentList '", "'");
  if (!product || !staging || !sddl || !copy || !pin || !switches) return std::nullopt;
  return Staging{*product, *staging, *sddl, *copy, *pin, *switches};
}

// A plain name: no separator, not "." or "..".
bool PlainName(std::string_view name) {
  // Both separators are refused whatever the host uses, and a NUL is refused because it would end
  // the name early in a C string.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The payload's source copied into `folder` as `name`, the SHA-256 of what was written.
Result<std::string> CopyInstaller(const stdfs::path& source, HandleRef folder,
                                  const std::string& name) {
  Result<FileHandle> in =
      OpenNoFollow(source, {.access = FileAccess::kRead, .never_block = true});
  if (!in) return in.error();
  // Type and size are read from the open handle, not from the path, so they describe the very file
  // that is copied below.
  Result<FileInfo> info = Info(*in);
  if (!info) return info.error();
  if (info->type != FileType::kRegular || info->size > kMaxStagedInstallerBytes) {
    return Error::WithText("copy_refused", "Copy-Item : the source is no installer");
  }
  Result<FileHandle> out = OpenInFolder(
      folder, name, {.access = FileAccess::kReadWrite, .create = FileCreate::kCreateNew});
  if (!out) return out.error();
  crypto::Sha256Hasher hash;
  uint64_t copied = 0;
  for (;;) {
    Result<std::string> piece = ReadFileAt(*in, copied, kCopyChunk);
    if (!piece) return piece.error();
    if (piece->empty()) break;
    copied += piece->size();
    // The size seen before the loop may be outdated if the file grows meanwhile, so the running
    // total is tested too, before the piece is written. A file of exactly the limit still passes.
    if (copied > kMaxStagedInstallerBytes) {
      return Error::WithText("copy_refused", "Copy-Item : the source is no installer");
    }
    if (Status s = WriteFile(*out, *piece); !s) return s.error();
    // The hash takes the same buffer that was written, so the digest belongs to the copy and not
    // to a second reading of the source.
    hash.Update(*piece);
  }
  if (Status s = FlushFile(*out); !s) return s.error();
  const crypto::Sha256Digest digest = hash.Finish();
  return crypto::HexEncode(crypto::ByteView(digest));
}

// Stages, checks and runs the installer in the open subfolder; the script's exit code.
ToolOutput InstallFrom(const Staging& s, const nlohmann::json& payload, HandleRef subfolder,
                       const stdfs::path& subfolder_path) {
  // The access list is set before the copy exists, so the installer is not written under another
  // list.
  if (Status acl = SetDacl(subfolder, s.sddl); !acl) return ScriptExit(1, "Set-Acl : " + acl.error().Text());
  Result<std::string> digest =
      CopyInstaller(payload.at("source").get<std::string>(), subfolder, s.copy_name);
  if (!digest) return ScriptExit(1, digest.error().Text());
  // The payload's digest may have capital letters, as IsHexDigest lets them through, hence the
  // lower case before comparing.
  if (*digest != strings::AsciiLower(payload.at("sha256").get<std::string>())) {
    return ScriptExit(1, "HASH_MISMATCH");
  }
  const stdfs::path copy = subfolder_path / s.copy_name;
  Result<winsign::SignatureInspection> signature = winsign::InspectSignature(copy);
  if (!signature) return ScriptExit(1, "SIGNATURE_MISMATCH");
  const std::string_view status = AuthenticodeStatus(*signature);
  // StagingOf lets an empty pin through, so the test for an empty signer digest matters: without
  // it, a missing signer would equal an empty pin. The comparison with the pin is exact, letter
  // case included.
  if (!signature->present || signature->signer_sha256.empty() ||
      (status != "Valid" && status != "UnknownError") || signature->signer_sha256 != s.pin) {
    return ScriptExit(1, "SIGNATURE_MISMATCH");
  }
  // Start-Process -Wait: the copy run as a Windows image with the switches, as its command line
  // splits them.
  SpawnOptions options;
  options.argv = ImageCommand(copy);
  // "setup " stands in for the program's name, which a Windows command line has as its first word,
  // and is dropped again below. With empty switches it is the only word, so begin() + 1 is still a
  // valid position and nothing is added.
  std::vector<std::string> switches = strings::SplitWindowsCommandLine("setup " + s.switches);
  options.argv.insert(options.argv.end(), switches.begin() + 1, switches.end());
  options.exe = options.argv.front();
  Result<Child> child = Spawn(Context::Background(), std::move(options));
  if (!child) return ScriptExit(1, "Start-Process : " + child.error().Text());
  // The wait must stay: RunElevated removes the subfolder, with the copy in it, once this function
  // returns.
  Result<ExitInfo> exit = Wait(*child, Context::Background());
  if (!exit) return ScriptExit(1, exit.error().Text());
  return ScriptExit(exit->exit_code);
}

// Script text and payload are checked completely before the first folder is touched, so a
// malformed script leaves nothing behind. After that the order is product folder, staging folder,
// subfolder, each inside the one before.
ToolOutput RunElevated(std::string_view script) {
  const std::optional<Staging> s = StagingOf(script);
  const std::optional<std::string> encoded = Between(script, "FromBase64String('", "'");
  // The three names are joined to paths, where a separator or ".." would lead out of the intended
  // folder.
  if (!s || !encoded || !PlainName(s->product_folder) || !PlainName(s->staging_folder) ||
      !PlainName(s->copy_name)) {
    return ScriptExit(1, "ParserError: the staging script is incomplete");
  }
  const std::optional<std::string> payload_text = DecodePowerShellText(strings::TrimAsciiWhitespace(*encoded));
  // Parsing is told not to throw: malformed JSON gives a discarded value and an undecodable
  // payload gives null. Neither is an object, so the next test catches both, and its type checks
  // let InstallFrom fetch the two strings without an exception.
  const nlohmann::json payload =
      payload_text ? nlohmann::json::parse(*payload_text, nullptr, false) : nlohmann::json();
  if (!payload.is_object() || !payload.contains("source") || !payload["source"].is_string() ||
      !payload.contains("sha256") || !payload["sha256"].is_string()) {
    return ScriptExit(1, "ConvertFrom-Json : the payload is invalid");
  }
  // The script stages in ProgramData: an administrator's work.
  if (!IsElevated()) return ScriptExit(1, "New-Item : Access to the path is denied.");
  Result<stdfs::path> program_data = KnownFolder(KnownFolderId::kProgramData);
  if (!program_data) return ScriptExit(1, program_data.error().Text());
  const stdfs::path product_path = *program_data / s->product_folder;
  const stdfs::path staging_path = product_path / s->staging_folder;
  // Neither the product's folder nor the staging folder may be a link (nor sit behind one).
  for (const stdfs::path& folder : {product_path, staging_path}) {
    // A folder that does not exist yet also gives an error here, but not a reparse refusal, so it
    // passes and is made below.
    Result<FileInfo> info = LinkInfo(folder);
    if ((info && info->type == FileType::kLink) ||
        (!info && IsReparseRefused(info.error()))) {
      return ScriptExit(1, "STAGING_REPARSE_POINT");
    }
  }
  // The product's folder as the service keeps it (made when missing, else checked with every
  // folder above it), then the staging folder in it, made when missing; a folder another
  // account made there is not taken over.
  Result<FileHandle> product = EnsureServiceDataFolder(product_path);
  if (!product) return ScriptExit(1, "STAGING_UNTRUSTED: " + product.error().Text());
  Result<FileHandle> staging = MakeFoldersNoFollow(staging_path);
  if (!staging) {
    return ScriptExit(1, IsReparseRefused(staging.error()) ? "STAGING_REPARSE_POINT"
                                                     : "New-Item : " + staging.error().Text());
  }
  if (Status acl = SetDacl(*staging, s->sddl); !acl) return ScriptExit(1, "Set-Acl : " + acl.error().Text());
  // Read back after the list is set, so the folder is judged as it now stands, including whatever
  // the new list did not change.
  Result<SecurityDescriptor> secured = ReadSecurity(*staging);
  if (!secured) return ScriptExit(1, "Get-Acl : " + secured.error().Text());
  if (std::optional<std::string> why = UntrustedReason(*secured)) {
    return ScriptExit(1, "STAGING_UNTRUSTED: " + *why);
  }
  // [guid]::NewGuid().ToString('N'): 32 hexadecimal digits.
  Result<std::string> guid = ids::NewGuid(ids::GuidForm::kPlain);
  if (!guid) return ScriptExit(1, guid.error().Text());
  std::string name;
  for (char c : *guid) {
    if (c != '-') name += c;
  }
  // The access list is given at creation, so the subfolder does not exist for a moment with an
  // inherited one.
  Result<FileHandle> subfolder = CreateDirectoryWithSecurity(staging_path / name, s->sddl);
  if (!subfolder) return ScriptExit(1, "New-Item : " + subfolder.error().Text());
  // InstallFrom returns its failures as a ToolOutput, so its early exits still reach the removal
  // below. A return added between here and there would leave the subfolder behind.
  ToolOutput out = InstallFrom(*s, payload, *subfolder, staging_path / name);
  // finally: the subfolder goes, whatever happened.
  subfolder->Reset();
  // A failed removal is ignored on purpose: the caller needs the installer's outcome, which is
  // already in `out`.
  IgnoreError(RemoveFolderTreeInFolder(*staging, name));
  return out;
}

}  // namespace

// "Hi" becomes the bytes 48 00 69 00 and then "SABpAA==".
std::string EncodePowerShellText(std::string_view text) {
  std::vector<uint8_t> bytes;
  strings::AppendUtf16Le(bytes, strings::Utf8ToUtf16(text));
  return crypto::Base64Encode(crypto::ByteView(bytes));
}

std::optional<std::string> DecodePowerShellText(std::string_view encoded) {
  Result<crypto::Bytes> bytes = crypto::Base64Decode(encoded);
  // An odd number of bytes cannot be whole UTF-16 units: "SABp" decodes to three bytes and is
  // refused.
  if (!bytes || bytes->size() % 2 != 0) return std::nullopt;
  return strings::Utf16ToUtf8Exact(strings::FromUtf16Le(bytes->data(), bytes->size()));
}

// A plain script that is not the launcher gives none, so the caller may treat it otherwise. Once
// "-EncodedCommand" is seen the answer is final, be it a result or an error.
std::optional<ToolOutput> RunInstallerScript(const std::vector<std::string>& args) {
  bool encoded = false;
  const std::optional<std::string> script = ScriptOf(args, &encoded);
  if (!script) {
    if (encoded) return ScriptExit(1, "powershell: the encoded command is not valid");
    return std::nullopt;
  }
  // `encoded` is part of the test because the launcher carries the elevated script in its own text
  // and so contains that script's phrases as well.
  if (!encoded && script->find("$env:VANTORA_INSTALLER_PATH") != std::string::npos &&
      script->find("-Verb runas") != std::string::npos) {
    return RunLauncher(*script);
  }
  if (encoded && script->find("FromBase64String(") != std::string::npos &&
      script->find("SetSecurityDescriptorSddlForm(") != std::string::npos) {
    return RunElevated(*script);
  }
  if (encoded) return ScriptExit(1, "powershell stand-in: no encoded script of this kind is available");
  return std::nullopt;
}

}  // namespace vantora::platform
