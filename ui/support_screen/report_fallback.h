// What the user can do with a support report that did not arrive: keep the report file in the
// Downloads folder of the user's profile, and open that folder with the file selected, so the
// user can hand the file to support in the bot.
#pragma once

#include <QString>

namespace vantora::ui::support_screen {

// The report at `path` (the host's support bundle) in the user's Downloads folder: a path that
// already runs through a "downloads" folder (any case) stays as it is; otherwise the folder
// "Downloads" of the user's profile is made when missing, and the file is copied there under its
// own name (a copy there before is replaced) and that copy's path is returned. The folder must be
// the user's own (no link, no other account able to change it) and the copy is written through
// the folder's handle, never through a link another account left in the way; the file stays
// readable by its user alone. Any failure keeps `path`.
QString SaveReportToDownloads(const QString& path);

// The Windows shell opened on the folder holding `path`, the file selected: `explorer` from the
// Windows folder with "/select," and the path. Blocks until the starter ends; false when it could
// not be started or failed.
bool OpenFolderWithFile(const QString& path);

}  // namespace vantora::ui::support_screen
