// Error values: a failure code, its text, a wrapped cause and joined siblings.
// Functions return Result<T> or Status; exceptions are reserved for faults.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantora {

class Error {
 public:
  // A sentinel: its text is its code (e.g. "recovery_required"), stored once. Takes a literal,
  // a string_view constant or a string (a temporary one is moved in) alike.
  explicit Error(std::string_view code);
  explicit Error(const char* code) : Error(std::string_view(code)) {}
  explicit Error(std::string&& code);

  // A leaf whose code and text differ (e.g. code "invalid_profile", text with detail).
  static Error WithText(std::string code, std::string text);

  // An error with its own code and text that keeps `cause` in its chain without repeating the
  // cause's text: a failure reported under a code of its own (Is() still finds the cause).
  static Error WithCause(std::string code, std::string text, const Error& cause);

  // A platform failure carrying a Windows error code (Win32 or HRESULT).
  static Error Win(uint32_t win_code, std::string text);

  // Wraps `cause`: the text is before + cause text + after; Is() still finds the cause.
  static Error Wrap(std::string_view before, const Error& cause, std::string_view after = {});

  // "context: cause".
  static Error Context(std::string_view context, const Error& cause);

  // Joins errors in order; the text is their texts separated by a line feed.
  static Error Join(std::vector<Error> errors);
  static Error Join(const Error& first, const Error& second);

  const std::string& Text() const { return rep_->text; }
  // The code of this error itself, or of the innermost wrapped error when the wrapper has none.
  std::string_view Code() const;

  // The code of this error alone: empty for a wrapper or a join that has none of its own.
  std::string_view OwnCode() const { return rep_->sentinel ? rep_->text : rep_->code; }

  // True when this error, any wrapped cause or any joined sibling has `code`.
  bool Is(std::string_view code) const;
  bool Is(const Error& sentinel) const { return Is(sentinel.Code()); }

  // The first Windows error code found in the chain.
  std::optional<uint32_t> WinCode() const;
  bool HasWinCode(uint32_t code) const;

  const Error* Cause() const { return rep_->cause.get(); }
  const std::vector<Error>& Joined() const { return rep_->joined; }

 private:
  struct Rep {
    std::string code;  // empty for a sentinel, whose code is its text
    bool sentinel = false;
    std::string text;
    std::optional<uint32_t> win_code;
    std::shared_ptr<const Error> cause;
    std::vector<Error> joined;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// Result<T> is std::expected<T, Error> that also converts from an Error, so a function can
// `return Error("code");`. Like absl::Status it must be looked at: a call that drops one does not
// compile (Status is Result<void> and inherits this); see IgnoreError for the deliberate cases.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Error& error) : Base(std::unexpect, error) {}  // NOLINT: implicit by design
  Result(Error&& error) : Base(std::unexpect, std::move(error)) {}
  Result(const Base& base) : Base(base) {}
  Result(Base&& base) : Base(std::move(base)) {}
};

using Status = Result<void>;

inline Status OkStatus() { return {}; }

// Drops a result on purpose, visibly. The call site says in a comment why the outcome does not
// matter there (a best-effort clean-up, a log cap whose failure the caller tolerates).
template <typename T>
void IgnoreError(const Result<T>& /*result*/) {}

}  // namespace vantora
