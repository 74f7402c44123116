// The filtering platform port: engine sessions, transactions, providers, sublayers and filters
// with their conditions, and filter enumeration in pages, shaped as the Windows filtering
// platform gives them (GUID keys, 64-bit filter ids, requested and effective weights, action and
// flag numbers, HRESULT codes), so callers build and check rules the same way on every backend.
//
// Backend: the emulated machine (wfp_emulated.cpp). The engine is one table,
// <machine root>/wfp/store.json: persistent objects, the live dynamic sessions with the owner
// stamp (pid and start time) of the process that opened each, and every dynamic object tagged
// with its session, so a commit is a single atomic replace. A dynamic session's objects vanish
// when it closes or its process dies (readers drop sessions of dead owners). One writer
// machine-wide: a transaction holds wfp/writer.lock, and a second writer's begin waits up to the
// session's transaction wait and fails with kFwpTimeout.
// Changes made inside a transaction are seen by the same session's reads and published by an
// atomic replace at commit; abort, close or a failed commit leaves the store as it was.
//
// Every operation passes the fault shim under a stable id (kOpWfp* below) with a subject naming
// the object (the key as a plain GUID, "page 3"), so a test can fail a commit, an add, a close
// or the nth enumeration page with a Windows code.
//
// Outcomes callers branch on:
//   "wfp session closed"      any call on a closed session (nothing else is touched)
//   kFwpTimeout               begin waited the session's transaction wait for another writer
//   kFwpAlreadyExists         add of a key that is already there
//   kFwpProviderNotFound      a provider key that names no provider
//   kFwpSublayerNotFound      a sublayer key that names no sublayer
//   kFwpFilterNotFound        a filter key or id that names no filter
//   kFwpLayerNotFound         a filter on a layer key the engine does not know
//   kFwpInUse                 delete of a provider or sublayer that objects still use
//   kFwpTxnInProgress         begin while this session already has a transaction
//   kFwpNoTxnInProgress       commit or abort without a transaction
//   kFwpDynamicSessionInProgress  a persistent object added from a dynamic session
//   87                        a malformed argument (a zero key, a page size of 0)
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/prefix.h"

