// The receiver of the core's access log (its standard output): the application routing trace.
// With one attached the core is started with its access log on standard output.
#pragma once

#include <string_view>

#include "client/runtime/platform/base/file_handle.h"

namespace vantora::vuru {

class VuruRoutingTraceSink {
 public:
  virtual ~VuruRoutingTraceSink() = default;
  // A new core run with this configuration begins; what the last run left is dropped.
  virtual void Reset(std::string_view config) = 0;
  // The reading end of the core's standard output: read until end of file.
  virtual void Feed(platform::FileHandle output) = 0;
};

}  // namespace vantora::vuru
