/*
 * Copies the members of a JSON object into typed fields and refuses what does not fit. The
 * constructor builds a list of members sorted by their match key; Required, Optional and the other
 * calls look names up in it, mark them used and pass the value to a decoder. The first error is
 * kept in error_ and turns later lookups into no-ops, so calls can be chained and only Finish
 * reports. Finish also refuses members that nobody asked for, so it must come last, and fields
 * must not be relied on before it succeeds.
 */
#include "client/runtime/internal/json/binder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/json/codes.h"
#include "client/runtime/internal/json/fold.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/strings/utf8.h"

namespace vantora::json {
namespace {

// Keys come from outside: quote them with every non-ASCII character escaped, and cut long ones
// at a character boundary so an error text stays one short line.
std::string QuoteKey(std::string_view key) {
  // Counted in characters, not bytes, so a key in a multi-byte script may take up more than 64
  // bytes.
  constexpr size_t kShown = 64;
  size_t cut = 0;
  size_t chars = 0;
  while (cut < key.size() && chars < kShown) {
    char32_t c;
    const size_t len = strings::DecodeUtf8(reinterpret_cast<const unsigned char*>(key.data() + cut),
                                           key.size() - cut, &c);
    // Zero means the bytes are not valid UTF-8; stepping over one byte keeps the loop moving.
    cut += len == 0 ? 1 : len;
    ++chars;
  }
  // The replace handler matters for broken UTF-8, on which dump would otherwise throw.
  std::string quoted = nlohmann::json(std::string(key.substr(0, cut)))
                           .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  if (cut < key.size()) quoted += "...";
  return quoted;
}

Error Mismatch(std::string_view detail) {
  return Error::WithText(std::string(kMismatch), fmt::format("{}: {}", kMismatch, detail));
}

}  // namespace

// Points into the caller's JSON tree without copying it, so the tree must outlive the binder and
// stay unchanged while it is in use.
template <typename Json>
struct BasicBinder<Json>::Entry {
  std::string match;       // the key as MatchKey gives it
  const std::string* key;  // the key as written, for error texts
  const Json* value;
  mutable bool used = false;  // set by Take; the entry set itself never changes
};

template <typename Json>
BasicBinder<Json>::BasicBinder(const Json& object, BindOptions options) : options_(options) {
  if (!object.is_object()) {
    error_ = Mismatch("expected an object");
    return;
  }
  entries_.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) {
    entries_.push_back(Entry{MatchKey(it.key()), &it.key(), &it.value()});
  }
  // Stable, so members that match alike stay in the tree's order: the error text names them
  // in that order, and the last of them is the last in the document for an ordered tree.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.match < b.match; });
  // Equal match keys now stand side by side, so keeping the last of each run drops the earlier
  // duplicates. With folded keys, an ordered {"a":1,"A":2} leaves only "A" with 2, and the
  // duplicate check below then finds nothing.
  if (options_.last_duplicate_wins) {
    auto last_of_run = [this](size_t i) {
      return i + 1 == entries_.size() || entries_[i].match != entries_[i + 1].match;
    };
    std::vector<Entry> kept;
    kept.reserve(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (last_of_run(i)) kept.push_back(std::move(entries_[i]));
    }
    entries_ = std::move(kept);
  }
  // Neighbours are enough to compare, as sorting has brought equal keys together.
  for (size_t i = 1; i < entries_.size(); ++i) {
    if (entries_[i - 1].match == entries_[i].match) {
      error_ = Mismatch(fmt::format("members {} and {} are equal after case folding",
                                    QuoteKey(*entries_[i - 1].key), QuoteKey(*entries_[i].key)));
      return;
    }
  }
}

template <typename Json>
BasicBinder<Json>::~BasicBinder() = default;

template <typename Json>
std::string BasicBinder<Json>::MatchKey(std::string_view key) const {
  if (options_.fold_keys) return FoldKey(key);
  if (options_.ascii_case_keys) return strings::AsciiLower(key);
  return std::string(key);
}

// Binary search, which relies on the order set up in the constructor. The name asked for goes
// through MatchKey too, so callers may write it in any case the options treat as equal.
template <typename Json>
const typename BasicBinder<Json>::Entry* BasicBinder<Json>::Find(std::string_view key) const {
  const std::string match = MatchKey(key);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), match,
                             [](const Entry& e, const std::string& m) { return e.match < m; });
  if (it == entries_.end() || it->match != match) return nullptr;
  return &*it;
}

// Returns the value to decode, or null when there is none or an earlier error stands. With
// null_is_absent, a null member counts as missing unless the caller takes nulls, so Required
// refuses it and Optional leaves its field alone.
template <typename Json>
const Json* BasicBinder<Json>::Take(std::string_view key, bool required, bool nullable) {
  if (error_) return nullptr;
  const Entry* entry = Find(key);
  // Marked before the null test, so that a null treated as absent is not reported by Finish as
  // unknown.
  if (entry != nullptr) entry->used = true;
  if (entry == nullptr || (options_.null_is_absent && !nullable && entry->value->is_null())) {
    if (required) Refuse(key, "is missing");
    return nullptr;
  }
  return entry->value;
}

// Does not mark the member as used; a member only tested here is still unknown to Finish.
template <typename Json>
bool BasicBinder<Json>::Has(std::string_view key) const {
  return Find(key) != nullptr;
}

template <typename Json>
bool BasicBinder<Json>::Refuse(std::string_view key, std::string_view why) {
  error_ = Mismatch(fmt::format("member {} {}", QuoteKey(key), why));
  return false;
}

