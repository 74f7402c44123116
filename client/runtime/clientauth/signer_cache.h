// The signer verdicts of the two admitted client programs, computed at most once per program
// while the listener lives. Only final verdicts are kept: a check that could not run (say the
// fallback verifier failed to start at boot, or did not answer in time) is tried again for the
// next client, so a passing fault does not lock the user interface out until the host restarts.
// A check runs on a task of the cache under a time bound; callers wait for it no longer than
// that bound or their own context, so a hung check cannot hold clients beyond it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "client/runtime/internal/context/condition.h"
#include "client/runtime/internal/context/context.h"

namespace vantora::host {

enum class SignerVerdict {
  kTrusted,    // signed by the pinned publisher
  kUntrusted,  // refused: unsigned, altered, or another signer
  kUnknown,    // the check could not be completed
};

// Checks one program under `ctx`, which ends when the check's time is up or the cache goes.
using SignerVerifier =
    std::function<SignerVerdict(const Context& ctx, const std::filesystem::path& path)>;

// How long one signer check may take, the fallback verifier's start included.
inline constexpr std::chrono::seconds kSignerCheckBound{30};
// How much longer than that a caller waits: a check that ends at its bound (its verifier killed
// and reaped) still gives its callers that answer, so the next caller starts a fresh check.
inline constexpr std::chrono::seconds kSignerAnswerGrace{2};

struct SignerCacheOptions {
  Duration bound = kSignerCheckBound;
  Clock* clock = nullptr;  // the checks' clock; default the system's
};

class signerCache {
 public:
  // Without a verifier nothing is trusted.
  explicit signerCache(SignerVerifier verifier, SignerCacheOptions options = {});
  // Ends running checks (their context is cancelled) and waits for them.
  ~signerCache();
  signerCache(const signerCache&) = delete;
  signerCache& operator=(const signerCache&) = delete;

  // The verdict for an admitted path: its file name picks the slot ("vantora_client" or
  // "vantora-core" here); any other name is untrusted. The first caller starts the check;
  // callers arriving meanwhile share its answer. A caller whose context ends, or who has waited
  // the bound and the grace, gets false and nothing is kept.
  bool trusted(const Context& ctx, const std::filesystem::path& admitted_path);

  // Starts the checks of both programs in `install_folder` (window program first) without
  // waiting for them.
  void prewarm(const std::filesystem::path& install_folder);

 private:
  struct Slot {
    ContextCondition cond;
    bool running = false;
    uint64_t round = 0;  // checks finished
    bool last = false;
    std::optional<bool> verdict;
    std::jthread task;  // the running (or last) check
  };

  Slot* SlotFor(const std::filesystem::path& admitted_path);
  // Under slot.cond's mutex: starts a check unless one runs or a verdict is kept.
  void StartLocked(Slot& slot, const std::filesystem::path& path);

  SignerVerifier verifier_;
  const Duration bound_;
  ScopedContext life_;  // cancelled first thing in the destructor
  Slot client_;
  Slot core_;
};

}  // namespace vantora::host
