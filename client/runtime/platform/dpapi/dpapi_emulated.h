// Where the DPAPI stand-in keeps its per-account keys, for tests and the machine's set-up.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/dpapi/dpapi.h"

namespace vantora::platform {

// <machine root>/dpapi: made with the machine root (EnsureMachineRoot), sticky and open to every
// account of a shared machine; the sticky bit keeps accounts from removing each other's folders.
std::filesystem::path DpapiKeyFolder();
// Makes the machine root with its shared folders when missing and checks the key folder.
Status EnsureDpapiKeyFolder();
// Where the key of `uid` is kept in its main key folder.
std::filesystem::path DpapiKeyPath(uid_t uid);

}  // namespace vantora::platform
