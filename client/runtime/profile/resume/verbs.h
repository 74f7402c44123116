// The resume metadata verbs of vantora-core: `--resume-metadata <load|save|clear>` on the proxy
// slot and `--managed-tun-resume <load|save|clear>` on the managed TUN slot, both in the user's
// control folder. Each reads at most 4096 bytes of input and prints a one-line JSON report.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::profile {

inline constexpr std::string_view kErrResumeStoreUnavailable = "resume_store_unavailable";
inline constexpr std::string_view kErrResumeStoreChangeUnconfirmed =
    "resume_store_change_unconfirmed";
inline constexpr std::string_view kErrInvalidResumeMethod = "invalid_resume_method";

// <roaming application data>/Vantora/control; an error when that folder is unknown.
Result<std::filesystem::path> ResumeControlFolder();

// The verbs: `method` is the verb's argument, `in` the standard input, `out` the standard
// output. The return value is the process exit code: 0 when the report says ok, else 1.
int RunResumeMetadataVerb(std::string_view method, std::istream& in, std::ostream& out);
int RunManagedTunResumeVerb(std::string_view method, std::istream& in, std::ostream& out);

}  // namespace vantora::profile