namespace vantora::platform {

// A GUID in the byte order of its text form (FormatGuid of internal/ids prints it).
using WfpGuid = std::array<uint8_t, 16>;
inline constexpr WfpGuid kWfpZeroGuid{};
bool IsZeroGuid(const WfpGuid& guid);
std::string WfpGuidText(const WfpGuid& guid);                // plain lower-case 8-4-4-4-12
std::optional<WfpGuid> ParseWfpGuid(std::string_view text);  // plain or braced, any case

// Fault operation ids.
inline constexpr std::string_view kOpWfpOpen = "wfp.open";
inline constexpr std::string_view kOpWfpClose = "wfp.close";
inline constexpr std::string_view kOpWfpBegin = "wfp.begin";
inline constexpr std::string_view kOpWfpCommit = "wfp.commit";
inline constexpr std::string_view kOpWfpAbort = "wfp.abort";
inline constexpr std::string_view kOpWfpAdd = "wfp.add";  // providers, sublayers and filters
inline constexpr std::string_view kOpWfpDelete = "wfp.delete";
inline constexpr std::string_view kOpWfpEnumPage = "wfp.enum_page";

// Error texts and codes.
inline constexpr std::string_view kWfpSessionClosed = "wfp session closed";
inline constexpr uint32_t kFwpFilterNotFound = 0x80320003;
inline constexpr uint32_t kFwpLayerNotFound = 0x80320004;
inline constexpr uint32_t kFwpProviderNotFound = 0x80320005;
inline constexpr uint32_t kFwpSublayerNotFound = 0x80320007;
inline constexpr uint32_t kFwpNotFound = 0x80320008;
inline constexpr uint32_t kFwpAlreadyExists = 0x80320009;
inline constexpr uint32_t kFwpInUse = 0x8032000A;
inline constexpr uint32_t kFwpDynamicSessionInProgress = 0x8032000B;
inline constexpr uint32_t kFwpNoTxnInProgress = 0x8032000D;
inline constexpr uint32_t kFwpTxnInProgress = 0x8032000E;
inline constexpr uint32_t kFwpTimeout = 0x80320012;

// Layers the product writes; foreign filters may name any other layer key the engine knows.
inline constexpr WfpGuid kWfpLayerAleAuthConnectV4{0xc3, 0x8d, 0x57, 0xd1, 0x05, 0xa7, 0x4c, 0x33,
                                                   0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82};
inline constexpr WfpGuid kWfpLayerAleAuthConnectV6{0x4a, 0x72, 0x39, 0x3b, 0x31, 0x9f, 0x44, 0xbc,
                                                   0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4};
inline constexpr WfpGuid kWfpLayerAleAuthRecvAcceptV4{
    0xe1, 0xcd, 0x9f, 0xe7, 0xf4, 0xb5, 0x4d, 0x73, 0x9d, 0xa5, 0x76, 0x4a, 0x30, 0x1a, 0x14, 0x13};
inline constexpr WfpGuid kWfpLayerAleAuthRecvAcceptV6{
    0xa3, 0xb4, 0x2c, 0x97, 0x9f, 0x04, 0x4e, 0xcc, 0xa8, 0x0e, 0x66, 0xc7, 0x9a, 0x4f, 0xd4, 0x03};

// Actions (FWP_ACTION_*).
inline constexpr uint32_t kWfpActionBlock = 0x1001;
inline constexpr uint32_t kWfpActionPermit = 0x1002;
inline constexpr uint32_t kWfpActionCalloutTerminating = 0x5003;
inline constexpr uint32_t kWfpActionCalloutInspection = 0x6004;
inline constexpr uint32_t kWfpActionCalloutUnknown = 0x4005;

// Filter flags (FWPM_FILTER_FLAG_*); providers and sublayers use kWfpFlagPersistent too.
inline constexpr uint32_t kWfpFlagPersistent = 0x1;
inline constexpr uint32_t kWfpFlagBootTime = 0x2;
inline constexpr uint32_t kWfpFlagClearActionRight = 0x8;  // a hard action
inline constexpr uint32_t kWfpFlagPermitIfCalloutUnregistered = 0x10;
inline constexpr uint32_t kWfpFlagDisabled = 0x20;

// Condition flag bits (FWP_CONDITION_FLAG_*).
inline constexpr uint32_t kWfpConditionFlagIsLoopback = 0x1;

// Condition fields the engine decodes.
enum class WfpField : uint8_t {
  kFlags,
  kRemoteAddress,  // v4 or v6 by the layer, with a prefix length (mask)
  kRemotePort,
  kLocalPort,
  kProtocol,
  kAppId,             // a blob from WfpAppIdFromFileName
  kUserId,            // a security descriptor, compared by its SDDL text
  kLocalInterface,    // a LUID
  kNextHopInterface,  // a LUID
};
std::string_view WfpFieldName(WfpField field);  // "flags", "remote_address", ...
std::optional<WfpField> ParseWfpField(std::string_view name);

// Match types with their FWP_MATCH_* numbers.
enum class WfpMatch : uint8_t {
  kEqual = 0,
  kRange = 5,
  kFlagsAllSet = 6,
  kFlagsAnySet = 7,
  kFlagsNoneSet = 8,
  kNotEqual = 10,
};

// The FWP type of a condition's number when it is not the field's own (FWP_UINT16 for ports,
// FWP_UINT8 for the protocol, FWP_UINT32 for flags, FWP_UINT64 for interfaces), as the engine
// stored it.
enum class WfpValueType : uint8_t { kField = 0, kUint8 = 1, kUint16 = 2, kUint32 = 3, kUint64 = 4 };

struct WfpCondition {
  WfpField field = WfpField::kFlags;
  WfpMatch match = WfpMatch::kEqual;
  // kFlags, kRemotePort, kLocalPort, kProtocol, kLocalInterface, kNextHopInterface; the low end
  // for kRange.
  uint64_t value = 0;
  WfpValueType value_type = WfpValueType::kField;
  uint64_t range_high = 0;                 // kRange: the high end (inclusive)
  std::optional<netaddr::Prefix> address;  // kRemoteAddress
  std::vector<uint8_t> blob;               // kAppId
  std::string sddl;                        // kUserId

  friend bool operator==(const WfpCondition&, const WfpCondition&) = default;
};

// A weight as FWP_VALUE0 carries it: empty (the engine picks), an 8-bit weight (the engine maps
// it into the sublayer's weight range) or a full 64-bit weight. `value` may be absent for a
// 64-bit type: the engine reports such an entry as it was stored (foreign or damaged objects).
enum class WfpWeightType : uint8_t { kEmpty = 0, kUint8 = 1, kUint64 = 4 };
struct WfpWeight {
  WfpWeightType type = WfpWeightType::kEmpty;
  std::optional<uint64_t> value;

  static WfpWeight Uint64(uint64_t v) { return {WfpWeightType::kUint64, v}; }
  static WfpWeight Uint8(uint8_t v) { return {WfpWeightType::kUint8, v}; }
  friend bool operator==(const WfpWeight&, const WfpWeight&) = default;
};

struct WfpProvider {
  WfpGuid key{};
  std::string name;
  std::string description;
  uint32_t flags = 0;  // kWfpFlagPersistent
  std::vector<uint8_t> data;
  std::string service_name;

