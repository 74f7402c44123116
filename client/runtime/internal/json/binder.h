// Strict decoding of a JSON object into record fields: unknown members refused, required and
// optional members, type checks, integer range checks, and case-insensitive keys for journals.
//
//   Result<nlohmann::json> object = ParseStrict(doc);  // parse.h
//   Binder b(*object, {.fold_keys = true});
//   b.Required("schema", &rec.schema).Optional("id", &rec.id);
//   if (Status s = b.Finish(); !s) return s;
//
// The first failure is kept and later calls do nothing; Finish() returns it, or refuses any
// member that no call named. A failing call leaves its field unchanged. null is a value of the
// wrong kind for every field type except nlohmann::json.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "client/runtime/internal/errors/error.h"

namespace vantora::json {

struct BindOptions {
  // Match keys after FoldKey (journals): "Schema" binds to "schema". Two members of the object
  // that fold alike make the object ambiguous and it is refused.
  bool fold_keys = false;
};

template <typename T>
concept BindableInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                          !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                          !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

class Binder {
 public:
  // Decodes one member's value into whatever the caller needs (nested records, arrays).
  using Decoder = std::function<Status(const nlohmann::json&)>;

  // The binder keeps pointers into `object`, which must outlive it.
  explicit Binder(const nlohmann::json& object, BindOptions options = {});
  Binder(const nlohmann::json&& object, BindOptions options = {}) = delete;
  ~Binder();
  Binder(const Binder&) = delete;
  Binder& operator=(const Binder&) = delete;

  // Supported field types: bool, std::string, every integer type (the number must be an
  // integer literal that fits), double (finite), nlohmann::json (any value, copied), and
  // std::vector<std::string>.
  template <typename T>
  Binder& Required(std::string_view key, T* out) {
    if (const nlohmann::json* value = Take(key, true)) Store(key, *value, out);
    return *this;
  }
  // Leaves *out unchanged when the member is absent.
  template <typename T>
  Binder& Optional(std::string_view key, T* out) {
    if (const nlohmann::json* value = Take(key, false)) Store(key, *value, out);
    return *this;
  }
  // Sets *out only when the member is present.
  template <typename T>
  Binder& Optional(std::string_view key, std::optional<T>* out) {
    if (const nlohmann::json* value = Take(key, false)) {
      T field{};
      if (Store(key, *value, &field)) *out = std::move(field);
    }
    return *this;
  }
  Binder& Required(std::string_view key, const Decoder& decode);
  Binder& Optional(std::string_view key, const Decoder& decode);

  // Accepts a member without decoding it.
  Binder& Ignore(std::string_view key);
  // Whether the object has the member (after folding when asked); does not consume it.
  bool Has(std::string_view key) const;

  // The first failure, else a refusal of the first member no call named, else OK.
  [[nodiscard]] Status Finish();

 private:
  struct Entry;

  const Entry* Find(std::string_view key) const;
  const nlohmann::json* Take(std::string_view key, bool required);
  bool Refuse(std::string_view key, std::string_view why);

  bool Store(std::string_view key, const nlohmann::json& value, bool* out);
  bool Store(std::string_view key, const nlohmann::json& value, std::string* out);
  bool Store(std::string_view key, const nlohmann::json& value, double* out);
  bool Store(std::string_view key, const nlohmann::json& value, nlohmann::json* out);
  bool Store(std::string_view key, const nlohmann::json& value, std::vector<std::string>* out);
  template <BindableInteger T>
  bool Store(std::string_view key, const nlohmann::json& value, T* out) {
    if constexpr (std::is_signed_v<T>) {
      int64_t v;
      if (!StoreSigned(key, value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                       &v)) {
        return false;
      }
      *out = static_cast<T>(v);
    } else {
      uint64_t v;
      if (!StoreUnsigned(key, value, std::numeric_limits<T>::max(), &v)) return false;
      *out = static_cast<T>(v);
    }
    return true;
  }
  bool StoreSigned(std::string_view key, const nlohmann::json& value, int64_t min, int64_t max,
                   int64_t* out);
  bool StoreUnsigned(std::string_view key, const nlohmann::json& value, uint64_t max,
                     uint64_t* out);

  BindOptions options_;
  std::vector<Entry> entries_;  // sorted by match key
  std::optional<Error> error_;
};

}  // namespace vantora::json
