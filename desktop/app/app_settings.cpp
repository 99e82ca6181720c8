// The settings panel: the upload speed limit, the link lifetime the file
// screen starts with, and whether a finished send is told in a desktop
// notification. Each is one key of "prefs.json".

#include <algorithm>
#include <cmath>

#include "app/app.hpp"
#include "base/text.hpp"

namespace norv {

namespace {

bool offered_days(long long days) {
  const auto& offered = settings::EXPIRY_DAYS;
  return std::find(offered.begin(), offered.end(), days) != offered.end();
}

// A limit in MB/s within the bounds, to one decimal; absent for anything else.
std::optional<double> speed_limit(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  const double mb = std::round(value.get<double>() * 10) / 10;
  if (!std::isfinite(mb) || mb < MIN_SPEED_LIMIT || mb > MAX_SPEED_LIMIT) return std::nullopt;
  return mb;
}

}  // namespace

Json settings_from_prefs(const Json& prefs) {
  Json out{{"speedLimit", nullptr}, {"defaultDays", settings::DEFAULT_EXPIRY_DAYS}, {"notifications", true}};
  if (!prefs.is_object()) return out;
  if (auto it = prefs.find(PREF_SPEED_LIMIT); it != prefs.end()) {
    if (auto mb = speed_limit(*it)) out["speedLimit"] = *mb;
  }
  if (auto it = prefs.find(PREF_DEFAULT_DAYS); it != prefs.end()) {
    if (auto days = txt::whole_number(*it); days && offered_days(*days)) out["defaultDays"] = *days;
  }
  if (auto it = prefs.find(PREF_NOTIFICATIONS); it != prefs.end() && it->is_boolean()) out["notifications"] = *it;
  return out;
}

int Controller::default_days() const {
  std::lock_guard lock(lock_);
  const auto& days = state_["settings"]["defaultDays"];
  return days.is_number_integer() ? days.get<int>() : settings::DEFAULT_EXPIRY_DAYS;
}

std::optional<std::string> Controller::set_setting(const std::string& key, const Json& value) {
  std::lock_guard serial(settings_lock_);
  Json kept;
  const char* pref = nullptr;
  if (key == "speedLimit") {
    // None: null, false or an empty text (the field left blank).
    const bool none = value.is_null() || value == false || (value.is_string() && txt::trim(value.get<std::string>()).empty());
    Json number = value;
    if (value.is_string() && !none) {
      // The field's text, with a decimal comma as Turkish writes it.
      std::string text = txt::trim(value.get<std::string>());
      std::replace(text.begin(), text.end(), ',', '.');
      number = Json::parse(text, nullptr, false);
    }
    auto mb = none ? std::nullopt : speed_limit(number);
    if (!none && !mb) return std::string(SPEED_LIMIT_MESSAGE);
    kept = mb ? Json(*mb) : Json(nullptr);
    pref = PREF_SPEED_LIMIT;
    // A running send takes the new rate at its next part bytes.
    options_.uploader.limit->set_rate(limit_bytes_per_second(kept));
  } else if (key == "defaultDays") {
    auto days = txt::whole_number(value);
    if (!days || !offered_days(*days)) return std::nullopt;  // the panel offers only these
    kept = *days;
    pref = PREF_DEFAULT_DAYS;
  } else if (key == "notifications") {
    if (!value.is_boolean()) return std::nullopt;
    kept = value;
    pref = PREF_NOTIFICATIONS;
  } else {
    return std::nullopt;
  }
  {
    std::lock_guard lock(lock_);
    state_["settings"][key] = kept;
    // The file screen shows the new default lifetime from now on; a running
    // send keeps the lifetime it was started with.
    if (key == "defaultDays" && state_["screen"] != "uploading") state_["days"] = kept;
  }
  set_pref(pref, kept);
  render();
  return std::nullopt;
}

}  // namespace norv
