#include "client/runtime/internal/json/parse.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "client/runtime/internal/json/codes.h"
#include "client/runtime/internal/json/key_index.h"
#include "client/runtime/internal/json/number.h"
#include "client/runtime/internal/json/scanner.h"

namespace vantora::json {
namespace {

// Integer literals as int64 or uint64 when they fit, as nlohmann's parser keeps them; every
// other number as a double, saturated at the ends of its range.
template <typename Json>
Json NumberValue(std::string_view literal) {
  const char* first = literal.data();
  const char* last = first + literal.size();
  if (literal.find_first_of(".eE") == std::string_view::npos) {
    if (literal[0] == '-') {
      int64_t v;
      auto r = std::from_chars(first, last, v);
      if (r.ec == std::errc() && r.ptr == last) return v;
    } else {
      uint64_t v;
      auto r = std::from_chars(first, last, v);
      if (r.ec == std::errc() && r.ptr == last) return v;
    }
  }
  return ParseDoubleSaturating(literal);
}

// Builds the tree from the scanner's tokens. Unless the options allow repeated keys the strict
// test guarantees unique keys per object; a repeated key overwrites the earlier value in place.
template <typename Json>
class TreeBuilder final : public internal::ScanSink {
 public:
  explicit TreeBuilder(uint32_t options) : options_(options) {}

  Json Take() { return std::move(root_); }
  const internal::KeyIndexStats& stats() const { return stats_; }
  // The literal of the first number beyond double's range, under kRefuseNumberOverflow.
  const std::string& overflow() const { return overflow_; }

  void BeginObject() override { Open(Place(Json::object())); }
  void BeginArray() override { Open(Place(Json::array())); }
  void End() override {
    open_.pop_back();
    places_.pop_back();
  }
  void Key(std::string_view key) override { key_.assign(key); }
  void String(std::string_view text) override { Place(Json(std::string(text))); }
  void Number(std::string_view literal) override {
    Json value = NumberValue<Json>(literal);
    if ((options_ & kRefuseNumberOverflow) != 0 && value.is_number_float() &&
        std::isinf(value.template get<double>()) && overflow_.empty()) {
      overflow_.assign(literal.substr(0, 64));
    }
    Place(std::move(value));
  }
  void Bool(bool value) override { Place(Json(value)); }
  void Null() override { Place(Json(nullptr)); }

 private:
  // Pointers to open containers stay valid: only the innermost one grows, and its ancestors'
  // storage is not touched until it closes.
  Json* Place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    if constexpr (std::is_same_v<Json, nlohmann::ordered_json>) {
      // An ordered object looks its keys up one by one: past a few members the places of its
      // keys are kept in an index, so a wide object is read in one pass.
      auto& members = parent.template get_ref<typename Json::object_t&>();
      internal::KeyIndex& places = places_.back();
      auto key_at = [&members](size_t i) -> const std::string& { return members.begin()[i].first; };
      if (places.empty() && members.size() >= kIndexedFrom) {
        for (size_t i = 0; i < members.size(); ++i) places.FindOrAdd(key_at(i), i, key_at, stats_);
      }
      if (!places.empty()) {
        const size_t at = places.FindOrAdd(key_, members.size(), key_at, stats_);
        if (at != members.size()) {
          Json& slot = members.begin()[at].second;
          slot = std::move(value);
          return &slot;
        }
      } else if (auto at = parent.find(key_); at != parent.end()) {
        *at = std::move(value);
        return &*at;
      }
      members.emplace_back(key_, std::move(value));
      return &members.back().second;
    } else {
      Json& slot = parent[key_];
      slot = std::move(value);
      return &slot;
    }
  }

  void Open(Json* container) {
    open_.push_back(container);
    places_.emplace_back();
  }

