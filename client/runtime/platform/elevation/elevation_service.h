// The emulated machine's elevation service: what stands in for the system's consent prompt and
// elevated start when an account other than root asks for one (elevated_run.h). It is a root
// process that serves the pipe kElevationPipeName; the machine has one only where a developer run
// or a test starts it (testing/elevation), never in the product. This is its wire form, shared by
// the asking side (RunElevated) and the service: one request line, one reply line, each a JSON
// object.
//
//   request  {"program": "<absolute path>", "arguments": ["...", ...]}
//   reply    {"exitCode": <n>}                      the program ran and ended with n
//            {"error": <Windows code>, "text": "..."}  refused or not started (1223: declined)
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/elevation/elevated_run.h"

namespace vantora::platform {

// The service's pipe, \\.\pipe\<name>, and the file name of its program (the pipe's server is
// checked to be this program running as LocalSystem).
inline constexpr std::string_view kElevationPipeName = R"(\\.\pipe\vantora-machine-elevation)";
inline constexpr std::string_view kElevationServiceProgram = "vantora-elevation-service";

// How long an asking process waits for a free instance of the service's pipe, asking again
// every kElevationPipeRetry, as a Windows pipe client waits (WaitNamedPipe) while every instance
// serves another caller.
inline constexpr std::chrono::seconds kElevationPipeWait{30};
inline constexpr std::chrono::milliseconds kElevationPipeRetry{10};

// A request or reply line is never longer than this.
inline constexpr size_t kMaxElevationLineBytes = 1 << 20;

// One request or reply line read through `read` (one read of the pipe, at least one byte): the
// text before its line feed, or the reader's error; 87 when no line feed comes within
// kMaxElevationLineBytes.
using ElevationLineReader = std::function<Result<size_t>(std::span<char>)>;
Result<std::string> ReadElevationLine(const ElevationLineReader& read);

std::string EncodeElevationRequest(const ElevatedProgram& program);
// The request in `line` (without its line feed): an absolute program and text arguments, nothing
// else; an error (87) for anything else.
Result<ElevatedProgram> DecodeElevationRequest(std::string_view line);

struct ElevationReply {
  std::optional<int> exit_code;  // the program ran
  uint32_t error = 0;            // else: why not
  std::string text;
};
std::string EncodeElevationReply(const ElevationReply& reply);
Result<ElevationReply> DecodeElevationReply(std::string_view line);

}  // namespace vantora::platform
