/*
 * Keeps the fault rules and decides which request each one hits. add() validates a JSON rule and
 * stores it; take() and take_for_parts() both end in take_if(), which uses up one firing of the
 * first rule that fits and returns a copy. Holds end by comparing counts: the copy carries the
 * value of releases_ at its firing, and let_go() looks for a release with a higher one. The
 * methods here lock mu_ before they touch the rules, since requests on several threads share them.
 */
#include "service.hpp"

#include <algorithm>
#include <stdexcept>

namespace devsvc {

namespace {
const std::set<std::string> ACTIONS = {"status", "unauthorized", "drop", "drop_after", "delay", "delay_reply",
                                       "stall", "expire", "sign_etag", "reject", "no_etag",
                                       "short_body", "long_body", "flip_byte", "slow_body",
                                       "slow_assembly"};
}

int Faults::add(const json& rule) {
  if (!rule.is_object()) throw std::invalid_argument("a rule is a JSON object");
  FaultRule r;
  r.method = rule.value("method", "");
  r.path = rule.value("path", "");
  r.action = rule.value("action", "");
  if (!ACTIONS.count(r.action)) throw std::invalid_argument("unknown action: " + r.action);
  r.status = rule.value("status", r.action == "unauthorized" ? 401 : (r.action == "drop" ? 200 : 500));
  r.body = rule.value("body", json());
  r.delay_ms = rule.value("delayMs", 0);
  if (r.delay_ms < 0) throw std::invalid_argument("delayMs must not be negative");
  r.until_released = rule.value("untilReleased", false);
  if (r.until_released && r.action != "delay" && r.action != "delay_reply" && r.action != "stall")
    throw std::invalid_argument("untilReleased is for delay, delay_reply and stall");
  if (r.until_released && rule.contains("delayMs"))
    throw std::invalid_argument("a rule held until released has no delayMs");
  // -1 marks a rule without the field, so the check below refuses a negative number only when one
  // was sent.
  r.bytes = rule.value("bytes", std::int64_t{-1});
  if (rule.contains("bytes") && r.bytes < 0) throw std::invalid_argument("bytes must not be negative");
  r.part = rule.value("part", 0);
  r.count = rule.value("count", 1);
  r.skip = rule.value("skip", 0);
  r.probability = rule.value("probability", 1.0);
  r.pattern = std::regex(r.path);  // throws std::regex_error (an invalid_argument kin) on bad patterns
  // Validation ends before the lock, so a refused rule uses up no id and leaves the list as it
  // was.
  std::lock_guard lock(mu_);
  r.id = next_id_++;
  rules_.push_back(std::move(r));
  return rules_.back().id;
}

void Faults::clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
  all_released_ = ++releases_;
}

bool Faults::remove(int id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(rules_.begin(), rules_.end(), [id](const FaultRule& r) { return r.id == id; });
  if (it == rules_.end()) return false;
  rules_.erase(it);
  ++releases_;  // its holds find it gone
  return true;
}

std::optional<int> Faults::release(int id) {
  std::lock_guard lock(mu_);
  for (auto& r : rules_) {
    if (r.id != id) continue;
    r.released_at = ++releases_;
    // The number of requests held at this moment. It falls later, as each held thread wakes and
    // calls holding() with -1.
    return r.holding;
  }
  return std::nullopt;
}

int Faults::release_all() {
  std::lock_guard lock(mu_);
  all_released_ = ++releases_;
  int held = 0;
  for (const auto& r : rules_) held += r.holding;
  return held;
}

// Example: a rule fires while releases_ is 4, so fired_at is 4. A release sets released_at to 5,
// and 5 > 4 ends the hold. A request that fires the rule after that carries 5 and waits for the
// next release.
bool Faults::let_go(const FaultRule& fired) const {
  std::lock_guard lock(mu_);
  if (all_released_ > fired.fired_at) return true;
  for (const auto& r : rules_) {
    if (r.id == fired.id) return r.released_at > fired.fired_at;
  }
  return true;  // removed
}

void Faults::holding(int id, int change) {
  std::lock_guard lock(mu_);
  for (auto& r : rules_) {
    if (r.id == id) r.holding += change;
  }
}

json Faults::list() const {
  std::lock_guard lock(mu_);
  json out = json::array();
  for (const auto& r : rules_) {
    out.push_back({{"id", r.id}, {"method", r.method}, {"path", r.path}, {"action", r.action}, {"part", r.part},
                   {"count", r.count}, {"skip", r.skip}, {"untilReleased", r.until_released},
                   {"fired", r.fired}, {"holding", r.holding}});
  }
  return out;
}

std::optional<FaultRule> Faults::take(const std::string& method, const std::string& path,
                                      std::initializer_list<const char*> actions, int part) {
  return take_if(method, path, actions, [part](int aimed) { return part == 0 || aimed == 0 || aimed == part; });
}

std::optional<FaultRule> Faults::take_for_parts(const std::string& method, const std::string& path,
                                                std::initializer_list<const char*> actions,
                                                const std::set<std::uint64_t>& parts) {
  return take_if(method, path, actions, [&parts](int aimed) {
    // The sign is tested before the cast, which would turn a negative part into a huge number.
    return aimed == 0 || (aimed > 0 && parts.count(static_cast<std::uint64_t>(aimed)) > 0);
  });
}

std::optional<FaultRule> Faults::take_if(const std::string& method, const std::string& path,
                                         std::initializer_list<const char*> actions,
                                         const std::function<bool(int)>& part_matches) {
  std::lock_guard lock(mu_);
  for (auto& r : rules_) {
    if (std::none_of(actions.begin(), actions.end(), [&](const char* a) { return r.action == a; })) continue;
    if (!r.method.empty() && r.method != "*" && r.method != method) continue;
    if (!std::regex_search(path, r.pattern)) continue;
    if (!part_matches(r.part)) continue;
    // 0 means used up. A negative count passes here and is not decremented below, so such a rule
    // has no limit.
    if (r.count == 0) continue;
    // Only a request that passed the checks above uses up a skip, and a later rule may still take
    // it. With skip 2 and count 1, the third such request fires the rule.
    if (r.skip > 0) {
      --r.skip;
      continue;
    }
    if (r.probability < 1.0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng_) >= r.probability) continue;
    if (r.count > 0) --r.count;
    ++r.fired;
    FaultRule fired = r;
    // Set under the same lock as the match, so a release falls clearly before or after this
    // firing.
    fired.fired_at = releases_;
    return fired;
  }
  return std::nullopt;
}

}  // namespace devsvc
