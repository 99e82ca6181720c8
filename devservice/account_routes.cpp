// Account, workspaces, the three picker lists, the connect page and the browser pages.
#include "service.hpp"

#include <algorithm>

namespace devsvc {

namespace {

using httplib::Request;
using httplib::Response;

// An empty needle is found at position 0 and so matches everything.
bool contains_ci(const std::string& haystack, const std::string& needle) {
  return lower(haystack).find(lower(needle)) != std::string::npos;
}

// page (from 1) and limit (1..100, default 20) of a list request.
std::pair<std::size_t, std::size_t> paging(const Request& req) {
  // A missing, non-numeric or out-of-range value gives the fallback, because stol throws on the
  // last two. Trailing text is ignored: "12abc" reads as 12.
  auto number = [&](const char* key, long fallback) {
    try {
      return req.has_param(key) ? std::stol(req.get_param_value(key)) : fallback;
    } catch (const std::exception&) {
      return fallback;
    }
  };
  // Pages below 1 become 1. The next line does the same for the limit: 0 becomes 1 and 500 becomes
  // 100.
  long page = std::max(1L, number("page", 1));
  long limit = std::clamp(number("limit", 20), 1L, 100L);
  return {static_cast<std::size_t>(page), static_cast<std::size_t>(limit)};
}

// A list's status filter: absent or "ALL" lets every row through, any other
// value only the rows of that status (a client that forgets "ACTIVE" sees
// archived teams and members who left).
bool status_matches(const std::string& filter, const std::string& status) {
  return filter.empty() || filter == "ALL" || filter == status;
}

// Cuts one page out of the filtered rows; count is the number of all matching rows, not of those
// returned. With 26 rows, page 2 at limit 20 covers indexes 20 to 25 and returns six items. A page
// past the end returns an empty list with the same count.
json page_of(const Request& req, const std::vector<json>& rows) {
  auto [page, limit] = paging(req);
  json items = json::array();
  for (std::size_t i = (page - 1) * limit; i < rows.size() && i < page * limit; ++i) items.push_back(rows[i]);
  return {{"items", items}, {"count", rows.size()}, {"page", page}, {"limit", limit}};
}

// Only the title is escaped. inner goes in as markup, so callers must escape any request value
// they put there.
std::string page_html(const std::string& title, const std::string& inner) {
  return "<!doctype html><html lang=\"tr\"><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
         "</title><style>body{font-family:system-ui,sans-serif;background:#f3f5f7;margin:0}"
         "main{max-width:420px;margin:15vh auto;background:#fff;border-radius:16px;padding:24px}</style>"
         "</head><body><main>" + inner + "</main></body></html>";
}

// Posts the sign-in form to the program's loopback listener, as the browser would.
std::pair<int, std::string> post_callback(int port, const std::string& state, const std::string& token) {
  // Blocks the calling handler until the listener answers or a timeout ends the wait. When no
  // response arrives, the status is 0 and the text is httplib's error name, so callers can tell
  // this from a real HTTP status.
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(5, 0);
  cli.set_read_timeout(10, 0);
  httplib::Params form{{"state", state}, {"token", token}};
  auto res = cli.Post("/callback", form);
  if (!res) return {0, httplib::to_string(res.error())};
  return {res->status, res->body};
}

// The length and digit checks come before stoi, so it cannot throw: five digits always fit an int.
// 99999 passes them and is then refused by the range check.
std::optional<int> port_of(const Request& req) {
  auto text = req.get_param_value("port");
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
  int port = std::stoi(text);
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

// Fills the shared lists under the same mutex the handlers take. Workspaces and contacts are
// replaced, while teams and members are appended, so a second call would double those two.
void seed(Context& ctx) {
  std::lock_guard lock(ctx.mu);
  ctx.workspaces = {
      {"ws-main", "Tasarım Ekibi", "sc-main", "OPTIONAL", false},
      {"ws-blocked", "Depolamasız Alan", "", "REQUIRED", false},
      {"ws-refused", "Askıdaki Alan", "sc-old", "OPTIONAL", true},
  };
  // Adds ws-04 to ws-25, which makes 25 workspaces. At the default limit of 20 an account that
  // sees them all gets a second page of five.
  for (int i = 4; i <= 25; ++i) {
    char id[16], name[32];
    std::snprintf(id, sizeof id, "ws-%02d", i);
    std::snprintf(name, sizeof name, "Proje Alanı %02d", i);
    ctx.workspaces.push_back({id, name, "sc-" + std::to_string(i), "REQUIRED", false});
  }

  const char* team_names[] = {"Tasarım", "Pazarlama", "Satış", "Finans", "Hukuk", "İnsan Kaynakları",
                              "Yazılım", "Destek", "Operasyon", "Lojistik", "Ar-Ge", "Kalite",
                              "Satın Alma", "İletişim", "Eğitim", "Güvenlik", "Veri", "Ürün",
                              "Mobil", "Altyapı", "Yönetim", "Arşiv"};
  int n = 1;
  // Sizes run from 2 to 14: n = 1 gives 2 + 7 = 9, n = 2 gives 2 + 14 % 13 = 3. n moves on after
  // each push, so the ids of the special teams below continue at team-23.
  for (const char* name : team_names) ctx.teams.push_back({"team-" + std::to_string(n), name, 2 + (n * 7) % 13}), ++n;
  ctx.teams.push_back({"team-" + std::to_string(n++), "Boş Takım", 0});
  ctx.teams.push_back({"team-" + std::to_string(n++), "Tüm Şirket", 120});
  ctx.teams.push_back({"team-" + std::to_string(n++), "Saha Ekibi", 60});
  // The one team with an explicit status; the others take the default of their type. It lets a
  // client check its status filter.
  ctx.teams.push_back({"team-" + std::to_string(n++), "Eski Kampanya", 9, "ARCHIVED"});

  const char* first[] = {"Ayşe", "Mehmet", "Zeynep", "Can", "Elif", "Burak", "Selin", "Emre"};
  const char* last[] = {"Yılmaz", "Demir", "Şahin", "Çelik"};
  for (int i = 1; i <= 24; ++i) {
    // The first name changes with every member and the last name after every eight, so no pair
    // repeats: 1 is Ayşe Yılmaz, 9 is Ayşe Demir, 24 is Emre Şahin.
    std::string display = std::string(first[(i - 1) % 8]) + " " + last[(i - 1) / 8 % 4];
    ctx.members.push_back({"user-" + std::to_string(i), display, "uye" + std::to_string(i) + "@example.com"});
  }
  ctx.members.push_back({"user-25", "Ayrılan Üye", "ayrilan@example.com", "DEACTIVATED"});
  ctx.members.push_back({"user-26", "Davetli Üye", "davetli@example.com", "INVITED"});

  // These rows cover the cases a client must handle: a missing name, a registered contact without
  // a user id, and an address whose capitals differ from its lowercase key.
  ctx.contacts = {
      {"user:user-2", "uye2@example.com", "Mehmet Yılmaz", "user-2", true},
      {"email:ortak@firma.example", "Ortak@Firma.example", "Ortak Firma", "", false},
      {"email:adsiz@example.org", "adsiz@example.org", "", "", false},
      {"user:user-5", "uye5@example.com", "", "user-5", true},
      {"email:kayitli@example.com", "kayitli@example.com", "Kayıtlı Kişi", "", true},
      {"user:user-7", "uye7@example.com", "Selin Yılmaz", "user-7", true},
  };
  // Enough more to page: customers by address (every third without a name,
  // every fourth registered) and members by user id.
  for (int i = 1; i <= 16; ++i) {
    std::string address = "musteri" + std::to_string(i) + "@musteri.example";
    // The two rules overlap at 12, which gives a registered customer without a name.
    std::string name = i % 3 == 0 ? "" : "Müşteri " + std::to_string(i);
    ctx.contacts.push_back({"email:" + address, address, name, "", i % 4 == 0});
  }
  for (int i = 10; i <= 13; ++i) {
    std::string id = "user-" + std::to_string(i);
    // members counts from 0, so user-10 sits at index 9. The members must therefore be filled
    // before this loop.
    ctx.contacts.push_back({"user:" + id, "uye" + std::to_string(i) + "@example.com", ctx.members[i - 1].name, id, true});
  }
}

// The handlers keep a reference to ctx, so it must outlive the server. Those that need an account
// call authorize before taking ctx.mu, and on failure return at once with the response as
// authorize left it.
void install_account_routes(httplib::Server& svr, Context& ctx) {
  svr.Get("/api/v1/me", [&ctx](const Request& req, Response& res) {
    auto account = ctx.authorize(req, res);
    if (!account) return;
    send_ok(res, {{"user", {{"email", account->email}, {"name", account->name}}}});
  });

  svr.Post("/api/v1/auth/logout", [&ctx](const Request& req, Response& res) {
    if (!ctx.authorize(req, res)) return;
    // Drops seven characters, the length of "Bearer ". This must come after authorize, since
    // substr throws on a header shorter than that.
    auto token = req.get_header_value("Authorization").substr(7);
    std::lock_guard lock(ctx.mu);
    ctx.tokens.erase(token);
    send_ok(res, nullptr);
  });

  svr.Get("/api/v1/workspaces", [&ctx](const Request& req, Response& res) {
    auto account = ctx.authorize(req, res);
    if (!account) return;
    auto q = req.get_param_value("q");
    std::vector<json> rows;
    std::lock_guard lock(ctx.mu);
    for (const auto& w : ctx.workspaces) {
      // Workspaces the account does not see are dropped before paging, so they do not show up in
      // count either.
      if (account->sees(w.id) && (q.empty() || contains_ci(w.name, q)))
        rows.push_back({{"id", w.id}, {"name", w.name}});
    }
    send_ok(res, page_of(req, rows));
  });

  // [^/]+ stops at a slash, so the longer paths below, such as /subscription, do not land here.
  svr.Get(R"(/api/v1/workspaces/([^/]+))", [&ctx](const Request& req, Response& res) {
    auto account = ctx.authorize(req, res);
    if (!account) return;
    std::lock_guard lock(ctx.mu);
    // w points into ctx.workspaces, so the lock stays held until the reply is built.
    const Workspace* w = ctx.usable_workspace(*account, req.matches[1], res);
    if (!w) return;
    // An empty connection id is sent as null, as for ws-blocked, so a client can tell that no
    // storage is set.
    json storage = w->storage_connection.empty() ? json(nullptr) : json(w->storage_connection);
    send_ok(res, {{"workspace", {{"id", w->id}, {"name", w->name}, {"defaultStorageConnectionId", storage}}}});
  });

  svr.Get(R"(/api/v1/workspaces/([^/]+)/subscription)", [&ctx](const Request& req, Response& res) {
    auto account = ctx.authorize(req, res);
    if (!account) return;
    std::lock_guard lock(ctx.mu);
    const Workspace* w = ctx.usable_workspace(*account, req.matches[1], res);
    if (!w) return;
    // The plan is the same for every workspace; only the storage mode varies.
    send_ok(res, {{"subscription", {{"plan", "TEAM"}, {"storageMode", w->storage_mode}}}});
  });

  svr.Get(R"(/api/v1/workspaces/([^/]+)/teams)", [&ctx](const Request& req, Response& res) {
    auto account = ctx.authorize(req, res);
    if (!account) return;
    auto q = req.get_param_value("q");
    auto status = req.get_param_value("status");
    std::lock_guard lock(ctx.mu);
    // The id only decides whether the account may ask. The team list itself is shared, so every
    // workspace that passes returns the same teams.
    if (!ctx.find_workspace(*account, req.matches[1], res)) return;
    std::vector<json> rows;
    for (const auto& t : ctx.teams) {
      if ((q.empty() || contains_ci(t.name, q)) && status_matches(status, t.status))
        rows.push_back({{"id", t.id}, {"name", t.name}, {"memberCount", t.members}, {"status", t.status}});
    }
    send_ok(res, page_of(req, rows));
  });

  svr.Get(R"(/api/v1/workspaces/([^/]+)/members)", [&ctx](const Request& req, Response& res) {
    auto account = ctx.authorize(req, res);
    if (!account) return;
    auto q = req.get_param_value("q");
    auto status = req.get_param_value("status");
    std::lock_guard lock(ctx.mu);
    if (!ctx.find_workspace(*account, req.matches[1], res)) return;
    std::vector<json> rows;
    for (const auto& m : ctx.members) {
      // The text may match the name or the address, but the status must match as well.
      if ((q.empty() || contains_ci(m.name, q) || contains_ci(m.email, q)) && status_matches(status, m.status))
        rows.push_back({{"userId", m.user_id}, {"displayName", m.name}, {"email", m.email}, {"status", m.status}});
    }
    send_ok(res, page_of(req, rows));
  });

  svr.Get(R"(/api/v1/workspaces/([^/]+)/contacts/recent)", [&ctx](const Request& req, Response& res) {
    auto account = ctx.authorize(req, res);
    if (!account) return;
    auto q = req.get_param_value("q");
    // Leaving the parameter out means "ALL", but sending it empty is refused with 400. The check
    // comes before the workspace lookup, so a bad filter is reported even for an unknown
    // workspace.
    auto registered = req.has_param("registered") ? req.get_param_value("registered") : "ALL";
    if (registered != "ALL" && registered != "REGISTERED" && registered != "UNREGISTERED")
      return send_fail(res, 400, "INVALID_FILTER", "Liste süzgeci geçersiz.");
    std::lock_guard lock(ctx.mu);
    if (!ctx.find_workspace(*account, req.matches[1], res)) return;
    std::vector<json> rows;
    for (const auto& c : ctx.contacts) {
      if (!q.empty() && !contains_ci(c.name, q) && !contains_ci(c.email, q)) continue;
      // The right side is true for "REGISTERED" and false for "UNREGISTERED", so one comparison
      // drops the wrong rows in both cases.
      if (registered != "ALL" && c.registered != (registered == "REGISTERED")) continue;
      json row{{"key", c.key}, {"email", c.email}, {"registered", c.registered}};
      row["name"] = c.name.empty() ? json(nullptr) : json(c.name);
      row["userId"] = c.user_id.empty() ? json(nullptr) : json(c.user_id);
      rows.push_back(row);
    }
    send_ok(res, page_of(req, rows));
  });

  // The connect page: in a browser, a form that posts state and a fresh token to
  // the program's loopback listener. With approve=1 the service posts the form itself.
  svr.Get("/desktop/connect", [&ctx](const Request& req, Response& res) {
    // The page carries a fresh token and its URL carries the state, so browsers are told not to
    // store it and not to pass the URL on as a referrer.
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");
    auto port = port_of(req);
    auto state = req.get_param_value("state");
    // Checked before a token is issued, so a malformed request leaves no unused token behind.
    if (!port || state.empty()) {
      res.status = 400;
      res.set_content(page_html("Norvane", "<h1>Geçersiz bağlantı isteği</h1>"), "text/html; charset=utf-8");
      return;
    }
    auto token = ctx.issue_token(Account{"deniz@example.com", "Deniz Kaya", std::nullopt});
    if (req.get_param_value("approve") == "1") {
      auto [status, body] = post_callback(*port, state, token);
      // Shows the listener's status in the page, 0 if it could not be reached. The page's own HTTP
      // status does not change with it.
      res.set_content(page_html("Norvane", "<h1>Bağlantı gönderildi</h1><p id=\"callback-status\">" +
                                               std::to_string(status) + "</p>"),
                      "text/html; charset=utf-8");
      return;
    }
    // The port comes from port_of and is within 1 to 65535; the host is fixed to loopback, so the
    // form can only post to this machine.
    std::string action = "http://127.0.0.1:" + std::to_string(*port) + "/callback";
    res.set_content(
        page_html("Norvane",
                  "<h1>Norvane masaüstü uygulamasını bağla</h1><p>Hesabınız: deniz@example.com</p>"
                  "<form id=\"connect\" method=\"post\" action=\"" + html_escape(action) + "\">"
                  "<input type=\"hidden\" name=\"state\" value=\"" + html_escape(state) + "\">"
                  "<input type=\"hidden\" name=\"token\" value=\"" + html_escape(token) + "\">"
                  "<button type=\"submit\" id=\"approve\">Bağlan</button></form>"),
        "text/html; charset=utf-8");
  });

  svr.Get("/", [](const Request&, Response& res) {
    res.set_content(page_html("Norvane", "<h1>Norvane</h1><p>Geliştirme sunucusu</p>"), "text/html; charset=utf-8");
  });
  svr.Get(R"(/w/([^/]+)/transfers/([^/]+))", [](const Request& req, Response& res) {
    // The id comes from the URL and page_html does not escape inner, so it is escaped here.
    res.set_content(page_html("Norvane", "<h1>Aktarım</h1><p>" + html_escape(req.matches[2]) + "</p>"),
                    "text/html; charset=utf-8");
  });
}

void install_approve_hook(httplib::Server& svr, Context& ctx) {
  // The same approval as a hook: answers with the listener's status and page.
  svr.Post("/_dev/approve", [&ctx](const Request& req, Response& res) {
    // With exceptions turned off, broken JSON comes back as a discarded value and is answered with
    // 400, as is JSON that is not an object.
    auto body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      res.status = 400;
      return;
    }
    // A token in the body is sent on as it is, which lets a caller try one of its own; otherwise a
    // fresh one is issued.
    std::string token = body.contains("token") ? body["token"].get<std::string>()
                                                : ctx.issue_token(Account{"deniz@example.com", "Deniz Kaya", std::nullopt});
    auto [status, page] = post_callback(body.value("port", 0), body.value("state", ""), token);
    // The hook's own reply is 200 even when the listener refuses, so callers must read the inner
    // status. The token is returned so they can use it in later requests.
    res.set_content(json{{"status", status}, {"body", page}, {"token", token}}.dump(), "application/json");
  });

}

}  // namespace devsvc
