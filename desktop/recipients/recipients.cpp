/*
 * Turns typed addresses and the service's list rows into recipients, and builds the request that
 * fetches such a list. The kind text steers a picker list from end to end: it selects the texts,
 * the path and parameters of the request, and the converter applied to each row of the answer.
 * Typed text takes a separate way, through trimming and a check of its form, and ends in the same
 * Recipient type. Rows are read strictly, so a missing required field raises RowError instead of
 * giving a half-filled row.
 */
#include "recipients/recipients.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace norv {

namespace {

using Json = nlohmann::json;

constexpr std::size_t MAX_EMAIL_CHARS = 254;

constexpr Copy TEAM_COPY{"Takımlardan seç", "Takım adında ara",
                         "Takım, gönderim anındaki üyelerine kişi bazında açılır.", "Bu alanda takım yok."};
constexpr Copy USER_COPY{"Üyelerden seç", "Ad veya e-postada ara", "Bu çalışma alanının aktif üyeleri.",
                         "Aktif üye yok."};
constexpr Copy RECENT_COPY{"Son gönderilenlerden seç", "Ad veya e-postada ara",
                           "Bu alanda gönderilerinize eklediğiniz kişiler, en son gönderilen önce.",
                           "Henüz kimseye göndermediniz."};

// Whether the whole text has the form of EMAIL: one "@" with a part before
// it, and after it a part holding a "." that is neither its first nor its
// last character; no white space anywhere.
bool email_form(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (txt::space_at(s, i) != 0) return false;
  }
  auto at = s.find('@');
  if (at == std::string_view::npos || at == 0 || s.find('@', at + 1) != std::string_view::npos) return false;
  std::string_view domain = s.substr(at + 1);
  // The shortest domain that can pass is "a.b": one character, the dot, one character.
  if (domain.size() < 3) return false;
  // Only the inside of the domain is searched: "x.org" leaves ".or" and passes, while ".org"
  // leaves "or" and fails.
  return domain.substr(1, domain.size() - 2).find('.') != std::string_view::npos;
}

// A missing field reads as JSON null, so callers handle missing and null alike. The shared null is
// static because the function returns a reference, which must outlive the call.
const Json& field(const Json& row, const char* name) {
  static const Json NONE;
  auto it = row.find(name);
  return it == row.end() ? NONE : *it;
}

// A field the service always sends, in its text form.
std::string required_text(const Json& row, const char* name) {
  const Json& v = field(row, name);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  throw RowError(std::string("a list row has no ") + name);
}

// An id the service always sends: a text that is not empty, or a number.
std::string required_id(const Json& row, const char* name) {
  std::string id = required_text(row, name);
  if (id.empty()) throw RowError(std::string("a list row has an empty ") + name);
  return id;
}

// A field that may be missing, null or empty: its text, or "".
std::string optional_text(const Json& row, const char* name) {
  const Json& v = field(row, name);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return "";
}

// The key uses the id as text, but the record for the service copies the field itself: a numeric
// id 7 gives the key "team:7" and stays a number in teamId.
Row team_row(const Json& item) {
  std::string id = required_id(item, "id");
  std::string name = required_text(item, "name");
  long long members = txt::whole_number(field(item, "memberCount")).value_or(0);
  // Clamped while still a long long, so a huge count cannot wrap when narrowed to int. A count
  // that is missing or unusable became 0 above, and 0 members disables the row.
  int count = static_cast<int>(std::clamp<long long>(members, 0, 1'000'000));
  std::string n = std::to_string(count);
  Row row;
  row.recipient = Recipient{"team:" + id, "Takım: " + name + " (" + n + ")",
                            Json{{"type", "TEAM"}, {"teamId", field(item, "id")}}, count};
  row.primary = name;
  row.secondary = n + " üye";
  row.disabled = count == 0;
  return row;
}

