// A journal the recovery gate watches besides the route and adapter journals (the DNS journals,
// the egress filter journal): only its path and whether it holds a valid record.
#pragma once

#include <filesystem>

#include "client/runtime/internal/errors/error.h"

namespace vantora::networkhost::recovery {

class WatchedJournal {
 public:
  virtual ~WatchedJournal() = default;
  virtual const std::filesystem::path& Path() const = 0;
  // True when the file holds a valid record, false when it is missing; an error when it cannot
  // be read or fails its strict decoding or validation.
  virtual Result<bool> Present() const = 0;
};

}  // namespace vantora::networkhost::recovery
