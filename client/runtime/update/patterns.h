// The module's patterns, compiled once and only read afterwards: the SemVer 2.0.0 grammar, the
// strict UTC timestamp, key ids, SHA-256 digests, artifact path segments and user SIDs.
#pragma once

#include <re2/re2.h>

#include <string_view>

namespace vantora::update {

struct Patterns {
  RE2 semver;
  RE2 utc;
  RE2 key_id;
  RE2 sha256;
  RE2 artifact_path_part;
  RE2 sid;
};

const Patterns& UpdatePatterns();

// The whole of `text` matches `re`.
inline bool FullMatch(std::string_view text, const RE2& re) { return RE2::FullMatch(text, re); }

}  // namespace vantora::update
