// Decoding of a JSON object into record fields: strict by default (unknown members refused,
// required and optional members, type checks, integer range checks), with case-insensitive
// keys for journals and the lenient options for documents this system does not own.
//
//   Result<nlohmann::json> object = ParseStrict(doc);  // parse.h
//   Binder b(*object, {.fold_keys = true});
//   b.Required("schema", &rec.schema).Optional("id", &rec.id);
//   if (Status s = b.Finish(); !s) return s;
//
// The first failure is kept and later calls do nothing; Finish() returns it, or refuses any
// member that no call named. A failing call leaves its field unchanged. null is a value of the
// wrong kind for every field type except the JSON value itself (unless null_is_absent).
// OrderedBinder binds a tree that keeps member order (ReadOrdered), where "last" is
// document order.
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
  // that fold alike make the object ambiguous and it is refused (see last_duplicate_wins).
  bool fold_keys = false;
  // Match keys without regard to ASCII case only ("ID" binds to "id", U+212A does not bind to
  // "k"). Ignored when fold_keys is set.
  bool ascii_case_keys = false;
  // Of several members whose keys match alike, the last one binds and the others are ignored,
  // instead of the object being refused.
  bool last_duplicate_wins = false;
  // Finish() accepts members that no call named.
  bool ignore_unknown = false;
  // A null member counts as absent: an optional field stays as it is, a required one is
  // missing. Decoders given to NullableOptional still see it.
  bool null_is_absent = false;
};

template <typename T>
concept BindableInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                          !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                          !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

template <typename Json>
class BasicBinder {
 public:
  // Decodes one member's value into whatever the caller needs (nested records, arrays).
  using Decoder = std::function<Status(const Json&)>;

  // The binder keeps pointers into `object`, which must outlive it.
  explicit BasicBinder(const Json& object, BindOptions options = {});
  BasicBinder(const Json&& object, BindOptions options = {}) = delete;
  ~BasicBinder();
  BasicBinder(const BasicBinder&) = delete;
  BasicBinder& operator=(const BasicBinder&) = delete;

  // Supported field types: bool, std::string, every integer type (the number must be an
  // integer literal that fits), double (finite), Json (any value, copied), and
  // std::vector<std::string>.
  template <typename T>
  BasicBinder& Required(std::string_view key, T* out) {
    if (const Json* value = Take(key, true, false)) Store(key, *value, out);
    return *this;
  }
  // Leaves *out unchanged when the member is absent.
  template <typename T>
  BasicBinder& Optional(std::string_view key, T* out) {
    if (const Json* value = Take(key, false, false)) Store(key, *value, out);
    return *this;
  }
  // Sets *out only when the member is present.
  template <typename T>
  BasicBinder& Optional(std::string_view key, std::optional<T>* out) {
    if (const Json* value = Take(key, false, false)) {
      T field{};
      if (Store(key, *value, &field)) *out = std::move(field);
    }
    return *this;
  }
  BasicBinder& Required(std::string_view key, const Decoder& decode);
  BasicBinder& Optional(std::string_view key, const Decoder& decode);
  // Optional, but a null member reaches `decode` even under null_is_absent.
  BasicBinder& NullableOptional(std::string_view key, const Decoder& decode);

  // Accepts a member without decoding it.
  BasicBinder& Ignore(std::string_view key);
  // Whether the object has the member (after folding when asked); does not consume it.
  bool Has(std::string_view key) const;

  // The first failure, else a refusal of the first member no call named, else OK.
  [[nodiscard]] Status Finish();

 private:
  struct Entry;

  std::string MatchKey(std::string_view key) const;
  const Entry* Find(std::string_view key) const;
  const Json* Take(std::string_view key, bool required, bool nullable);
  void Decode(std::string_view key, const Json& value, const Decoder& decode);
  bool Refuse(std::string_view key, std::string_view why);

  bool Store(std::string_view key, const Json& value, bool* out);
  bool Store(std::string_view key, const Json& value, std::string* out);
  bool Store(std::string_view key, const Json& value, double* out);
  bool Store(std::string_view key, const Json& value, Json* out);
  bool Store(std::string_view key, const Json& value, std::vector<std::string>* out);
  template <BindableInteger T>
  bool Store(std::string_view key, const Json& value, T* out) {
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
  bool StoreSigned(std::string_view key, const Json& value, int64_t min, int64_t max, int64_t* out);
  bool StoreUnsigned(std::string_view key, const Json& value, uint64_t max, uint64_t* out);

  BindOptions options_;
  std::vector<Entry> entries_;  // sorted by match key
  std::optional<Error> error_;
};

using Binder = BasicBinder<nlohmann::json>;
using OrderedBinder = BasicBinder<nlohmann::ordered_json>;

}  // namespace vantora::json
