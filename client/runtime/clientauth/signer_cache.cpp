#include "client/runtime/clientauth/signer_cache.h"

#include "client/runtime/clientauth/client_identity.h"
#include "client/runtime/internal/guard/guarded_call.h"
#include "client/runtime/platform/folders/known_folders.h"

namespace vantora::host {

signerCache::signerCache(SignerVerifier verifier) : verifier_(std::move(verifier)) {}

signerCache::~signerCache() {
  std::lock_guard lock(tasks_mu_);
  tasks_.clear();  // joins
}

bool signerCache::trusted(const std::filesystem::path& admitted_path) {
  const std::string name = admitted_path.filename().string();
  Slot* slot = nullptr;
  if (name == platform::ExecutableName(kClientWindowImage)) slot = &client_;
  if (name == platform::ExecutableName(kClientRequestImage)) slot = &core_;
  if (slot == nullptr || !verifier_) return false;

  std::unique_lock lock(slot->mu);
  if (slot->verdict) return *slot->verdict;
  if (slot->running) {
    const uint64_t round = slot->round;
    slot->cv.wait(lock, [&] { return slot->round != round; });
    return slot->verdict.value_or(slot->last);
  }
  slot->running = true;
  lock.unlock();
  // A verifier that faults gives no verdict; the next client tries again.
  Result<SignerVerdict> verdict =
      GuardedCall("signer_check", "signer_check_unconfirmed", verifier_, admitted_path);
  const SignerVerdict v = verdict.value_or(SignerVerdict::kUnknown);
  lock.lock();
  slot->running = false;
  slot->last = v == SignerVerdict::kTrusted;
  if (v != SignerVerdict::kUnknown) slot->verdict = slot->last;
  ++slot->round;
  slot->cv.notify_all();
  return slot->last;
}

void signerCache::prewarm(const std::filesystem::path& install_folder) {
  std::lock_guard lock(tasks_mu_);
  for (std::string_view image : {kClientWindowImage, kClientRequestImage}) {
    std::filesystem::path path = install_folder / platform::ExecutableName(image);
    tasks_.emplace_back([this, path] { (void)trusted(path); });
  }
}

}  // namespace vantora::host
