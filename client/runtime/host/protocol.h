// The control request and reply that travel once each way over a control connection, their
// encoding and lenient decoding, the host token and host epoch, and the identifier rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"

namespace vantora::host {

// The control pipe every host serves and every client opens.
inline constexpr std::string_view kControlPipeName = R"(\\.\pipe\vantora-control-v1)";

// Both directions read one message through this limit; a longer one fails as incomplete.
inline constexpr size_t kMaxMessageBytes = 131072;

inline constexpr int64_t kSchema = 1;
inline constexpr size_t kMaxRequestIdBytes = 128;
inline constexpr size_t kMaxMethodBytes = 64;

// The shared error of a request without a usable token (also PipeCall's own refusal).
inline constexpr std::string_view kUnauthorized = "unauthorized";

struct Request {
  int64_t schema = 0;
  std::string token;
  std::string id;
  std::string method;
  // The member's raw JSON text; empty when absent, "null" when sent as null.
  std::string params;
  std::string host_epoch;
  std::string proxy_operation_id;
};

struct ProfileMetadata {
  std::string id;
  std::string engine;
  std::string transport;
  friend bool operator==(const ProfileMetadata&, const ProfileMetadata&) = default;
};

struct UpdateStatus {
  std::string job_id;
  std::string state;
  int64_t progress = 0;
  std::string version;
  std::string error_code;
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

struct Response {
  int64_t schema = kSchema;
  std::string id;
  bool ok = false;
  std::string error;
  std::string error_code;
  std::string error_message;
  std::string state;
  std::string session_id;
  std::string profile;  // raw JSON
  std::vector<ProfileMetadata> profiles;
  std::string diagnostic;  // raw JSON
  std::string host_epoch;
  std::string proxy_operation_id;
  std::optional<UpdateStatus> update;
  std::optional<std::string> connected_since;  // RFC 3339 text
};

// One compact line without its line feed: the first four request members always, the last
// three when non-empty; raw params are compacted. Fails when params are not strict JSON.
Result<std::string> EncodeRequest(const Request& request);
// One compact line without its line feed, members in their fixed order, empty ones left out.
Result<std::string> EncodeResponse(const Response& response);

// Decode one message (a complete JSON object). Member names match exactly or else without
// regard to case; a repeated member's last value counts; unknown members are ignored; null
// leaves a field as it is (params keep the text "null"); a member of the wrong JSON type makes
// the whole message unreadable.
Result<Request> DecodeRequest(std::string_view message);
Result<Response> DecodeResponse(std::string_view message);

// 32 random bytes as 64 lower-case hexadecimal characters; a failing random source is
// returned unchanged.
Result<std::string> NewToken();
// A host epoch: the first 32 characters of a fresh NewToken value.
Result<std::string> NewHostEpoch();

// Exactly 32 characters of 0-9 and a-f.
bool validConnectOperationID(std::string_view id);

// True when the params, with surrounding white space removed, are empty or the literal null.
bool requestHasNoParams(std::string_view params);

}  // namespace vantora::host
