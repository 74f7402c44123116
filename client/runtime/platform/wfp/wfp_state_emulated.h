// The emulated engine's state as one table (<machine root>/wfp/store.json): persistent objects,
// the live dynamic sessions with their owner stamps, and each dynamic object tagged with its
// session. One file keeps a commit a single atomic replace. Internal to the wfp library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/process_id.h"
#include "client/runtime/platform/wfp/wfp.h"

namespace vantora::platform::wfp_internal {

struct DynamicSession {
  ProcessStamp owner;
  std::string name;
};

template <typename T>
struct Stored {
  T object;
  std::string session;  // empty: persistent or sessionless
};

struct EngineState {
  uint64_t next_id = 1;
  std::map<std::string, DynamicSession> sessions;
  std::vector<Stored<WfpProvider>> providers;
  std::vector<Stored<WfpSublayer>> sublayers;
  std::vector<Stored<WfpFilter>> filters;
};

std::filesystem::path StorePath();   // <machine root>/wfp/store.json
std::filesystem::path WriterPath();  // <machine root>/wfp/writer (its lock is writer.lock)

// Reads the table (missing = empty) and drops the sessions whose owner is gone with their
// objects. A malformed table gives code 13.
Result<EngineState> LoadState();
Status SaveState(const EngineState& state);

nlohmann::json ToJson(const EngineState& state);
Result<EngineState> FromJson(const nlohmann::json& table);
nlohmann::json FilterJson(const WfpFilter& filter);
nlohmann::json ProviderJson(const WfpProvider& provider);
nlohmann::json SublayerJson(const WfpSublayer& sublayer);

// The weight the engine gives a filter for its requested weight.
uint64_t EffectiveWeight(const WfpWeight& weight);

}  // namespace vantora::platform::wfp_internal