Row user_row(const Json& item) {
  std::string id = required_id(item, "userId");
  std::string name = required_text(item, "displayName");
  std::string email = required_text(item, "email");
  Row row;
  row.recipient = Recipient{"user:" + id, name + " <" + email + ">",
                            Json{{"type", "USER"}, {"userId", field(item, "userId")}}, 1};
  row.primary = name;
  row.secondary = email;
  return row;
}

// The key is taken from the service as it stands, not built here as for teams and users. A user id
// decides the record: with one the contact is sent as USER, without one as EMAIL, with the name
// added only when there is one.
Row recent_row(const Json& item) {
  std::string key = required_id(item, "key");
  std::string email = required_text(item, "email");
  std::string name = optional_text(item, "name");
  std::string user_id = optional_text(item, "userId");
  // Only a JSON true counts as registered; a missing field, null or the number 1 does not.
  const char* status = field(item, "registered") == true ? "Kayıtlı" : "Kayıtlı değil";
  Json input;
  if (!user_id.empty()) {
    input = Json{{"type", "USER"}, {"userId", field(item, "userId")}};
  } else {
    input = Json{{"type", "EMAIL"}, {"email", email}};
    if (!name.empty()) input["name"] = name;
  }
  Row row;
  row.recipient = Recipient{key, name.empty() ? email : name + " <" + email + ">", std::move(input), 1};
  row.primary = name.empty() ? email : name;
  row.secondary = name.empty() ? std::string(status) : email + " \u00B7 " + status;
  return row;
}

}  // namespace

// The comparison is exact and case matters. The other functions treat an unknown kind as "RECENT",
// so a caller that must refuse one has to ask here first.
bool is_kind(std::string_view kind) { return std::find(KINDS.begin(), KINDS.end(), kind) != KINDS.end(); }

const Copy& copy_of(std::string_view kind) {
  if (kind == "TEAM") return TEAM_COPY;
  if (kind == "USER") return USER_COPY;
  return RECENT_COPY;
}

std::optional<Recipient> email_recipient(std::string_view typed) {
  std::string address = txt::trim(typed);
  while (!address.empty() && (address.back() == ',' || address.back() == ';')) address.pop_back();
  address = txt::trim(address);
  if (!email_form(address) || txt::char_count(address) > MAX_EMAIL_CHARS) return std::nullopt;
  return Recipient{"email:" + txt::lower(address), address, Json{{"type", "EMAIL"}, {"email", address}}, 1};
}

ListRequest list_request(std::string_view kind, std::string_view workspace_id, std::string_view search,
                         long long page) {
  ListRequest request;
  request.path = "/api/v1/workspaces/" + txt::path_segment(workspace_id);
  // For teams, page 1 and the search "ann" the parameters are page=1, limit=20, q=ann,
  // status=ACTIVE.
  request.params = {{"page", std::to_string(page)}, {"limit", std::to_string(PAGE_SIZE)}};
  if (!search.empty()) request.params.emplace_back("q", std::string(search));
  if (kind == "TEAM") {
    request.path += "/teams";
    request.params.emplace_back("status", "ACTIVE");
  } else if (kind == "USER") {
    request.path += "/members";
    request.params.emplace_back("status", "ACTIVE");
  } else {
    request.path += "/contacts/recent";
    request.params.emplace_back("registered", "ALL");
  }
  return request;
}

// One bad row throws and the whole page is lost; no partial list is returned.
std::vector<Row> rows_from(std::string_view kind, const Json& items) {
  std::vector<Row> rows;
  if (items.is_null()) return rows;
  if (!items.is_array()) throw RowError("the list's items are not a list");
  rows.reserve(items.size());
  for (const auto& item : items) {
    if (!item.is_object()) throw RowError("a list row is not a map");
    rows.push_back(kind == "TEAM" ? team_row(item) : kind == "USER" ? user_row(item) : recent_row(item));
  }
  return rows;
}

// A team of 12 and two typed addresses give 14. Rows weigh at most 1,000,000 each, so an int holds
// the sum of over 2,000 of them.
int total_weight(const std::vector<Recipient>& recipients) {
  int total = 0;
  for (const auto& r : recipients) total += r.weight;
  return total;
}

}  // namespace norv
