#include "client/runtime/internal/json/binder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/json/codes.h"
#include "client/runtime/internal/json/fold.h"
#include "client/runtime/internal/json/utf8.h"

namespace vantora::json {
namespace {

// Keys come from outside: quote them with every non-ASCII character escaped, and cut long ones
// at a character boundary so an error text stays one short line.
std::string QuoteKey(std::string_view key) {
  constexpr size_t kShown = 64;
  size_t cut = 0;
  size_t chars = 0;
  while (cut < key.size() && chars < kShown) {
    char32_t c;
    const size_t len = utf8::Decode(reinterpret_cast<const unsigned char*>(key.data() + cut),
                                    key.size() - cut, &c);
    cut += len == 0 ? 1 : len;
    ++chars;
  }
  std::string quoted = nlohmann::json(std::string(key.substr(0, cut)))
                           .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  if (cut < key.size()) quoted += "...";
  return quoted;
}

Error Mismatch(std::string_view detail) {
  return Error::WithText(std::string(kMismatch), fmt::format("{}: {}", kMismatch, detail));
}

}  // namespace

struct Binder::Entry {
  std::string match;       // the key, folded when options_.fold_keys
  const std::string* key;  // the key as written, for error texts
  const nlohmann::json* value;
  mutable bool used = false;  // set by Take; the entry set itself never changes
};

Binder::Binder(const nlohmann::json& object, BindOptions options) : options_(options) {
  if (!object.is_object()) {
    error_ = Mismatch("expected an object");
    return;
  }
  entries_.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) {
    std::string match = options_.fold_keys ? FoldKey(it.key()) : it.key();
    entries_.push_back(Entry{std::move(match), &it.key(), &it.value()});
  }
  // Stable, so the error text for two spellings of one key always names them in key order.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.match < b.match; });
  for (size_t i = 1; i < entries_.size(); ++i) {
    if (entries_[i - 1].match == entries_[i].match) {
      error_ = Mismatch(fmt::format("members {} and {} are equal after case folding",
                                    QuoteKey(*entries_[i - 1].key), QuoteKey(*entries_[i].key)));
      return;
    }
  }
}

Binder::~Binder() = default;

const Binder::Entry* Binder::Find(std::string_view key) const {
  const std::string match = options_.fold_keys ? FoldKey(key) : std::string(key);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), match,
                             [](const Entry& e, const std::string& m) { return e.match < m; });
  if (it == entries_.end() || it->match != match) return nullptr;
  return &*it;
}

const nlohmann::json* Binder::Take(std::string_view key, bool required) {
  if (error_) return nullptr;
  const Entry* entry = Find(key);
  if (entry == nullptr) {
    if (required) Refuse(key, "is missing");
    return nullptr;
  }
  entry->used = true;
  return entry->value;
}

bool Binder::Has(std::string_view key) const { return Find(key) != nullptr; }

bool Binder::Refuse(std::string_view key, std::string_view why) {
  error_ = Mismatch(fmt::format("member {} {}", QuoteKey(key), why));
  return false;
}

Binder& Binder::Required(std::string_view key, const Decoder& decode) {
  if (const nlohmann::json* value = Take(key, true)) {
    if (Status s = decode(*value); !s) {
      error_ = Error::Context(fmt::format("member {}", QuoteKey(key)), s.error());
    }
  }
  return *this;
}

Binder& Binder::Optional(std::string_view key, const Decoder& decode) {
  if (const nlohmann::json* value = Take(key, false)) {
    if (Status s = decode(*value); !s) {
      error_ = Error::Context(fmt::format("member {}", QuoteKey(key)), s.error());
    }
  }
  return *this;
}

Binder& Binder::Ignore(std::string_view key) {
  Take(key, false);
  return *this;
}

Status Binder::Finish() {
  if (error_) return *error_;
  for (const Entry& entry : entries_) {
    if (!entry.used) return Mismatch(fmt::format("unknown member {}", QuoteKey(*entry.key)));
  }
  return OkStatus();
}

bool Binder::Store(std::string_view key, const nlohmann::json& value, bool* out) {
  if (!value.is_boolean()) return Refuse(key, "is not a boolean");
  *out = value.get<bool>();
  return true;
}

bool Binder::Store(std::string_view key, const nlohmann::json& value, std::string* out) {
  if (!value.is_string()) return Refuse(key, "is not a string");
  *out = value.get_ref<const std::string&>();
  return true;
}

bool Binder::Store(std::string_view key, const nlohmann::json& value, double* out) {
  if (!value.is_number()) return Refuse(key, "is not a number");
  const double v = value.get<double>();
  if (!std::isfinite(v)) return Refuse(key, "is a number out of range");
  *out = v;
  return true;
}

bool Binder::Store(std::string_view /*key*/, const nlohmann::json& value, nlohmann::json* out) {
  *out = value;
  return true;
}

bool Binder::Store(std::string_view key, const nlohmann::json& value,
                   std::vector<std::string>* out) {
  if (!value.is_array()) return Refuse(key, "is not an array of strings");
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const nlohmann::json& item : value) {
    if (!item.is_string()) return Refuse(key, "is not an array of strings");
    items.push_back(item.get<std::string>());
  }
  *out = std::move(items);
  return true;
}

// nlohmann keeps integer literals as int64 or uint64 and everything else (fractions, exponents,
// integers beyond 64 bits) as double; only the first two can be integer fields.
bool Binder::StoreSigned(std::string_view key, const nlohmann::json& value, int64_t min,
                         int64_t max, int64_t* out) {
  const auto refuse_range = [&] {
    return Refuse(key, fmt::format("is not an integer in the range [{}, {}]", min, max));
  };
  if (!value.is_number()) return Refuse(key, "is not a number");
  if (value.is_number_unsigned()) {
    const auto v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(max)) return refuse_range();
    *out = static_cast<int64_t>(v);
    return true;
  }
  if (!value.is_number_integer()) return refuse_range();
  const auto v = value.get<int64_t>();
  if (v < min || v > max) return refuse_range();
  *out = v;
  return true;
}

bool Binder::StoreUnsigned(std::string_view key, const nlohmann::json& value, uint64_t max,
                           uint64_t* out) {
  const auto refuse_range = [&] {
    return Refuse(key, fmt::format("is not an integer in the range [0, {}]", max));
  };
  if (!value.is_number()) return Refuse(key, "is not a number");
  if (value.is_number_unsigned()) {
    const auto v = value.get<uint64_t>();
    if (v > max) return refuse_range();
    *out = v;
    return true;
  }
  if (!value.is_number_integer()) return refuse_range();
  const auto v = value.get<int64_t>();
  if (v < 0 || static_cast<uint64_t>(v) > max) return refuse_range();
  *out = static_cast<uint64_t>(v);
  return true;
}

}  // namespace vantora::json
