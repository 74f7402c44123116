// The management instrumentation port: the two queries DNS policy reads from the system's
// management service, in the shape the service delivers them. An object is its properties in the
// order the service enumerates them, each with the CIM type the service reports and its value as
// a VARIANT (type number and content), so a reader can refuse what it does not expect exactly as
// it would on the system itself.
//
// - CallEffectiveNrpt: the static method "Get" of PS_DnsClientNrptPolicy in
//   "ROOT\Microsoft\Windows\DNS" with the input Effective = true; the step at which the call
//   failed (connect, class, method, input parameters, Effective, ExecMethod) and its HRESULT, or
//   the output-parameter object (ReturnValue, cmdletOutput: an array of embedded rule objects).
// - QueryIpEnabledAdapters: "SELECT SettingID,InterfaceIndex,IPEnabled,TcpipNetbiosOptions FROM
//   Win32_NetworkAdapterConfiguration WHERE IPEnabled = TRUE" in "ROOT\CIMV2", read one object at
//   a time with a time-out as the forward-only enumerator delivers them.
//
// On this platform the service is emulated: its answers live in <machine root>/wmi/dns.json
// (wmi_emulated.cpp; seeded with emulated_table.h or `vantora-machine wmi`). A machine without
// that table has no NRPT rules (ReturnValue 0, cmdletOutput null) and no IP-enabled adapter. The
// reading of one object's properties fails where the machine's fault rules say (kOpPropertyNext,
// kOpVariantClear).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::platform::wmi {

// VARIANT types.
inline constexpr uint16_t kVtEmpty = 0;
inline constexpr uint16_t kVtNull = 1;
inline constexpr uint16_t kVtI2 = 2;
inline constexpr uint16_t kVtI4 = 3;
inline constexpr uint16_t kVtR8 = 5;
inline constexpr uint16_t kVtBstr = 8;
inline constexpr uint16_t kVtBool = 11;
inline constexpr uint16_t kVtUnknown = 13;
inline constexpr uint16_t kVtUI1 = 17;
inline constexpr uint16_t kVtUI2 = 18;
inline constexpr uint16_t kVtUI4 = 19;
inline constexpr uint16_t kVtI8 = 20;
inline constexpr uint16_t kVtUI8 = 21;
inline constexpr uint16_t kVtArray = 0x2000;

// CIM types.
inline constexpr int32_t kCimSint16 = 2;
inline constexpr int32_t kCimSint32 = 3;
inline constexpr int32_t kCimReal64 = 5;
inline constexpr int32_t kCimString = 8;
inline constexpr int32_t kCimBoolean = 11;
inline constexpr int32_t kCimObject = 13;
inline constexpr int32_t kCimUint8 = 17;
inline constexpr int32_t kCimUint16 = 18;
inline constexpr int32_t kCimUint32 = 19;
inline constexpr int32_t kCimSint64 = 20;
inline constexpr int32_t kCimUint64 = 21;
inline constexpr int32_t kCimFlagArray = 0x2000;

// HRESULTs the readers branch on.
inline constexpr int32_t kSOk = 0;
inline constexpr int32_t kSFalse = 1;
inline constexpr int32_t kWbemSTimedOut = 0x40004;
inline constexpr int32_t kWbemSNoMoreData = 0x40005;
inline constexpr int32_t kWbemEFailed = static_cast<int32_t>(0x80041001);

struct Object;

// A VARIANT's type and content. Scalars keep their bits as stored (a VT_BOOL may hold any 16-bit
// value); text is UTF-16 units; an array (kVtArray | element type) has its dimension count and
// its elements from the lower bound up, scalars in `elements`, embedded objects (VT_UNKNOWN
// elements) in `objects`.
struct Variant {
  uint16_t vt = kVtEmpty;
  uint64_t bits = 0;
  std::u16string text{};
  uint32_t dimensions = 1;
  std::vector<Variant> elements{};
  std::vector<Object> objects{};
};

struct Property {
  std::u16string name{};
  int32_t cim = 0;
  Variant value{};
};

struct Object {
  std::vector<Property> properties;  // in enumeration order
};

// Fault points of the per-property calls, the property's name the subject: the enumeration's
// Next failing as it reaches that property (a failing rule's code is Next's HRESULT), and the
// clearing of that property's VARIANT failing (the end of the enumeration's empty VARIANT has the
// empty name).
inline constexpr std::string_view kOpPropertyNext = "wmi.property_next";
inline constexpr std::string_view kOpVariantClear = "wmi.variant_clear";

// An object's properties as the service enumerates them for a reader (BeginEnumeration with
// WBEM_FLAG_NONSYSTEM_ONLY, Next until WBEM_S_NO_MORE_DATA, EndEnumeration): each call of Next
// hands out a VARIANT the reader clears once it has read it, and either call can fail.
class PropertyEnumeration {
 public:
  explicit PropertyEnumeration(const Object& object) : object_(&object) {}
  // kSOk with the next property in `out`; kWbemSNoMoreData after the last, `out` then an
  // unnamed property with an empty VARIANT; or the HRESULT of a failed call.
  int32_t Next(const Context& ctx, Property& out);
  // Clears the VARIANT of `property` (VariantClear): kSOk, or the HRESULT of a failure.
  int32_t Clear(const Context& ctx, Property& property);

 private:
  const Object* object_;
  size_t next_ = 0;
};

enum class NrptStep { kConnect, kClass, kMethod, kInput, kEffective, kExec };

struct NrptCall {
  // The step whose call did not succeed, with its HRESULT; none when ExecMethod returned kSOk.
  std::optional<NrptStep> failed;
  int32_t hresult = kSOk;
  // ExecMethod's output-parameter object, when it gave one.
  std::optional<Object> output;
};

// The error is the service's own failure to start (COM or the locator); every later failure is
// described by the call record.
Result<NrptCall> CallEffectiveNrpt(const Context& ctx);

struct NextBatch {
  int32_t hresult = kSOk;
  std::vector<Object> objects;  // at most one
};

// A forward-only enumeration of the query's result.
class AdapterEnumerator {
 public:
  virtual ~AdapterEnumerator() = default;
  // The next object: kSOk with one object, kSFalse with one or none at the end of the list,
  // kWbemSTimedOut with none when nothing arrived within `timeout`, another HRESULT on failure.
  virtual NextBatch Next(const Context& ctx, std::chrono::milliseconds timeout) = 0;
};

// The error is a failed connection or query (its HRESULT in the text).
Result<std::unique_ptr<AdapterEnumerator>> QueryIpEnabledAdapters(const Context& ctx);

}  // namespace vantora::platform::wmi