  static constexpr size_t kIndexedFrom = 16;
  const uint32_t options_;
  Json root_;
  std::vector<Json*> open_;
  // For each open container: the places of an ordered object's keys, once it is indexed.
  std::vector<internal::KeyIndex> places_;
  internal::KeyIndexStats stats_;
  std::string key_;
  std::string overflow_;
};

template <typename Json>
Result<Json> ReadTree(std::string_view doc, const StrictLimits& limits, uint32_t options,
                      int max_depth, internal::KeyIndexStats* stats = nullptr) {
  TreeBuilder<Json> builder(options);
  Status s = internal::Scan(doc, limits, options, max_depth, nullptr, &builder);
  if (stats != nullptr) {
    stats->lookups += builder.stats().lookups;
    stats->probes += builder.stats().probes;
    stats->compares += builder.stats().compares;
  }
  if (!s) return s.error();
  if (!builder.overflow().empty()) {
    return Error::WithText(
        std::string(kInvalid),
        fmt::format("{}: number {} is out of range for a double", kInvalid, builder.overflow()));
  }
  return builder.Take();
}

// Builds a TextValue from the scanner's tokens, numbers as their literals.
class TextBuilder final : public internal::ScanSink {
 public:
  TextValue Take() { return std::move(root_); }

  void BeginObject() override { open_.push_back(Place(Make(TextValue::Kind::kObject))); }
  void BeginArray() override { open_.push_back(Place(Make(TextValue::Kind::kArray))); }
  void End() override { open_.pop_back(); }
  void Key(std::string_view key) override { key_.assign(key); }
  void String(std::string_view text) override {
    TextValue v = Make(TextValue::Kind::kString);
    v.text.assign(text);
    Place(std::move(v));
  }
  void Number(std::string_view literal) override {
    TextValue v = Make(TextValue::Kind::kNumber);
    v.text.assign(literal);
    Place(std::move(v));
  }
  void Bool(bool value) override {
    TextValue v = Make(TextValue::Kind::kBool);
    v.boolean = value;
    Place(std::move(v));
  }
  void Null() override { Place(Make(TextValue::Kind::kNull)); }

 private:
  static TextValue Make(TextValue::Kind kind) {
    TextValue v;
    v.kind = kind;
    return v;
  }
  // Only the innermost open container grows, so pointers to its ancestors stay valid.
  TextValue* Place(TextValue&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    TextValue& parent = *open_.back();
    if (parent.kind == TextValue::Kind::kArray) {
      parent.elements.push_back(std::move(value));
      return &parent.elements.back();
    }
    parent.members.emplace_back(std::move(key_), std::move(value));
    return &parent.members.back().second;
  }

  TextValue root_;
  std::vector<TextValue*> open_;
  std::string key_;
};

}  // namespace

const TextValue* TextValue::Find(std::string_view key) const {
  for (const auto& [name, value] : members) {
    if (name == key) return &value;
  }
  return nullptr;
}

Result<TextValue> ReadText(std::string_view doc, uint32_t options, int max_depth) {
  TextBuilder builder;
  if (Status s = internal::Scan(doc, {}, options, max_depth, nullptr, &builder); !s) {
    return s.error();
  }
  return builder.Take();
}

Result<nlohmann::json> ParseStrict(std::string_view doc, const StrictLimits& limits) {
  return ReadTree<nlohmann::json>(doc, limits, kReadStrict, kMaxDepth);
}

Result<nlohmann::json> Read(std::string_view doc, uint32_t options, int max_depth) {
  return ReadTree<nlohmann::json>(doc, {}, options, max_depth);
}

Result<nlohmann::ordered_json> ReadOrdered(std::string_view doc, uint32_t options, int max_depth) {
  return ReadTree<nlohmann::ordered_json>(doc, {}, options, max_depth);
}

namespace internal {

Result<nlohmann::ordered_json> ReadOrderedCounted(std::string_view doc, uint32_t options,
                                                  int max_depth, KeyIndexStats* stats) {
  return ReadTree<nlohmann::ordered_json>(doc, {}, options, max_depth, stats);
}

}  // namespace internal

}  // namespace vantora::json
