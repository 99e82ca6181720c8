#include "base/json_input.hpp"

namespace norv {

namespace {

// Whether `text` opens more than MAX_JSON_DEPTH arrays and objects inside
// each other, counted outside its strings as the parser reads them. One pass,
// and nothing is built.
bool nests_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_DEPTH) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

nlohmann::json parse_outside_json(std::string_view text) {
  // The depth is checked before the parse rather than by a parser callback:
  // the library's callback parser looks through the whole enclosing array
  // at the end of each object in it, which makes a long list of objects (a
  // journal of many files) cost the square of its length.
  if (nests_too_deep(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace norv
