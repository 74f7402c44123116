/*
 * Stores header values under their canonical name, so that lookups ignore case. Add(), Get() and
 * Has() all pass the name through CanonicalHeaderKey() first; repeated names collect their values
 * in one list, of which Get() and FirstValues() give the first.
 */
#include "client/runtime/profile/subscription/headers.h"

namespace vantora::profile::subscription {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 0x80 || c <= 0x20 || c == 0x7F) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    // One such character leaves the whole name as it is, so names like that are matched with their
    // case.
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Set for the next character: "x-vantora-STATUS" becomes "X-Vantora-Status".
    upper = c == '-';
  }
  return out;
}

ResponseHeaders::ResponseHeaders(
    std::initializer_list<std::pair<std::string, std::string>> values) {
  for (const auto& [name, value] : values) Add(name, value);
}

void ResponseHeaders::Add(std::string_view name, std::string value) {
  values_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

std::string ResponseHeaders::Get(std::string_view name) const {
  auto it = values_.find(CanonicalHeaderKey(name));
  // A header with an empty value also reads as ""; Has() tells the two apart.
  if (it == values_.end() || it->second.empty()) return "";
  return it->second.front();
}

bool ResponseHeaders::Has(std::string_view name) const {
  auto it = values_.find(CanonicalHeaderKey(name));
  return it != values_.end() && !it->second.empty();
}

std::map<std::string, std::string> ResponseHeaders::FirstValues() const {
  std::map<std::string, std::string> out;
  for (const auto& [name, values] : values_) {
    if (!values.empty()) out.emplace(name, values.front());
  }
  return out;
}

}  // namespace vantora::profile::subscription
