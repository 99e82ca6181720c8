#include "base/json_input.hpp"

namespace norv {

nlohmann::json parse_outside_json(std::string_view text) {
  using Json = nlohmann::json;
  bool too_deep = false;
  // `depth` counts the arrays and objects already open around the event's
  // value: the outermost one opens at 0.
  Json::parser_callback_t limit = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= MAX_JSON_DEPTH) {
      too_deep = true;
      return false;  // this value and everything inside it is skipped
    }
    return true;
  };
  Json value = Json::parse(text, limit, /*allow_exceptions=*/false);
  if (too_deep) return Json(Json::value_t::discarded);
  return value;
}

}  // namespace norv
