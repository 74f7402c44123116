/*
 * Turns a SubscriptionError into a plain Error chain and back, with the text itself carrying
 * status and code. ToError() puts the label in front of the message, and From() walks an Error
 * tree until Match() finds a node whose text has that shape. Writing and parsing share kPrefix and
 * kSeparator, so a change of format must suit both directions.
 */
#include "client/runtime/profile/subscription/errors.h"

#include <charconv>

namespace vantora::profile::subscription {
namespace {

constexpr std::string_view kPrefix = "subscription error (";
constexpr std::string_view kSeparator = "): ";

std::string Label(int status_code, std::string_view code) {
  std::string label;
  if (status_code > 0) {
    label += std::to_string(status_code);
    label += ' ';
  }
  label += code;
  return label;
}

// Codes with other characters can be written by Text() but are not found again by From().
bool IsCodeText(std::string_view code) {
  if (code.empty()) return false;
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Reads "<status> <code>" or "<code>" back from the label written by Text().
std::optional<std::pair<int, std::string>> ParseLabel(std::string_view label) {
  int status = 0;
  std::string_view code = label;
  if (size_t blank = label.find(' '); blank != std::string_view::npos) {
    std::string_view digits = label.substr(0, blank);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
    // The number must fill the whole part before the blank: "502 http_error" gives 502, while "5x
    // y" and "0 y" are refused.
    if (ec != std::errc() || end != digits.data() + digits.size() || status <= 0) {
      return std::nullopt;
    }
    code = label.substr(blank + 1);
  }
  if (!IsCodeText(code)) return std::nullopt;
  return std::make_pair(status, std::string(code));
}

std::optional<SubscriptionError> Match(const Error& node) {
  const Error* cause = node.Cause();
  if (cause == nullptr) return std::nullopt;
  std::string_view text = node.Text();
  const std::string& message = cause->Text();
  // The cause's text must be the tail of the node's text. With cause "M", "subscription error (200
  // expired): M" is cut down to "200 expired".
  if (!text.starts_with(kPrefix) || !text.ends_with(message)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  text.remove_suffix(message.size());
  if (!text.ends_with(kSeparator)) return std::nullopt;
  text.remove_suffix(kSeparator.size());
  auto label = ParseLabel(text);
  if (!label) return std::nullopt;
  SubscriptionError found{label->first, label->second, message, *cause};
  // A coded leaf stands for a sentinel (or "http_error_<status>"): give back the bare value.
  if (!cause->Code().empty() && cause->Cause() == nullptr && cause->Joined().empty()) {
    found.Err = Error(cause->Code());
  }
  return found;
}

}  // namespace

std::string SubscriptionError::Text() const {
  std::string text(kPrefix);
  text += Label(StatusCode, Code);
  text += kSeparator;
  text += Message;
  return text;
}

std::optional<Error> SubscriptionError::Unwrap() const { return Err; }

Error SubscriptionError::ToError() const {
  std::string before(kPrefix);
  before += Label(StatusCode, Code);
  before += kSeparator;
  // Otherwise a new leaf takes Err's code and Message, and Err's own chain is dropped.
  if (Err && Err->Text() == Message) return Error::Wrap(before, *Err);
  return Error::Wrap(before, Error::WithText(Err ? std::string(Err->Code()) : "", Message));
}

std::optional<SubscriptionError> SubscriptionError::From(const Error& err) {
  // The outermost match wins; joined errors are searched in order, before the cause.
  if (auto found = Match(err)) return found;
  for (const Error& joined : err.Joined()) {
    if (auto found = From(joined)) return found;
  }
  if (const Error* cause = err.Cause()) return From(*cause);
  return std::nullopt;
}

}  // namespace vantora::profile::subscription
