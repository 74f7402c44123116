// Where the guard meets the filtering platform: inspect, install and retire one guard, each as
// one transaction in a session of its own so a guard is always added or removed whole; plus
// counting and wiping every guard of the product without a record.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/crashguard/inspect.h"
#include "client/runtime/networkhost/crashguard/record.h"
#include "client/runtime/platform/wfp/wfp.h"

namespace vantora::networkhost::crashguard {

inline constexpr std::string_view kGuardTransactionSession = "Vantora crash guard transaction";
inline constexpr std::string_view kGuardWiperSession = "Vantora crash guard direct wiper";

class CrashGuardBackend {
 public:
  virtual ~CrashGuardBackend() = default;
  virtual Result<CrashGuardInventory> Inspect(const Context& ctx,
                                              const CrashGuardRecord& record) = 0;
  // Adds the whole guard or nothing; refuses while any guard of the product is installed.
  virtual Status InstallAtomic(const Context& ctx, const CrashGuardRecord& record) = 0;
  // Deletes the record's objects (rules, sublayer, provider) or nothing; refuses a conflict.
  virtual Status RetireAtomic(const Context& ctx, const CrashGuardRecord& record) = 0;
};

// Opens a non-dynamic session with the guard's 3,000 ms transaction wait, begins a transaction,
// runs `work` and commits; any other way out aborts, and the session is always closed. The
// errors of the result, the abort and the close are joined.
Status withGuardTransaction(const Context& ctx, bool read_only,
                            const std::function<Status(platform::WfpSession&)>& work);

// The backend over the filtering platform port; holds no state.
std::unique_ptr<CrashGuardBackend> NewNativeCrashGuardBackend();

// Installed guard providers of any record.
Result<size_t> DiscoverNativeCrashGuards(const Context& ctx);

// Deletes every firewall object of the product. The transactional pass commits what it could
// delete; when it fails, or a fresh listing after it still finds any of the product's objects, a
// direct pass deletes what it can and lists the store again: while any of them remain, the
// result is an error, never a reported success.
Result<size_t> WipeNativeCrashGuards(const Context& ctx);

}  // namespace vantora::networkhost::crashguard
