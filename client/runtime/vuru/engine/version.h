// Whether the text a core prints for `version` names the pinned Xray version.
#pragma once

#include <string_view>

namespace vantora::vuru {

// After trimming white space: "Xray", blanks, then "<major>.<minor>.<patch>" equal to the pinned
// numbers; anything after the third number is ignored.
bool vuruXrayVersionSupported(std::string_view text);

}  // namespace vantora::vuru
