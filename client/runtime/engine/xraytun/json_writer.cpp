#include "client/runtime/engine/xraytun/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "client/runtime/engine/xraytun/json_reader.h"
#include "client/runtime/internal/json/writer.h"

namespace vantora::engine {
namespace {

using json = ConfigJson;

// "-1.25e+02" -> "-125", "5e-07" -> "0.0000005": the same digits without an exponent.
std::string ScientificToPlain(const std::string& scientific) {
  const size_t e = scientific.find('e');
  std::string_view mantissa(scientific.data(), e);
  std::string out;
  if (!mantissa.empty() && mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  const int exponent = std::stoi(scientific.substr(e + 1));
  if (exponent >= 0) {
    const size_t int_len = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

class Writer {
 public:
  Writer(bool indent, size_t expected_size) : indent_(indent) { out_.reserve(expected_size); }

  Status Write(const json& value, int level) {
    switch (value.type()) {
      case json::value_t::null:
        out_ += "null";
        return OkStatus();
      case json::value_t::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        return OkStatus();
      case json::value_t::number_integer:
        out_ += std::to_string(value.get<int64_t>());
        return OkStatus();
      case json::value_t::number_unsigned:
        out_ += std::to_string(value.get<uint64_t>());
        return OkStatus();
      case json::value_t::number_float:
        return WriteDouble(value.get<double>());
      case json::value_t::string:
        WriteString(value.get_ref<const json::string_t&>());
        return OkStatus();
      case json::value_t::array:
        return WriteArray(value, level);
      case json::value_t::object:
        return WriteObject(value, level);
      case json::value_t::binary:
        if (IsPassedThrough(value)) {
          passed_through_.Append(out_, value, indent_, level);
          return OkStatus();
        }
        return Error::WithText("json_unsupported_value", "json: unsupported value type");
      default:
        return Error::WithText("json_unsupported_value", "json: unsupported value type");
    }
  }

  std::string Take() { return std::move(out_); }

 private:
  void NewLine(int level) {
    if (indent_) AppendNewLine(out_, level);
  }
  // `lead` (an opening bracket or a comma), then the line break of an element at `level`.
  void Break(char lead, int level) {
    if (indent_) {
      AppendNewLine(out_, level, lead);
    } else {
      out_ += lead;
    }
  }

  Status WriteArray(const json& value, int level) {
    if (value.empty()) {
      out_ += "[]";
      return OkStatus();
    }
    char lead = '[';
    for (const json& element : value.get_ref<const json::array_t&>()) {
      Break(lead, level + 1);
      lead = ',';
      if (auto s = Write(element, level + 1); !s) return s;
    }
    NewLine(level);
    out_ += ']';
    return OkStatus();
  }

  Status WriteObject(const json& value, int level) {
    if (value.empty()) {
      out_ += "{}";
      return OkStatus();
    }
    char lead = '{';
    // ConfigJson keeps members in a std::map: iteration is already byte-wise sorted.
    for (const auto& [name, member] : value.get_ref<const json::object_t&>()) {
      Break(lead, level + 1);
      lead = ',';
      WriteString(name);
      out_ += indent_ ? std::string_view(": ") : std::string_view(":");
      if (auto s = Write(member, level + 1); !s) return s;
    }
    NewLine(level);
    out_ += '}';
    return OkStatus();
  }

  Status WriteDouble(double d) { return AppendJsonNumber(out_, d); }

  // The shared writer's HTML-safe escaping, as the configuration format is written. Most texts
  // of a configuration need none of it: those are copied between their quotes at once.
  void WriteString(std::string_view s) {
    if (std::all_of(s.begin(), s.end(), [](char c) {
          return kWrittenAsIs[static_cast<unsigned char>(c)];
        })) {
      const size_t at = out_.size();
      // Placed by the old size, as in AppendNewLine.
      out_.resize_and_overwrite(at + s.size() + 2, [&](char* p, size_t) {
        p[at] = '"';
        s.copy(p + at + 1, s.size());
        p[at + s.size() + 1] = '"';
        return at + s.size() + 2;
      });
      return;
    }
    vantora::json::AppendQuoted(out_, s, vantora::json::Escaping::kHtmlSafe);
  }
  static constexpr const std::array<bool, 256>& kWrittenAsIs =
      vantora::json::kPlainTextBytes[static_cast<size_t>(vantora::json::Escaping::kHtmlSafe)];

  bool indent_;
  std::string out_;
  PassedThroughWriter passed_through_;
};

Result<std::string> WriteJson(const json& value, bool indent, size_t expected_size) {
  Writer writer(indent, expected_size);
  if (auto s = writer.Write(value, 0); !s) return s.error();
  return writer.Take();
}

}  // namespace

void AppendNewLine(std::string& out, int level, char lead) {
  // The lead, the line break and the blanks written in one step.
  const size_t blanks = static_cast<size_t>(level) * 2;
  const size_t old_size = out.size();
  const size_t added = (lead != 0 ? 1 : 0) + 1 + blanks;
  // The size the operation is given may exceed the one asked for (the capacity the string grew
  // to): the text is placed by the old size. Room for a word more is asked for, so the blanks go
  // in eight at a time (what is written past the end is cut off).
  out.resize_and_overwrite(old_size + added + 8, [&](char* p, size_t) {
    char* at = p + old_size;
    if (lead != 0) *at++ = lead;
    *at++ = '\n';
    for (size_t i = 0; i < blanks; i += 8) std::memcpy(at + i, "        ", 8);
    return old_size + added;
  });
}

Status AppendJsonNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    return Error::WithText("json_unsupported_value",
                           std::string("json: unsupported value: ") +
                               (std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
  }
  char buffer[64];
  // A whole number of fewer than 16 digits is a double exactly and no shorter digits stand for
  // it, so its shortest form is its own digits (ports, counts and times mostly are such).
  if (std::fabs(d) < 1e15 && std::trunc(d) == d) {
    if (d == 0) {
      out += std::signbit(d) ? "-0" : "0";
      return OkStatus();
    }
    out.append(buffer,
               std::to_chars(buffer, buffer + sizeof buffer, static_cast<int64_t>(d)).ptr);
    return OkStatus();
  }
  // Shortest round-trip digits; plain decimal for ordinary magnitudes, exponent form for very
  // small or very large ones.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  if (ec != std::errc()) {
    return Error::WithText("json_unsupported_value", "json: unformattable number");
  }
  std::string text(buffer, end);
  const double magnitude = std::fabs(d);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    // "e-07" becomes "e-7".
    const size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  } else {
    text = ScientificToPlain(text);
  }
  out += text;
  return OkStatus();
}

Result<std::string> WriteIndentedJson(const ConfigJson& value, size_t expected_size) {
  return WriteJson(value, true, expected_size);
}
Result<std::string> WriteCompactJson(const ConfigJson& value) {
  return WriteJson(value, false, 0);
}

}  // namespace vantora::engine