  friend bool operator==(const WfpProvider&, const WfpProvider&) = default;
};

struct WfpSublayer {
  WfpGuid key{};
  std::string name;
  std::string description;
  uint32_t flags = 0;  // kWfpFlagPersistent
  std::optional<WfpGuid> provider;
  std::vector<uint8_t> data;
  uint16_t weight = 0;

  friend bool operator==(const WfpSublayer&, const WfpSublayer&) = default;
};

struct WfpFilter {
  WfpGuid key{};    // zero on add: the engine makes one
  uint64_t id = 0;  // given by the engine on add
  std::string name;
  std::string description;
  WfpGuid layer{};
  WfpGuid sublayer{};  // zero: the engine's default sublayer
  WfpWeight weight;    // as requested
  // Set by the engine: the weight that decides inside the sublayer. A 64-bit request is kept as
  // is unless a test turned the effective-weight knob (test_support.h).
  uint64_t effective_weight = 0;
  std::vector<WfpCondition> conditions;
  uint32_t action = kWfpActionBlock;
  WfpGuid callout_key{};  // callout actions only
  uint32_t flags = 0;
  std::optional<WfpGuid> provider;
  std::vector<uint8_t> provider_data;

  friend bool operator==(const WfpFilter&, const WfpFilter&) = default;
};

// Narrows an enumeration (FWPM_FILTER_ENUM_TEMPLATE0): filters of one layer, of one provider when
// given, whose action number shares a bit with `action_mask` (0xFFFFFFFF: every action). Only
// the fully-contained form is emulated.
struct WfpFilterTemplate {
  std::optional<WfpGuid> provider;
  WfpGuid layer{};
  uint32_t action_mask = 0xFFFFFFFF;
};

// An open enumeration: the snapshot of matching filters taken when it was created (in filter id
// order), handed out in pages. Destroying it releases the handle.
class WfpFilterEnum {
 public:
  virtual ~WfpFilterEnum() = default;
  // The next at most `max_entries` filters; an empty page once every filter was handed out.
  // Each call passes the fault shim as kOpWfpEnumPage with the subject "page <n>" (1-based).
  virtual Result<std::vector<WfpFilter>> Next(uint32_t max_entries) = 0;
};

struct WfpSessionOptions {
  std::string name;      // display name of the session
  bool dynamic = false;  // objects die with the session (and with the opening process)
  // How long a begin waits for another session's transaction before kFwpTimeout.
  std::chrono::milliseconds txn_wait{3000};
  // Time source of that wait (nullptr: the system clock); a test passes a ManualClock.
  Clock* clock = nullptr;
};

// An engine session (FwpmEngineOpen0). Outside a transaction each change is its own implicit
// transaction. The destructor closes the session when Close was not called.
class WfpSession {
 public:
  static Result<std::unique_ptr<WfpSession>> Open(const WfpSessionOptions& options);
  virtual ~WfpSession() = default;

  // Abandons an open transaction and deletes the session's dynamic objects. Closing twice is
  // harmless; every other call after it fails with kWfpSessionClosed.
  virtual Status Close() = 0;
  virtual bool IsClosed() const = 0;
  virtual bool IsDynamic() const = 0;

  virtual Status BeginTransaction(bool read_only) = 0;
  virtual Status CommitTransaction() = 0;
  virtual Status AbortTransaction() = 0;

  virtual Status AddProvider(const WfpProvider& provider) = 0;
  virtual Result<WfpProvider> GetProvider(const WfpGuid& key) = 0;
  virtual Status DeleteProvider(const WfpGuid& key) = 0;
  virtual Result<std::vector<WfpProvider>> ListProviders() = 0;

  virtual Status AddSublayer(const WfpSublayer& sublayer) = 0;
  virtual Result<WfpSublayer> GetSublayer(const WfpGuid& key) = 0;
  virtual Status DeleteSublayer(const WfpGuid& key) = 0;
  virtual Result<std::vector<WfpSublayer>> ListSublayers() = 0;

  // Returns the filter's id.
  virtual Result<uint64_t> AddFilter(const WfpFilter& filter) = 0;
  virtual Result<WfpFilter> GetFilter(const WfpGuid& key) = 0;
  virtual Result<WfpFilter> GetFilterById(uint64_t id) = 0;
  virtual Status DeleteFilter(const WfpGuid& key) = 0;
  virtual Status DeleteFilterById(uint64_t id) = 0;
  // Every filter when no template is given.
  virtual Result<std::unique_ptr<WfpFilterEnum>> CreateFilterEnum(
      const std::optional<WfpFilterTemplate>& filter_template) = 0;
};

// The app id blob of an executable path (FwpmGetAppIdFromFileName0): the NT-style path in lower
// case as UTF-16LE with a terminating zero, deterministic for one path.
Result<std::vector<uint8_t>> WfpAppIdFromFileName(std::string_view path);

}  // namespace vantora::platform
