// The signer verdicts of the two admitted client programs, computed at most once per program
// while the listener lives. Only final verdicts are kept: a check that could not run (say the
// fallback verifier failed to start at boot) is tried again for the next client, so a passing
// fault does not lock the user interface out until the host restarts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vantora::host {

enum class SignerVerdict {
  kTrusted,    // signed by the pinned publisher
  kUntrusted,  // refused: unsigned, altered, or another signer
  kUnknown,    // the check could not be completed
};

using SignerVerifier = std::function<SignerVerdict(const std::filesystem::path&)>;

class signerCache {
 public:
  // Without a verifier nothing is trusted.
  explicit signerCache(SignerVerifier verifier);
  // Waits for running prewarm checks.
  ~signerCache();
  signerCache(const signerCache&) = delete;
  signerCache& operator=(const signerCache&) = delete;

  // The verdict for an admitted path: its file name picks the slot ("vantora_client" or
  // "vantora-core" here); any other name is untrusted. The first caller runs the verifier;
  // callers arriving meanwhile wait for it and share its answer.
  bool trusted(const std::filesystem::path& admitted_path);

  // Starts background checks of both programs in `install_folder` (window program first).
  void prewarm(const std::filesystem::path& install_folder);

 private:
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool running = false;
    uint64_t round = 0;
    bool last = false;
    std::optional<bool> verdict;
  };

  SignerVerifier verifier_;
  Slot client_;
  Slot core_;
  std::mutex tasks_mu_;
  std::vector<std::jthread> tasks_;
};

}  // namespace vantora::host
