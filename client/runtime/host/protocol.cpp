/*
 * Turns control requests and replies into one-line JSON and back. Encoding appends members to a
 * json::Writer in wire order. Decoding lists FieldRules, each joining a wire name to a function
 * that writes through a pointer into the record being built, and BindLenient hands each message
 * member's raw text to the matching rule. Profiles and updates nested in a reply go through
 * BindLenient again, so they bind just as leniently. The first member refused ends the decode, and
 * the caller gets that error instead of a half-filled record.
 */
#include "client/runtime/host/protocol.h"

#include <charconv>
#include <functional>
#include <nlohmann/json.hpp>

#include "client/runtime/host/wire_json.h"
#include "client/runtime/internal/ids/ids.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/internal/json/fold.h"
#include "client/runtime/internal/json/parse.h"
#include "client/runtime/internal/json/strict.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/timefmt/timefmt.h"

namespace vantora::host {
namespace {

// Compared with a member's raw text, so JSON null is recognised without parsing, while the quoted
// string "null" does not match.
constexpr std::string_view kNull = "null";

// Decoding refusals in these functions share the code message_unreadable; only the text tells
// which member was at fault.
Error Unreadable(std::string_view why) {
  return Error::WithText("message_unreadable", "control message unreadable: " + std::string(why));
}

// One member of a record: its wire name and how its raw value is stored.
struct FieldRule {
  // A view, not a copy: the named text must outlive the rule. The callers here pass string
  // literals.
  std::string_view name;
  // Writes through a captured pointer, so the target field must stay alive until binding ends. An
  // error returned here stops the binding.
  std::function<Status(std::string_view raw)> store;
};

// Binds members to fields the lenient way the control protocol reads them: exact name first,
// else a name equal after case folding; later members overwrite earlier ones.
Status BindLenient(std::string_view object, const std::vector<FieldRule>& rules) {
  Result<std::vector<wire::RawMember>> members = wire::ObjectMembers(object);
  if (!members) return Unreadable("not an object");
  // Members are taken in order, and each match stores again: Token "a", token "b", TOKEN "c"
  // leaves "c".
  for (const wire::RawMember& m : *members) {
    const FieldRule* rule = nullptr;
    for (const FieldRule& r : rules) {
      if (r.name == m.key) {
        rule = &r;
        break;
      }
    }
    // A second pass, run only after no rule matched exactly, so an exact match further down the
    // list beats a folded match nearer its start.
    if (rule == nullptr) {
      const std::string folded = json::FoldKey(m.key);
      for (const FieldRule& r : rules) {
        if (json::FoldKey(r.name) == folded) {
          rule = &r;
          break;
        }
      }
    }
    // Unknown members are skipped, so a peer may send more than this side knows.
    if (rule == nullptr) continue;
    // Members stored before the failure stay stored, so the target record must be dropped on
    // error.
    if (Status s = rule->store(m.raw); !s) return s;
  }
  return OkStatus();
}

FieldRule StringField(std::string_view name, std::string* out) {
  return {name, [name, out](std::string_view raw) -> Status {
            // Null is not a reset: a token of "b" followed by a token of null stays "b".
            if (raw == kNull) return OkStatus();
            Result<std::string> text = wire::DecodeString(raw);
            if (!text) return Unreadable("member " + std::string(name) + " is not a string");
            *out = std::move(*text);
            return OkStatus();
          }};
}

// An integer member: an integer literal that fits in int64; one up to uint64's range is out of
// range; a fraction, an exponent, a longer literal or any other value is not an integer.
Status StoreInt(std::string_view name, std::string_view raw, int64_t* out) {
  Result<json::TextValue> value = json::ReadText(raw);
  // from_chars stops at the first character it can't use and still reports success, so 1.0 would
  // read as 1 without the search for a point or exponent.
  if (!value || !value->IsNumber() || value->text.find_first_of(".eE") != std::string::npos) {
    return Unreadable("member " + std::string(name) + " is not an integer");
  }
  const char* first = value->text.data();
  const char* last = first + value->text.size();
  int64_t number = 0;
  if (std::from_chars(first, last, number).ec == std::errc()) {
    *out = number;
    return OkStatus();
  }
  // This second parse only picks the error text: 9223372036854775808 fits uint64 and is out of
  // range, while 18446744073709551616 fits neither type and is called not an integer.
  uint64_t large = 0;
  if (value->text.front() != '-' && std::from_chars(first, last, large).ec == std::errc()) {
    return Unreadable("member " + std::string(name) + " is out of range");
  }
  return Unreadable("member " + std::string(name) + " is not an integer");
}

FieldRule IntField(std::string_view name, int64_t* out) {
  return {name, [name, out](std::string_view raw) -> Status {
            if (raw == kNull) return OkStatus();
            return StoreInt(name, raw, out);
          }};
}

// Only the bare literals true and false are taken; 1 and the quoted "true" are refused.
FieldRule BoolField(std::string_view name, bool* out) {
  return {name, [name, out](std::string_view raw) -> Status {
            if (raw == kNull) return OkStatus();
            if (raw == "true" || raw == "false") {
              *out = raw == "true";
              return OkStatus();
            }
            return Unreadable("member " + std::string(name) + " is not a boolean");
          }};
}

// Stores the text of whatever JSON value arrives, with no type check. Null is kept as the text
// "null", unlike in the other fields, so a sent null can be told from an absent member.
FieldRule RawField(std::string_view name, std::string* out) {
  return {name, [out](std::string_view raw) -> Status {
            *out = std::string(raw);
            return OkStatus();
          }};
}

Status DecodeMetadata(std::string_view raw, ProfileMetadata* out) {
  if (raw == kNull) return OkStatus();
  return BindLenient(raw, {StringField("id", &out->id), StringField("engine", &out->engine),
                           StringField("transport", &out->transport)});
}

// The list is built aside and moved into place once each element has bound, so a refused list
// leaves the target as it was, and a repeated member replaces the earlier list instead of adding
// to it.
FieldRule ProfilesField(std::string_view name, std::vector<ProfileMetadata>* out) {
  return {name, [out](std::string_view raw) -> Status {
            if (raw == kNull) return OkStatus();
            // With exceptions off, malformed text yields a discarded value, which is not an array,
            // so it meets the same refusal as a value of another type.
            nlohmann::json list = nlohmann::json::parse(raw, nullptr, false);
            if (!list.is_array()) return Unreadable("member profiles is not a list");
            // Each element is re-read from its own text so its members bind leniently too.
            std::vector<ProfileMetadata> items;
            for (const nlohmann::json& item : list) {
              if (!item.is_null() && !item.is_object()) {
                return Unreadable("member profiles holds a non-object");
              }
              ProfileMetadata meta;
              if (item.is_object()) {
                if (Status s = DecodeMetadata(item.dump(), &meta); !s) return s;
              }
              // A null element is added as a blank profile, so [{"id":"a"},null] gives two
              // entries.
              items.push_back(std::move(meta));
            }
            *out = std::move(items);
            return OkStatus();
          }};
}

FieldRule UpdateField(std::string_view name, std::optional<UpdateStatus>* out) {
  return {name, [out](std::string_view raw) -> Status {
            if (raw == kNull) return OkStatus();
            // Starts from the value already held, so repeated update members merge: {"state":"s"}
            // and then {"progress":5} leaves both set. The target changes only after the whole
            // object has bound.
            UpdateStatus status = out->value_or(UpdateStatus{});
            Status s = BindLenient(
                raw,
                {StringField("jobId", &status.job_id), StringField("state", &status.state),
                 IntField("progress", &status.progress), StringField("version", &status.version),
                 StringField("errorCode", &status.error_code)});
            if (!s) return s;
            *out = std::move(status);
            return OkStatus();
          }};
}

FieldRule TimeField(std::string_view name, std::optional<std::string>* out) {
  return {name, [out](std::string_view raw) -> Status {
            if (raw == kNull) return OkStatus();
            Result<std::string> text = wire::DecodeString(raw);
            // The time is parsed only to check it. The text itself is stored, so an offset such as
            // +03:00 survives being written again.
            if (!text || !timefmt::ParseRFC3339Parts(*text)) {
              return Unreadable("member connectedSince is not an RFC 3339 time");
            }
            *out = std::move(*text);
            return OkStatus();
          }};
}

// Raw members are written compacted; an empty member is left out.
void RawOmitEmpty(json::Writer& w, std::string_view key, std::string_view raw) {
  if (raw.empty()) return;
  w.Raw(key, wire::Compact(raw));
}

// State and progress are written even when empty or zero, so an update holding only the state
// "idle" becomes {"state":"idle","progress":0}.
json::Writer UpdateWriter(const UpdateStatus& u) {
  json::Writer w;
  w.FieldOmitEmpty("jobId", u.job_id)
      .Field("state", u.state)
      .Field("progress", u.progress)
      .FieldOmitEmpty("version", u.version)
      .FieldOmitEmpty("errorCode", u.error_code);
  return w;
}

}  // namespace

Result<std::string> EncodeRequest(const Request& request) {
  json::Writer w;
  w.Field("schema", request.schema)
      .Field("token", request.token)
      .Field("id", request.id)
      .Field("method", request.method);
  RawOmitEmpty(w, "params", request.params);
  w.FieldOmitEmpty("hostEpoch", request.host_epoch)
      .FieldOmitEmpty("proxyOperationId", request.proxy_operation_id);
  // RawOmitEmpty returns nothing, so params that are not strict JSON are reported through this
  // result.
  return w.Dump();
}

Result<std::string> EncodeResponse(const Response& r) {
  json::Writer w;
  w.Field("schema", r.schema).Field("id", r.id).Field("ok", r.ok);
  w.FieldOmitEmpty("error", r.error)
      .FieldOmitEmpty("errorCode", r.error_code)
      .FieldOmitEmpty("errorMessage", r.error_message)
      .FieldOmitEmpty("state", r.state)
      .FieldOmitEmpty("sessionId", r.session_id);
  RawOmitEmpty(w, "profile", r.profile);
  // An empty list is left out, so after decoding it can't be told from an absent one.
  if (!r.profiles.empty()) {
    std::vector<json::Writer> items;
    for (const ProfileMetadata& m : r.profiles) {
      json::Writer item;
      // Unlike the reply's own optional members, these three are written even when empty, so a
      // blank profile keeps its place in the list.
      item.Field("id", m.id).Field("engine", m.engine).Field("transport", m.transport);
      items.push_back(std::move(item));
    }
    w.Array("profiles", items);
  }
  RawOmitEmpty(w, "diagnostic", r.diagnostic);
  w.FieldOmitEmpty("hostEpoch", r.host_epoch)
      .FieldOmitEmpty("proxyOperationId", r.proxy_operation_id);
  // Presence of the optional decides here, not its content: an update with blank fields is still
  // written.
  if (r.update) w.Field("update", UpdateWriter(*r.update));
  if (r.connected_since) w.Field("connectedSince", *r.connected_since);
  return w.Dump();
}

// No member is required: an absent token stays empty and an absent schema stays 0, so the caller
// has to check for them.
Result<Request> DecodeRequest(std::string_view message) {
  Request r;
  Status s =
      BindLenient(message, {IntField("schema", &r.schema), StringField("token", &r.token),
                            StringField("id", &r.id), StringField("method", &r.method),
                            RawField("params", &r.params), StringField("hostEpoch", &r.host_epoch),
                            StringField("proxyOperationId", &r.proxy_operation_id)});
  if (!s) return s.error();
  return r;
}

Result<Response> DecodeResponse(std::string_view message) {
  Response r;
  // A new Response starts with the current schema for the sake of writers. Clearing it makes a
  // reply without a schema read as 0 and not as 1.
  r.schema = 0;
  Status s = BindLenient(
      message, {IntField("schema", &r.schema), StringField("id", &r.id), BoolField("ok", &r.ok),
                StringField("error", &r.error), StringField("errorCode", &r.error_code),
                StringField("errorMessage", &r.error_message), StringField("state", &r.state),
                StringField("sessionId", &r.session_id), RawField("profile", &r.profile),
                ProfilesField("profiles", &r.profiles), RawField("diagnostic", &r.diagnostic),
                StringField("hostEpoch", &r.host_epoch),
                StringField("proxyOperationId", &r.proxy_operation_id),
                UpdateField("update", &r.update), TimeField("connectedSince", &r.connected_since)});
  if (!s) return s.error();
  // A null raw member means the same as an absent one once written again.
  if (r.profile == kNull) r.profile.clear();
  if (r.diagnostic == kNull) r.diagnostic.clear();
  return r;
}

Result<std::string> NewToken() { return ids::NewId64(); }

Result<std::string> NewHostEpoch() {
  Result<std::string> token = NewToken();
  if (!token) return token.error();
  // Half of the 64 characters, which is 16 random bytes, and the length that
  // validConnectOperationID accepts.
  return token->substr(0, 32);
}

// The closure store applies this rule to epochs and keys before building file names from them, so
// loosening it would also change which names can reach the disk.
bool validConnectOperationID(std::string_view id) { return ids::IsLowerHex(id, 32); }

// Compares the whole trimmed text: " null\n" counts as no params, while {} counts as params.
bool requestHasNoParams(std::string_view params) {
  const std::string_view trimmed = strings::TrimAsciiWhitespace(params);
  return trimmed.empty() || trimmed == kNull;
}

}  // namespace vantora::host
