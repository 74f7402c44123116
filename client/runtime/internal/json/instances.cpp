// The one set of the JSON library's common instantiations that instances/nlohmann/json.hpp
// declares extern everywhere else.
#include <nlohmann/json.hpp>

VANTORA_JSON_INSTANCES()
