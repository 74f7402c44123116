/*
 * Returns the built-in verification keys, whose values the build supplies as macros;
 * ServiceManagerOptions takes this list as its default keyring.
 */
#include "client/runtime/update/manifest.h"

#ifndef VANTORA_UPDATE_KEY_RELEASE_2026_1
#error "the release verification keys must be defined by the build"
#endif

namespace vantora::update {

std::vector<PublicKey> ProductionKeyring() {
  return {
      {"release-2026-1", VANTORA_UPDATE_KEY_RELEASE_2026_1, "any", "any"},
      {"release-2026-backup", VANTORA_UPDATE_KEY_RELEASE_2026_BACKUP, "any", "any"},
      {"ostra-2026-1", VANTORA_UPDATE_KEY_OSTRA_2026_1, "any", "any"},
  };
}

}  // namespace vantora::update
