// Versions and digests of the UI's update code. `SemVer` reads a version leniently (a leading
// "v", a missing minor or patch number) and orders versions by SemVer 2.0.0 precedence; callers
// that need the strict grammar test the text first. `Sha256Digest` gives SHA-256 as 64
// lower-case hexadecimal digits, of bytes or of a file read piece by piece, so an installer of
// any size is never held whole.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::ui::update {

inline constexpr std::string_view kSemVerFormatInvalid = "semver_format_invalid";

class SemVer {
 public:
  SemVer(int64_t major, int64_t minor, int64_t patch,
         std::optional<std::string> pre_release = std::nullopt,
         std::optional<std::string> build = std::nullopt);

  // Nothing for an absent or blank text, more than three core parts, an empty part, or a part
  // that is not a non-negative decimal fitting in 64 signed bits. "1.2" reads as 1.2.0, "v3"
  // as 3.0.0; "-" starts the pre-release and "+" the build, each at its first occurrence.
  static std::optional<SemVer> tryParse(std::optional<std::string_view> text);
  // tryParse, or the format error "Invalid SemVer format: <text>" (code kSemVerFormatInvalid).
  static Result<SemVer> parse(std::string_view text);

  int64_t major() const { return major_; }
  int64_t minor() const { return minor_; }
  int64_t patch() const { return patch_; }
  const std::optional<std::string>& preRelease() const { return pre_release_; }
  const std::optional<std::string>& build() const { return build_; }

  // Negative, zero or positive; the build text never takes part.
  int compareTo(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return compareTo(other) == 0; }
  std::strong_ordering operator<=>(const SemVer& other) const { return compareTo(other) <=> 0; }
  // Combines the core numbers and the pre-release: equal versions hash equally.
  size_t hashCode() const;
  std::string toString() const;

 private:
  int64_t major_;
  int64_t minor_;
  int64_t patch_;
  std::optional<std::string> pre_release_;
  std::optional<std::string> build_;
};

class Sha256Digest {
 public:
  Sha256Digest() = delete;
  static std::string compute(std::string_view bytes);
  // True for exactly 64 lower-case hexadecimal digits.
  static bool isDigest(std::string_view text);
  // The digest of the file's content, read in pieces; a read failure (or the context ending)
  // is an error. Run it off the UI thread: an installer is up to 128 MiB.
  static Result<std::string> computeFile(const Context& ctx, const std::filesystem::path& file);
};

}  // namespace vantora::ui::update
