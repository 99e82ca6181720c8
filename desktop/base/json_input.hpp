#pragma once

// JSON that comes from outside the program (the service, a release manifest,
// files in the data folder, another launch): parsed with a limit on how deep
// arrays and objects nest. A small text can nest a hundred thousand levels,
// and copying, printing or comparing such a value recurses once per level
// until the stack runs out; the parser itself keeps its levels on the heap.

#include <string_view>

#include <nlohmann/json.hpp>

namespace norv {

inline constexpr int MAX_JSON_DEPTH = 64;  // arrays and objects inside each other

// The value of `text`, or a discarded value (is_discarded()) when it is no
// JSON or nests more than MAX_JSON_DEPTH arrays and objects; a text that
// nests too deep is never built. Linear in the length of the text.
[[nodiscard]] nlohmann::json parse_outside_json(std::string_view text);

}  // namespace norv
