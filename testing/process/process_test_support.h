// Shared by the process tests: the test child program, bounded polling, and reading a child's
// report lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/platform/process/spawn.h"
#include "testing/support/eventually.h"

namespace vantora::platform::testing {

// vantora_process_testchild, built beside the test program.
std::filesystem::path TestChildPath();

// Options that start the test child with `args` (argv[0] is its path).
SpawnOptions ChildOptions(std::vector<std::string> args);

using vantora::testing::Eventually;

// True when the process that started at `start_ticks` no longer runs (gone, a zombie, or the
// pid now names another process).
bool ProcessEnded(pid_t pid, uint64_t start_ticks);
// The start ticks of a running process.
std::optional<uint64_t> StartTicksOf(pid_t pid);

// The current children of this process (all threads).
std::vector<pid_t> ChildrenOfThisProcess();

// Reads one line (without the line feed) from `stream`, waiting at most `limit`.
std::optional<std::string> ReadLine(HandleRef stream,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10));
// Reads `stream` to end of file.
std::string ReadAll(HandleRef stream);

}  // namespace vantora::platform::testing
