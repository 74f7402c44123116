#include "client/runtime/cmd/vantora-core/pending_verbs.h"

namespace vantora::core {
namespace {

// The exit code of a handler that could not do its work.
constexpr int kFailed = 1;

}  // namespace

int RunProtectedChildEntryVerb(std::span<const std::string> /*args*/) { return kFailed; }

}  // namespace vantora::core
