// The system's JSON library, with the instantiations this tree uses everywhere declared extern.
// This folder is on every target's include path ahead of the system's, so each unit that
// includes <nlohmann/json.hpp> gets these declarations, and the value types' members, the
// parsers, lexers and serialisers below are compiled once, in instances.cpp (the library
// vantora_json_instances, which every target using nlohmann_json links), instead of once per
// unit: they were the largest share of the code the compiler emitted again and again.
#pragma once

#include_next <nlohmann/json.hpp>
#include <string>

// `kw` is `extern` for the declarations and empty for the one set of definitions. The iterator
// over mutable values is left out: its conversion from the const iterator does not compile when
// all of its members are instantiated.
#define VANTORA_JSON_INSTANCES(kw)                                                              \
  kw template class nlohmann::basic_json<>;                                                     \
  kw template class nlohmann::basic_json<nlohmann::ordered_map>;                                \
  kw template class nlohmann::detail::serializer<nlohmann::json>;                               \
  kw template class nlohmann::detail::serializer<nlohmann::ordered_json>;                       \
  kw template class nlohmann::detail::iter_impl<const nlohmann::json>;                          \
  kw template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;                      \
  kw template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;             \
  kw template class nlohmann::detail::lexer<                                                    \
      nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;   \
  kw template class nlohmann::detail::lexer<                                                    \
      nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;                   \
  kw template class nlohmann::detail::parser<                                                   \
      nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;   \
  kw template class nlohmann::detail::parser<                                                   \
      nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;

VANTORA_JSON_INSTANCES(extern)
