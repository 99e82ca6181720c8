// The recipients of a send and the picker of teams, members and recent
// contacts. Every field here is guarded by the state lock; a picker load asks
// the service on a background thread without it, and its answer is applied
// only while its number is still the newest (a later load and closing both
// raise the number), so a late answer never replaces a newer one.

#include <algorithm>
#include <exception>
#include <tuple>

#include "app/app.hpp"
#include "base/log.hpp"
#include "recipients/recipients.hpp"
#include "base/text.hpp"

namespace norv {

namespace {

constexpr const char* INVALID_EMAIL = "Geçerli bir e-posta adresi girin veya listeden seçin.";
constexpr std::size_t MAX_PICKER_QUERY_CHARS = 100;

std::string limit_message() {
  return "Bir gönderide en çok " + std::to_string(MAX_RECIPIENTS) + " alıcı olabilir.";
}

std::shared_ptr<spdlog::logger> app_log() { return log::get("app"); }

// The predicate keeps a reference to the key, so it must not outlive the string passed in.
auto by_key(const std::string& key) {
  return [&key](const Row& row) { return row.recipient.key == key; };
}

// Counts only the ticked rows; callers add total_weight(recipients_) to compare with the limit.
int selection_weight(const std::vector<Row>& rows) {
  int total = 0;
  for (const auto& row : rows) total += row.recipient.weight;
  return total;
}

// The rows and the count of a list answer; a failure other than ApiError
// when the answer is not a map or a row lacks a required field.
std::pair<std::vector<Row>, long long> read_list(const std::string& kind, const std::optional<Json>& data) {
  if (!data || !data->is_object()) throw RowError("the list answer is not a map");
  auto items = data->find("items");
  auto rows = rows_from(kind, items == data->end() ? Json() : *items);
  // A missing or null count stays 0 and a negative one is raised to 0; any other value that is not
  // a whole number fails the whole answer.
  long long count = 0;
  auto found = data->find("count");
  if (found != data->end() && !found->is_null()) {
    auto n = txt::whole_number(*found);
    if (!n) throw RowError("the list's count is not a number");
    count = std::max(0LL, *n);
  }
  return {std::move(rows), count};
}

}  // namespace

// Takes no lock itself: the caller must hold lock_.
bool Controller::listed(const std::string& key) const {
  return std::any_of(recipients_.begin(), recipients_.end(), [&](const Recipient& r) { return r.key == key; });
}

void Controller::sync_recipients() {
  std::lock_guard lock(lock_);  // re-entrant: callers already hold it
  Json entries = Json::array();
  for (const auto& r : recipients_) entries.push_back(Json{{"key", r.key}, {"label", r.label}});
  state_["recipients"] = std::move(entries);
  state_["recipientWeight"] = total_weight(recipients_);
  // An open picker depends on the recipients through its "added" marks and its total, so it is
  // rebuilt with them.
  if (picker_kind_) state_["picker"] = picker_entry();
}

// Returns the message to show, or nothing when the address was added or was already listed.
std::optional<std::string> Controller::add_email(const Json& text) {
  auto recipient = email_recipient(txt::as_text(text));
  if (!recipient) return INVALID_EMAIL;
  {
    std::lock_guard lock(lock_);
    // Checked before the limit, so entering a listed address again gives no error even when the
    // list is full.
    if (listed(recipient->key)) return std::nullopt;
    // Weights are compared, not entries, and a sum of exactly MAX_RECIPIENTS is still accepted.
    if (total_weight(recipients_) + recipient->weight > MAX_RECIPIENTS) return limit_message();
    recipients_.push_back(std::move(*recipient));
    sync_recipients();
  }
  render();
  return std::nullopt;
}

void Controller::remove_recipient(const std::string& key) {
  {
    std::lock_guard lock(lock_);
    std::erase_if(recipients_, [&](const Recipient& r) { return r.key == key; });
    // Also refreshes an open picker, where the removed recipient's row loses its "added" mark.
    sync_recipients();
  }
  render();
}

// Ignored for an unknown kind or without a workspace id, which the list request needs. Query,
// page, ticks and rows start afresh, so nothing carries over from an earlier opening.
void Controller::open_picker(const std::string& kind) {
  {
    std::lock_guard lock(lock_);
    const auto& ws = state_["workspaceId"];
    if (!is_kind(kind) || !ws.is_string() || ws.get_ref<const std::string&>().empty()) return;
    picker_kind_ = kind;
    picker_query_.clear();
    picker_page_ = 1;
    picker_selection_.clear();
    picker_rows_.clear();
    picker_count_ = 0;
    picker_error_.reset();
  }
  load_picker();
}

void Controller::picker_search(const Json& query) {
  {
    std::lock_guard lock(lock_);
    // Cut to 100 characters first and trimmed afterwards, so a cut that ends in a space leaves no
    // trailing blank.
    picker_query_ = txt::trim(txt::first_chars(txt::as_text(query), MAX_PICKER_QUERY_CHARS));
    // The old page number belonged to the previous query's results. The ticked rows are kept
    // across searches.
    picker_page_ = 1;
  }
  load_picker();
}

void Controller::picker_page(const Json& page) {
  auto n = txt::whole_number(page);
  if (!n) return;
  {
    std::lock_guard lock(lock_);
    // Zero and negative pages become 1; there is no upper bound here.
    picker_page_ = std::max(1LL, *n);
  }
  load_picker();
}

// Starts a load for the current kind, query and page; does nothing while the picker is closed. The
// request is built under the lock and moved into the task, so later changes to those fields cannot
// alter it.
void Controller::load_picker() {
  std::uint64_t number;
  std::string kind;
  ListRequest request;
  {
    std::lock_guard lock(lock_);
    if (!picker_kind_) return;
    // Each load takes the next number. If load 7 is under way when a search starts load 8, the
    // answer to 7 finds 8 in picker_loads_ and is dropped, whichever arrives first.
    number = ++picker_loads_;
    kind = *picker_kind_;
    const auto& ws = state_["workspaceId"];
    request = list_request(kind, ws.is_string() ? ws.get<std::string>() : "", picker_query_, picker_page_);
    // Set before picker_entry runs, which then sends no items, so the previous rows are not shown
    // under the new query.
    picker_loading_ = true;
    picker_error_.reset();
    state_["picker"] = picker_entry();
  }
  render();
  in_background([number, kind, request = std::move(request)](Controller& c) {
    RequestOptions options;
    options.params = request.params;
    options.session_check = false;  // a 401 here means the lists are closed to this client, not a sign-out
    std::vector<Row> rows;
    long long count = 0;
    std::optional<std::string> error;
    try {
      // Both values are assigned only after the whole answer has been read, so a bad row leaves no
      // partial list.
      std::tie(rows, count) = read_list(kind, c.client_->get(request.path, options));
    } catch (const ApiError& e) {
      app_log()->warn("Alıcı listesi yüklenemedi: {} (HTTP {})", e.code, e.status);
      error = e.status == 401 ? FEATURE_UNAVAILABLE : e.message;
    } catch (const std::exception&) {
      app_log()->error("Alıcı listesi okunamadı\n{}", log::trace(std::current_exception()));
      error = UNEXPECTED;
    }
    {
      std::lock_guard lock(c.lock_);
      if (number != c.picker_loads_ || !c.picker_kind_) return;  // a newer load, or the picker closed
      c.picker_loading_ = false;
      c.picker_error_ = error;
      // After a failure picker_rows_ and picker_count_ keep the values they had before this load.
      if (!error) {
        c.picker_rows_ = std::move(rows);
        c.picker_count_ = count;
      }
    }
    // Called after the lock is released; render_picker takes it again and builds from the fields
    // as they are then, so a picker closed in between is drawn as closed.
    c.render_picker();
  });
}

void Controller::render_picker() {
  {
    std::lock_guard lock(lock_);
    state_["picker"] = picker_kind_ ? picker_entry() : Json(nullptr);
  }
  render();
}

// The caller must hold lock_ and have checked picker_kind_, which is dereferenced here without a
// test.
Json Controller::picker_entry() const {
  const Copy& copy = copy_of(*picker_kind_);
  Json items = Json::array();
  if (!picker_loading_) {
    for (const auto& row : picker_rows_) {
      const std::string& key = row.recipient.key;
      bool added = listed(key);
      bool selected = std::any_of(picker_selection_.begin(), picker_selection_.end(), by_key(key));
      items.push_back(Json{{"key", key},
                           {"primary", row.primary},
                           {"secondary", row.secondary},
                           {"disabled", row.disabled || added},
                           {"added", added},
                           {"selected", selected}});
    }
  }
  // The weight the send would have after confirming. Ticking past the limit is allowed;
  // "overLimit" tells the page, and picker_confirm refuses the same sum.
  int total = total_weight(recipients_) + selection_weight(picker_selection_);
  // Rounds up, with at least one page. If PAGE_SIZE were 20, 41 entries would give (41 + 19) / 20
  // = 3 pages, and 0 entries would give 1.
  long long page_count = std::max(1LL, (picker_count_ + PAGE_SIZE - 1) / PAGE_SIZE);
  return Json{{"kind", *picker_kind_},
              {"title", copy.title},
              {"search", copy.search},
              {"description", copy.description},
              {"empty", copy.empty},
              {"query", picker_query_},
              {"page", picker_page_},
              {"pageCount", page_count},
              {"count", picker_count_},
              {"loading", picker_loading_},
              {"error", picker_error_ ? Json(*picker_error_) : Json(nullptr)},
              {"items", std::move(items)},
              {"selectedCount", picker_selection_.size()},
              {"total", total},
              {"overLimit", total > MAX_RECIPIENTS}};
}

// Acts only on a row of the last applied load that is neither disabled nor already a recipient.
// Repeating the same state changes nothing.
void Controller::picker_toggle(const std::string& key, bool on) {
  {
    std::lock_guard lock(lock_);
    if (!picker_kind_) return;
    auto row = std::find_if(picker_rows_.begin(), picker_rows_.end(), by_key(key));
    if (row == picker_rows_.end() || row->disabled || listed(key)) return;
    auto ticked = std::find_if(picker_selection_.begin(), picker_selection_.end(), by_key(key));
    // The whole row is copied, so a tick survives when another page or search replaces
    // picker_rows_.
    if (on && ticked == picker_selection_.end()) picker_selection_.push_back(*row);
    if (!on && ticked != picker_selection_.end()) picker_selection_.erase(ticked);
  }
  render_picker();
}

// Covers the loaded page only; ticks made on other pages stay as they are.
void Controller::picker_toggle_page(bool on) {
  {
    std::lock_guard lock(lock_);
    if (!picker_kind_) return;
    for (const auto& row : picker_rows_) {
      const std::string& key = row.recipient.key;
      if (row.disabled || listed(key)) continue;
      auto ticked = std::find_if(picker_selection_.begin(), picker_selection_.end(), by_key(key));
      if (on && ticked == picker_selection_.end()) picker_selection_.push_back(row);
      if (!on && ticked != picker_selection_.end()) picker_selection_.erase(ticked);
    }
  }
  render_picker();
}

// All or nothing: if the ticked rows would pass the limit, none is added and the picker stays
// open.
void Controller::picker_confirm() {
  {
    std::lock_guard lock(lock_);
    if (!picker_kind_ || picker_selection_.empty()) return;
    if (total_weight(recipients_) + selection_weight(picker_selection_) > MAX_RECIPIENTS) return;
    for (const auto& row : picker_selection_) {
      // An address typed in after its row was ticked is already listed and must not appear twice.
      if (!listed(row.recipient.key)) recipients_.push_back(row.recipient);
    }
    // Closed before the sync, so sync_recipients finds no picker_kind_ and leaves the picker state
    // null.
    close_picker_locked();
    sync_recipients();
  }
  render();
}

void Controller::picker_close() {
  {
    std::lock_guard lock(lock_);
    close_picker_locked();
  }
  render();
}

// Does not render; callers do so afterwards. The rows, query, page and count are left, since
// open_picker resets them.
void Controller::close_picker_locked() {
  std::lock_guard lock(lock_);  // re-entrant: callers already hold it
  picker_kind_.reset();
  picker_selection_.clear();
  ++picker_loads_;  // a load under way is dropped
  picker_loading_ = false;
  picker_error_.reset();
  state_["picker"] = nullptr;
}

}  // namespace norv
