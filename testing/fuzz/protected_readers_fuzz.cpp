// Fuzzes the readers of outside bytes: the deployment manifest and the launch frame checker. The
// first input byte picks the frame kind; a frame the checker accepts must be exactly the frame
// the builder makes from the same token, nonce and the epoch found, and a manifest the reader
// accepts must carry four valid digest texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "client/runtime/protected/deployment.h"
#include "client/runtime/protected/launch_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantora::protecteddeploy;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto manifest = ParseWindowsV1Deployment(input)) {
    for (const std::string* digest : {&manifest->source_sha256, &manifest->core_sha256,
                                      &manifest->guard_sha256, &manifest->engines_sha256}) {
      if (!WindowsV1Digest(*digest)) std::abort();
    }
  }
  if (size < 1 + kLaunchFrameSize) return 0;
  static constexpr uint8_t kKinds[] = {kLaunchOffer,  kChildIdentity, kParentAccept,
                                       kChildConfirm, kStopRequest,   kStopAnswer};
  const uint8_t kind = kKinds[data[0] % sizeof kKinds];
  LaunchFrame frame;
  std::memcpy(frame.data(), data + 1, kLaunchFrameSize);
  Bytes32 token{};
  Bytes32 nonce{};
  token.fill(0x5a);
  nonce.fill(0xa5);
  auto found = ValidateProtectedLaunchFrame(frame, kind, token, nonce, "");
  if (found && kind != kLaunchOffer && ProtectedLaunchFrame(kind, token, nonce, *found) != frame) {
    std::abort();
  }
  return 0;
}
