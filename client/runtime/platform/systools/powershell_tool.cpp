#include "client/runtime/platform/systools/powershell_tool.h"

#include <strings.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/winsign/winsign.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/systools/report_scripts.h"
#include "client/runtime/platform/systools/installer_scripts.h"

namespace vantora::platform {
namespace {

ToolOutput Exit(int code, std::string err = {}) {
  ToolOutput out;
  out.exit_code = code;
  if (!err.empty()) out.err = std::move(err) + "\r\n";
  return out;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Get-AuthenticodeSignature's Status for what the signature file shows.
std::string_view SignatureStatus(const winsign::SignatureInspection& s) {
  switch (s.trust_result) {
    case 0:
      // Self-signed and private chains end at an untrusted root.
      return "UnknownError";
    case win::kCertEExpired:
      return "UnknownError";
    case win::kTrustEBadDigest:
      return "HashMismatch";
    default:
      return "NotSigned";
  }
}

ToolOutput SignatureScript(std::string_view script) {
  if (Env("SystemRoot").empty()) {
    return Exit(1,
                "Import-Module : The specified module was not loaded because no valid module "
                "file was found in any module directory.");
  }
  const std::string file = Env("VANTORA_VERIFY_FILE");
  if (file.empty()) {
    return Exit(1,
                "Get-AuthenticodeSignature : Cannot bind argument to parameter 'LiteralPath' "
                "because it is null.");
  }
  const size_t at = script.find("-cne '");
  const size_t end = at == std::string_view::npos ? at : script.find('\'', at + 6);
  if (end == std::string_view::npos) return Exit(1, "ParserError: missing digest comparison");
  const std::string_view expected = script.substr(at + 6, end - at - 6);

  Result<winsign::SignatureInspection> s = winsign::InspectSignature(file);
  if (!s) return Exit(1, "Get-AuthenticodeSignature : " + s.error().Text());
  const std::string_view status = SignatureStatus(*s);
  if (!s->present || s->signer_sha256.empty() || (status != "Valid" && status != "UnknownError")) {
    return Exit(1);
  }
  if (s->signer_sha256 != expected) return Exit(1);
  ToolOutput out;
  out.out = "OK";
  return out;
}

// The UI's publisher check: the same reading of the signature, the pin taken from
// VANTORA_VERIFY_PIN, and its verdict printed as one word: NOT_AUTHENTICODE, STATUS:<status>,
// PIN_MISMATCH or OK.
ToolOutput PublisherScript() {
  if (Env("SystemRoot").empty()) return Exit(1);
  const std::string file = Env("VANTORA_VERIFY_FILE");
  if (file.empty()) return Exit(1);
  Result<winsign::SignatureInspection> s = winsign::InspectSignature(file);
  if (!s) return Exit(1);
  ToolOutput out;
  out.exit_code = 1;
  const std::string_view status = SignatureStatus(*s);
  if (!s->present || s->signer_sha256.empty()) {
    out.out = "NOT_AUTHENTICODE";
  } else if (status != "Valid" && status != "UnknownError") {
    out.out = "STATUS:" + std::string(status);
  } else if (s->signer_sha256 != Env("VANTORA_VERIFY_PIN")) {
    out.out = "PIN_MISMATCH";
  } else {
    out.exit_code = 0;
    out.out = "OK";
  }
  return out;
}

// The Windows Forms open-file dialog of the UI's screenshot picker: on this machine the user's
// choice is the table dialogs.json ({"open_file": "<path>"}), and no entry (or null) is a
// cancelled dialog. The chosen path is written without a line end, as the script writes it.
ToolOutput OpenFileDialogScript() {
  Result<nlohmann::json> table = ReadTable(MachinePath("dialogs.json"));
  if (!table) return Exit(1, "Exception calling \"ShowDialog\": " + table.error().Text());
  ToolOutput out;
  out.exit_code = 0;
  const auto it = table->is_object() ? table->find("open_file") : table->end();
  if (it != table->end() && it->is_string()) out.out = it->get<std::string>();
  return out;
}

}  // namespace

std::string_view AuthenticodeStatus(const winsign::SignatureInspection& s) {
  return SignatureStatus(s);
}

ToolOutput RunPowershell(const std::vector<std::string>& args) {
  if (std::optional<ToolOutput> installer = RunInstallerScript(args)) return *installer;
  std::string script;
  for (size_t i = 0; i < args.size(); ++i) {
    if (::strcasecmp(args[i].c_str(), "-Command") == 0) {
      // Everything after -Command is the script, as PowerShell joins it.
      for (size_t j = i + 1; j < args.size(); ++j) {
        if (!script.empty()) script += ' ';
        script += args[j];
      }
      break;
    }
  }
  if (script.empty()) return Exit(1, "powershell stand-in: only -Command scripts are available");
  if (script.find("Get-AuthenticodeSignature") != std::string::npos &&
      script.find("$env:VANTORA_VERIFY_PIN") != std::string::npos) {
    return PublisherScript();
  }
  if (script.find("Get-AuthenticodeSignature") != std::string::npos) {
    return SignatureScript(script);
  }
  if (script.find("System.Windows.Forms.OpenFileDialog") != std::string::npos) {
    return OpenFileDialogScript();
  }
  if (std::optional<ToolOutput> report = RunReportScript(script)) return *report;
  return Exit(1, "powershell stand-in: no script of this kind is available");
}

}  // namespace vantora::platform
