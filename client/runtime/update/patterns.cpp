/*
 * Builds the update module's regular expressions on first use and gives every caller the same set.
 */
#include "client/runtime/update/patterns.h"

namespace vantora::update {
namespace {

// Latin-1 makes each byte one character, so a byte outside ASCII fits none of the spelled-out
// classes.
RE2::Options Exact() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

}  // namespace

// The entries fill Patterns by position, so their order must stay that of its fields.
const Patterns& UpdatePatterns() {
  const RE2::Options o = Exact();
  // ASCII classes are spelled out: "\d" means an ASCII digit only.
  static const Patterns patterns{
      {R"re(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(?:-((?:0|[1-9][0-9]*|[0-9A-Za-z-]*[A-Za-z-][0-9A-Za-z-]*)(?:\.(?:0|[1-9][0-9]*|[0-9A-Za-z-]*[A-Za-z-][0-9A-Za-z-]*))*))?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$)re",
       o},
      {R"re(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$)re", o},
      {R"re(^[a-z0-9-]{1,64}$)re", o},
      {R"re(^[0-9a-f]{64}$)re", o},
      {R"re(^[A-Za-z0-9._~-]+$)re", o},
      {R"re(^S-1-5-21-[0-9]+-[0-9]+-[0-9]+-[0-9]+$)re", o},
  };
  return patterns;
}

}  // namespace vantora::update
