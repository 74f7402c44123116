/*
 * Answers whether an admitted program's signer is trusted, running the verifier on a thread per
 * slot and keeping only final answers. A caller finds the slot by file name, starts a check if
 * none is running and waits for the slot's round to move on. The slot's mutex guards its state,
 * and the shared life context lets the destructor end the checks.
 */
#include "client/runtime/clientauth/signer_cache.h"

#include "client/runtime/clientauth/client_identity.h"
#include "client/runtime/internal/guard/guarded_call.h"
#include "client/runtime/platform/folders/known_folders.h"

namespace vantora::host {

signerCache::signerCache(SignerVerifier verifier, SignerCacheOptions options)
    : verifier_(std::move(verifier)),
      bound_(options.bound),
      life_(WithCancel(
          Context::Background(options.clock != nullptr ? *options.clock : Clock::System()))) {}

signerCache::~signerCache() {
  // The slots' tasks are joined as the slots go, after this.
  life_.cancel.Cancel();
}

signerCache::Slot* signerCache::SlotFor(const std::filesystem::path& admitted_path) {
  // Only the file name is looked at; the folder must have been judged by the caller.
  const std::string name = admitted_path.filename().string();
  if (name == platform::ExecutableName(kClientWindowImage)) return &client_;
  if (name == platform::ExecutableName(kClientRequestImage)) return &core_;
  return nullptr;
}

void signerCache::StartLocked(Slot& slot, const std::filesystem::path& path) {
  if (slot.verdict || slot.running) return;
  slot.running = true;
  // The previous check has finished (it cleared `running`); joining it is immediate.
  slot.task = std::jthread([this, &slot, path] {
    ScopedContext check = WithTimeout(life_.ctx, bound_);
    // A verifier that faults gives no verdict; the next client tries again.
    Result<SignerVerdict> verdict =
        GuardedCall("signer_check", "signer_check_unconfirmed", verifier_, check.ctx, path);
    const SignerVerdict v = verdict.value_or(SignerVerdict::kUnknown);
    // The starter still holds this mutex while it stores the thread in slot.task, so `running`
    // cannot be cleared before that is done.
    std::lock_guard lock(slot.cond.mutex());
    slot.running = false;
    slot.last = v == SignerVerdict::kTrusted;
    // An unknown result leaves the verdict empty, so the next caller starts another check.
    if (v != SignerVerdict::kUnknown) slot.verdict = slot.last;
    ++slot.round;
    slot.cond.NotifyAll();
  });
}

bool signerCache::trusted(const Context& ctx, const std::filesystem::path& admitted_path) {
  Slot* slot = SlotFor(admitted_path);
  if (slot == nullptr || !verifier_ || ctx.Done()) return false;
  // No caller waits much longer than one check may take, whatever the verifier does.
  ScopedContext wait = WithTimeout(ctx, bound_ + kSignerAnswerGrace);
  bool answer = false;
  {
    std::unique_lock lock(slot->cond.mutex());
    if (slot->verdict) {
      answer = *slot->verdict;
    } else {
      StartLocked(*slot, admitted_path);
      // Read under the lock the task needs to finish, so a very quick check cannot advance the
      // round unseen.
      const uint64_t round = slot->round;
      // If the wait ends first the answer stays false, but the check goes on and may still store a
      // verdict for later callers.
      if (slot->cond.Wait(lock, wait.ctx, [&] { return slot->round != round; })) {
        answer = slot->verdict.value_or(slot->last);
      }
    }
  }
  return answer;
}

void signerCache::prewarm(const std::filesystem::path& install_folder) {
  if (!verifier_) return;
  for (std::string_view image : {kClientWindowImage, kClientRequestImage}) {
    const std::filesystem::path path = install_folder / platform::ExecutableName(image);
    // Never null here, as the names come from the same constants SlotFor compares with.
    Slot* slot = SlotFor(path);
    std::lock_guard lock(slot->cond.mutex());
    StartLocked(*slot, path);
  }
}

}  // namespace vantora::host
