// Puts the fault shim in front of the fs operation table, so honest file operations fail, wait
// or see a changed file on demand (a rename failing with 32, a flush failing with 5, ...). Every
// entry uses the operation id the fs library defines for it (fs.rename_replace, fs.open, ...) and
// the path(s) it works on as the subject ("<from> <to>" for two-path operations).
//
// Mutation patches for fs operations are JSON objects with one of (paths absolute):
//   {"write":  {"path": "...", "text": "..."}}   replace the file's content
//   {"append": {"path": "...", "text": "..."}}   grow the file
//   {"remove": "..."}                              remove the file
//   {"link":   {"from": "...", "to": "..."}}      add a hard link (link count changes)
//   {"symlink": {"target": "...", "path": "..."}} plant a symbolic link
#pragma once

#include <string>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/fs/file_ops.h"

namespace vantora::platform {

// A copy of `base` whose every entry passes the fault shim before calling the original.
fs::FileOps WithFsFaultHooks(fs::FileOps base);

// Wraps the process-wide table once (later calls do nothing). Call at process start-up, before
// any file operation runs.
void InstallFsFaultHooks();

// Applies one fs mutation patch (the forms above).
Status ApplyFsPatch(const std::string& patch_json);

}  // namespace vantora::platform
