/*
 * Turns a failed file call's errno into an Error that holds both a readable text and a Windows
 * code. The two predicates then let callers branch on the kind of failure without knowing which of
 * two related codes was set.
 */
#include "client/runtime/internal/fs/win_codes.h"

#include <string>
#include <system_error>

#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::fs {

Error ErrnoError(int err, std::string_view op, const std::filesystem::path& path,
                 win::ExistsCode exists) {
  std::string text(op);
  // native() adds the path without the quotes that streaming a path would put around it.
  text.append(" ").append(path.native()).append(": ").append(std::generic_category().message(err));
  return Error::Win(win::CodeFromErrno(err, exists), std::move(text));
}

Error ErrnoError2(int err, std::string_view op, const std::filesystem::path& from,
                  const std::filesystem::path& to, win::ExistsCode exists) {
  std::string text(op);
  text.append(" ")
      .append(from.native())
      .append(" ")
      .append(to.native())
      .append(": ")
      .append(std::generic_category().message(err));
  return Error::Win(win::CodeFromErrno(err, exists), std::move(text));
}

bool IsNotFound(const Error& err) {
  return err.HasWinCode(win::kErrorFileNotFound) || err.HasWinCode(win::kErrorPathNotFound);
}

bool IsAlreadyExists(const Error& err) {
  // Both codes count because the default arguments of ErrnoError and ErrnoError2 ask for different
  // ones for an existing name.
  return err.HasWinCode(win::kErrorFileExists) || err.HasWinCode(win::kErrorAlreadyExists);
}

}  // namespace vantora::fs
