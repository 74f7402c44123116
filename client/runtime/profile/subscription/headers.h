// Response headers of a gateway answer: names in canonical form ("Content-Type"), each with its
// values in arrival order; lookups ignore the case of the name.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantora::profile::subscription {

// The first letter and every letter after a hyphen in upper case, the rest in lower case. A name
// holding a character that is not allowed in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

class ResponseHeaders {
 public:
  ResponseHeaders() = default;
  ResponseHeaders(std::initializer_list<std::pair<std::string, std::string>> values);

  void Add(std::string_view name, std::string value);
  // The first value, or "" when the header is absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Canonical name to first value.
  std::map<std::string, std::string> FirstValues() const;
  const std::map<std::string, std::vector<std::string>>& all() const { return values_; }

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

}  // namespace vantora::profile::subscription
