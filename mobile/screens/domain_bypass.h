// The domain bypass screen's decisions in plain C++: whether an entry typed into the add dialog
// is accepted (and the message when not), and the form in which an accepted entry is stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantora::mobile {

// Reserved example names, shown in the dialog's prompt, hint and format message.
inline constexpr std::string_view kExampleDomain = "example.com";
inline constexpr std::string_view kExampleWildcardDomain = "*.example.org";

// "Введите домен (например: example.com или *.example.org):"
std::string DomainDialogPrompt();

// None when the entry is acceptable; else the text shown under the field.
std::optional<std::string> validateDomain(std::string_view text);

// The stored form of an accepted entry: the host of its domain rule, else its IP range, else the
// text trimmed and lower-cased.
std::string sanitizeDomain(std::string_view text);

}  // namespace vantora::mobile
