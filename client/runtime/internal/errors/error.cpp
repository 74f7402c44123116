/*
 * Builds immutable error values and searches the tree they form. Construction fills a fresh Rep
 * that is then held as const, so copies of an Error share one Rep and a wrapper keeps its cause
 * without cloning the chain. Wrapping and joining put the text together once, while codes are
 * looked up on demand by walking joined siblings and causes.
 */
#include "client/runtime/internal/errors/error.h"

namespace vantora {

Error::Error(std::string_view code) {
  auto rep = std::make_shared<Rep>();
  rep->sentinel = true;
  rep->text = code;
  rep_ = std::move(rep);
}

Error::Error(std::string&& code) {
  auto rep = std::make_shared<Rep>();
  rep->sentinel = true;
  rep->text = std::move(code);
  rep_ = std::move(rep);
}

Error Error::WithText(std::string code, std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->code = std::move(code);
  rep->text = std::move(text);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::WithCause(std::string code, std::string text, const Error& cause) {
  auto rep = std::make_shared<Rep>();
  rep->code = std::move(code);
  rep->text = std::move(text);
  // Copying the cause copies only its shared pointer, and the wrapper then keeps the whole chain
  // alive after the caller's error is gone.
  rep->cause = std::make_shared<const Error>(cause);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::Win(uint32_t win_code, std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->win_code = win_code;
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::Wrap(std::string_view before, const Error& cause, std::string_view after) {
  auto rep = std::make_shared<Rep>();
  rep->text.reserve(before.size() + cause.Text().size() + after.size());
  rep->text.append(before).append(cause.Text()).append(after);
  rep->cause = std::make_shared<const Error>(cause);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::Context(std::string_view context, const Error& cause) {
  std::string before(context);
  before += ": ";
  return Wrap(before, cause);
}

Error Error::Join(std::vector<Error> errors) {
  // A single error comes back unwrapped. An empty vector still produces an error, with empty text
  // and no code.
  if (errors.size() == 1) return errors.front();
  auto rep = std::make_shared<Rep>();
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) rep->text += '\n';
    rep->text += errors[i].Text();
  }
  rep->joined = std::move(errors);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::Join(const Error& first, const Error& second) { return Join({first, second}); }

std::string_view Error::Code() const {
  const Error* e = this;
  while (e != nullptr) {
    if (std::string_view own = e->OwnCode(); !own.empty()) return own;
    // For a join the first sibling decides, even when its code is empty and a later one has a
    // code. The view returned points into a Rep, so it lasts only while an Error holding that Rep
    // does.
    if (!e->rep_->joined.empty()) return e->rep_->joined.front().Code();
    e = e->Cause();
  }
  return {};
}

bool Error::Is(std::string_view code) const {
  // Wrappers and joins have an empty own code, so an empty argument would otherwise match them.
  if (code.empty()) return false;
  if (OwnCode() == code) return true;
  for (const Error& j : rep_->joined) {
    if (j.Is(code)) return true;
  }
  return rep_->cause != nullptr && rep_->cause->Is(code);
}

std::optional<uint32_t> Error::WinCode() const {
  // Tests presence, not value: a stored code of 0 is returned too.
  if (rep_->win_code) return rep_->win_code;
  for (const Error& j : rep_->joined) {
    if (auto c = j.WinCode()) return c;
  }
  return rep_->cause != nullptr ? rep_->cause->WinCode() : std::nullopt;
}

bool Error::HasWinCode(uint32_t code) const {
  if (rep_->win_code == code) return true;
  for (const Error& j : rep_->joined) {
    if (j.HasWinCode(code)) return true;
  }
  return rep_->cause != nullptr && rep_->cause->HasWinCode(code);
}

}  // namespace vantora