// Adds the member's name to the decoder's error, so in nested objects the text shows the path down
// to the fault.
template <typename Json>
void BasicBinder<Json>::Decode(std::string_view key, const Json& value, const Decoder& decode) {
  if (Status s = decode(value); !s) {
    error_ = Error::Context(fmt::format("member {}", QuoteKey(key)), s.error());
  }
}

template <typename Json>
BasicBinder<Json>& BasicBinder<Json>::Required(std::string_view key, const Decoder& decode) {
  if (const Json* value = Take(key, true, false)) Decode(key, *value, decode);
  return *this;
}

template <typename Json>
BasicBinder<Json>& BasicBinder<Json>::Optional(std::string_view key, const Decoder& decode) {
  if (const Json* value = Take(key, false, false)) Decode(key, *value, decode);
  return *this;
}

template <typename Json>
BasicBinder<Json>& BasicBinder<Json>::NullableOptional(std::string_view key,
                                                       const Decoder& decode) {
  if (const Json* value = Take(key, false, true)) Decode(key, *value, decode);
  return *this;
}

// Marks the member as known without looking at its value; a null or a missing member is fine.
template <typename Json>
BasicBinder<Json>& BasicBinder<Json>::Ignore(std::string_view key) {
  Take(key, false, true);
  return *this;
}

template <typename Json>
Status BasicBinder<Json>::Finish() {
  if (error_) return *error_;
  if (options_.ignore_unknown) return OkStatus();
  // Entries are in match-key order, so the unknown member named is the first in that order, not
  // the first in the document.
  for (const Entry& entry : entries_) {
    if (!entry.used) return Mismatch(fmt::format("unknown member {}", QuoteKey(*entry.key)));
  }
  return OkStatus();
}

template <typename Json>
bool BasicBinder<Json>::Store(std::string_view key, const Json& value, bool* out) {
  if (!value.is_boolean()) return Refuse(key, "is not a boolean");
  *out = value.template get<bool>();
  return true;
}

template <typename Json>
bool BasicBinder<Json>::Store(std::string_view key, const Json& value, std::string* out) {
  if (!value.is_string()) return Refuse(key, "is not a string");
  *out = value.template get_ref<const std::string&>();
  return true;
}

template <typename Json>
bool BasicBinder<Json>::Store(std::string_view key, const Json& value, double* out) {
  if (!value.is_number()) return Refuse(key, "is not a number");
  const double v = value.template get<double>();
  if (!std::isfinite(v)) return Refuse(key, "is a number out of range");
  *out = v;
  return true;
}

// Takes any kind of value, null included, and leaves its checks to the caller.
template <typename Json>
bool BasicBinder<Json>::Store(std::string_view /*key*/, const Json& value, Json* out) {
  *out = value;
  return true;
}

template <typename Json>
bool BasicBinder<Json>::Store(std::string_view key, const Json& value,
                              std::vector<std::string>* out) {
  if (!value.is_array()) return Refuse(key, "is not an array of strings");
  // Collected aside, so a wrong item halfway leaves `out` as it was.
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const Json& item : value) {
    if (!item.is_string()) return Refuse(key, "is not an array of strings");
    items.push_back(item.template get<std::string>());
  }
  *out = std::move(items);
  return true;
}

// nlohmann keeps integer literals as int64 or uint64 and everything else (fractions, exponents,
// integers beyond 64 bits) as double; only the first two can be integer fields.
template <typename Json>
bool BasicBinder<Json>::StoreSigned(std::string_view key, const Json& value, int64_t min,
                                    int64_t max, int64_t* out) {
  const auto refuse_range = [&] {
    return Refuse(key, fmt::format("is not an integer in the range [{}, {}]", min, max));
  };
  if (!value.is_number()) return Refuse(key, "is not a number");
  // The parser stores literals without a minus sign as unsigned. For the range [-128, 127], 200 is
  // refused here, -200 by the signed test below, and 1.0 in between because it is a double.
  if (value.is_number_unsigned()) {
    const auto v = value.template get<uint64_t>();
    if (v > static_cast<uint64_t>(max)) return refuse_range();
    *out = static_cast<int64_t>(v);
    return true;
  }
  if (!value.is_number_integer()) return refuse_range();
  const auto v = value.template get<int64_t>();
  if (v < min || v > max) return refuse_range();
  *out = v;
  return true;
}

template <typename Json>
bool BasicBinder<Json>::StoreUnsigned(std::string_view key, const Json& value, uint64_t max,
                                      uint64_t* out) {
  const auto refuse_range = [&] {
    return Refuse(key, fmt::format("is not an integer in the range [0, {}]", max));
  };
  if (!value.is_number()) return Refuse(key, "is not a number");
  if (value.is_number_unsigned()) {
    const auto v = value.template get<uint64_t>();
    if (v > max) return refuse_range();
    *out = v;
    return true;
  }
  if (!value.is_number_integer()) return refuse_range();
  const auto v = value.template get<int64_t>();
  // The sign is tested before the cast, since -1 as uint64_t would be the largest value and pass
  // when max is just as large.
  if (v < 0 || static_cast<uint64_t>(v) > max) return refuse_range();
  *out = static_cast<uint64_t>(v);
  return true;
}

// The template bodies live in this source file, so other sources can link only against the tree
// types instantiated here.
template class BasicBinder<nlohmann::json>;
template class BasicBinder<nlohmann::ordered_json>;

}  // namespace vantora::json
