// Test hooks under /_dev/, the request record and the generic fault actions.
#include "service.hpp"

#include <cstdio>
#include <fstream>

namespace devsvc {

namespace {

// rfind from position 0 can match only at the start, so this tests the prefix. Hook paths bypass
// faults and the record, so a rule with a broad path cannot block the call that removes it.
bool is_hook(const std::string& path) { return path.rfind("/_dev/", 0) == 0; }

// The part number of a storage PUT's path, 0 for any other path.
int storage_part(const std::string& path) {
  // At most nine digits keep std::stoi within an int. "/storage/abc/12" gives 12.
  static const std::regex PART(R"(^/storage/[^/]+/([0-9]{1,9})$)");
  std::smatch m;
  return std::regex_match(path, m, PART) ? std::stoi(m[1]) : 0;
}

// Sums the holds noted on the reply (note_hold) into the record and takes the
// marks off the reply.
void record_holds(httplib::Response& res, json& record) {
  long long held = 0;
  bool left = false, any = false;
  // A request can be held twice, before routing and before its reply, and each hold adds its own
  // header of this name. Equal names lie next to each other in the header multimap, so the loop
  // stops at the first other name. "120" and "45 left" give heldMs 165 and clientLeft true.
  for (auto it = res.headers.find("X-Devservice-Held"); it != res.headers.end() && it->first == "X-Devservice-Held";
       it = res.headers.erase(it)) {
    any = true;
    // atoll stops at the first character that is not a digit, so "45 left" counts as 45.
    held += std::atoll(it->second.c_str());
    left |= it->second.find("left") != std::string::npos;
  }
  // Without a hold both fields stay out of the record, which differs from a hold of 0 ms.
  if (!any) return;
  record["heldMs"] = held;
  record["clientLeft"] = left;
}

// Answers with headers announcing `length` bytes and then stops after a piece of
// the body, so the client sees the connection drop in the middle of the body.
void drop_mid_body(httplib::Response& res, int status, std::string body, const std::string& type) {
  // A very short or empty body has no useful middle to break off in, so a longer filler takes its
  // place. A body of 100 bytes is announced as 100 and stops after 50.
  if (body.size() < 16) body = R"({"isSuccess":true,"data":{"dropped":"...............")";
  std::size_t length = body.size();
  std::string first = body.substr(0, length / 2);
  res.status = status;
  // The provider runs after this function has returned, so it owns a copy of the first half. The
  // call at offset 0 sends that half, and the next one, at a higher offset, aborts.
  res.set_content_provider(length, type, [first](std::size_t offset, std::size_t, httplib::DataSink& sink) {
    if (offset == 0) return sink.write(first.data(), first.size());
    return false;  // abort: httplib closes the connection
  });
}

// The next count of the service's one sequence, and the time in microseconds since its start.
std::pair<unsigned long long, unsigned long long> mark(Context& ctx) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - ctx.started);
  // Arrivals and replies draw from the same sequence, so records show how requests overlapped:
  // arrivals 0 and 1 followed by reply 2 mean that both were open at once.
  return {ctx.sequence++, static_cast<unsigned long long>(us.count())};
}

// The request's arrival (noted on the reply by the pre-routing handler as
// "{sequence} {microseconds}") and its reply, now, into the record; takes the
// note off the reply.
void record_order(Context& ctx, httplib::Response& res, json& record) {
  auto arrived = res.get_header_value("X-Devservice-Arrived");
  res.headers.erase("X-Devservice-Arrived");
  unsigned long long at = 0, at_us = 0;
  // A reply without a readable arrival note gets no order fields and uses up no sequence number.
  if (std::sscanf(arrived.c_str(), "%llu %llu", &at, &at_us) != 2) return;
  auto [reply, reply_us] = mark(ctx);
  record["arrival"] = at;
  record["arrivedUs"] = at_us;
  record["reply"] = reply;
  record["repliedUs"] = reply_us;
}

}  // namespace

std::string Context::new_id(const char* prefix) { return std::string(prefix) + std::to_string(next_id++); }

std::string Context::issue_token(Account account) {
  // Made before the lock is taken, so mu is held just for the insertion.
  auto token = random_token(32);
  std::lock_guard lock(mu);
  tokens[token] = std::move(account);
  return token;
}

// On failure the 401 reply is already written, so the caller only has to return. The account is a
// copy and stays usable after the lock is released. The prefix must match exactly, including case
// and the single space.
std::optional<Account> Context::authorize(const httplib::Request& req, httplib::Response& res) {
  auto header = req.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  if (header.rfind(prefix, 0) == 0) {
    auto token = header.substr(prefix.size());
    std::lock_guard lock(mu);
    auto it = tokens.find(token);
    if (it != tokens.end()) return it->second;
  }
  send_fail(res, 401, "UNAUTHORIZED", "Oturumunuz sona erdi. Yeniden giriş yapın.");
  return std::nullopt;
}

// An unknown id and a workspace hidden from the account get the same 404, so the reply does not
// tell which it was. The pointer leads into workspaces itself, not to a copy.
const Workspace* Context::find_workspace(const Account& account, const std::string& id,
                                         httplib::Response& res) const {
  for (const auto& w : workspaces) {
    if (w.id == id && account.sees(id)) return &w;
  }
  send_fail(res, 404, "WORKSPACE_NOT_FOUND", "Çalışma alanı bulunamadı.");
  return nullptr;
}

const Workspace* Context::usable_workspace(const Account& account, const std::string& id,
                                           httplib::Response& res) const {
  const Workspace* w = find_workspace(account, id, res);
  // Null from find_workspace() means its 404 is already written. The 403 is for accounts that may
  // see the workspace, and null again tells the caller to stop.
  if (w && w->refuse) {
    send_fail(res, 403, "WORKSPACE_SUSPENDED", "Bu çalışma alanı askıya alınmış.");
    return nullptr;
  }
  return w;
}

std::filesystem::path Context::session_dir(const std::string& session) const {
  return opt.data / "sessions" / session;
}

std::filesystem::path Context::assembled_path(const std::string& session) const {
  return opt.data / "files" / session;
}

// The two routing handlers pass state to each other in X-Devservice headers on the reply: the
// first notes arrival, fault and hold, the second moves them into the record. The arrival and hold
// notes are erased there, while X-Devservice-Fault still reaches the client.
void install_hooks(httplib::Server& svr, Context& ctx) {
  svr.set_pre_routing_handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    if (is_hook(req.path)) return httplib::Server::HandlerResponse::Unhandled;
    // Marked before any delay, so the time of a hold lies between arrival and reply.
    auto [arrival, arrival_us] = mark(ctx);
    res.set_header("X-Devservice-Arrived", std::to_string(arrival) + " " + std::to_string(arrival_us));
    // A delay is looked up apart from the actions below, so one request can be held first and then
    // fail by a second rule.
    if (auto r = ctx.faults.take(req.method, req.path, {"delay"}, storage_part(req.path))) {
      res.set_header("X-Devservice-Fault", "delay");
      note_hold(res, hold_request(ctx, req, *r));
    }
    auto r = ctx.faults.take(req.method, req.path, {"status", "unauthorized", "drop"});
    if (!r) return httplib::Server::HandlerResponse::Unhandled;
    res.set_header("X-Devservice-Fault", r->action);
    // The request's body is still unread: the connection cannot serve another request.
    res.set_header("Connection", "close");
    if (r->action == "drop") {
      // A body that is not a string becomes empty here, and drop_mid_body() then puts in its
      // filler.
      drop_mid_body(res, r->status, r->body.is_string() ? r->body.get<std::string>() : std::string(),
                    "application/json");
    } else if (r->action == "unauthorized") {
      send_fail(res, 401, "UNAUTHORIZED", "Oturumunuz sona erdi. Yeniden giriş yapın.");
    } else if (r->body.is_string()) {
      res.status = r->status;
      res.set_content(r->body.get<std::string>(), "text/plain");
    } else if (r->body.is_object()) {
      res.status = r->status;
      res.set_content(r->body.dump(), "application/json");
    } else {
      send_fail(res, r->status, "DEV_FAULT", "Sunucu hatası (deneme).");
    }
    // Handled keeps the route's handler from running, so the failed request changes nothing there.
    // The post-routing handler still runs and records it.
    return httplib::Server::HandlerResponse::Handled;
  });

  // Runs before the reply is written, so a record exists by the time the client reads the reply.
  svr.set_post_routing_handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    if (is_hook(req.path)) return;
    // After a reply that left a body unread, the server reads that body as the next
    // request and refuses it; such a non-request is not recorded.
    static const std::set<std::string> METHODS = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
    if (!METHODS.count(req.method)) {
      // The mark is an internal note and would otherwise go out with the reply.
      res.headers.erase("X-Devservice-Arrived");
      return;
    }
    // The route's handler has already run, so its work is done while the client still waits for
    // the answer.
    if (auto r = ctx.faults.take(req.method, req.path, {"delay_reply"}, storage_part(req.path))) {
      res.set_header("X-Devservice-Fault", "delay_reply");
      note_hold(res, hold_request(ctx, req, *r));
    }
    // Unlike "drop", this comes after the route's handler: its effects stand although the client
    // sees a broken reply, as when a retry meets work already done.
    if (auto r = ctx.faults.take(req.method, req.path, {"drop_after"})) {
      res.set_header("X-Devservice-Fault", "drop_after");
      auto type = res.get_header_value("Content-Type");
      drop_mid_body(res, res.status, res.body, type.empty() ? "application/json" : type);
      // httplib prefers a non-empty body to a content provider, so the whole reply would go out if
      // it stayed. drop_mid_body() took its own copy.
      res.body.clear();
    }
    // A body is announced by a positive Content-Length or a chunked transfer.
    auto declared = content_length(req);
    // A number when content_length() yields one, the header's own text when it does not, and null
    // when there is no header.
    json length = declared ? json(*declared) : req.has_header("Content-Length")
                                                   ? json(req.get_header_value("Content-Length"))  // as sent
                                                   : json(nullptr);
    bool chunked = lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
    bool has_body = chunked || (declared && *declared > 0);
    json record{{"method", req.method},
                {"path", req.path},
                {"status", res.status},
                {"authorization", req.has_header("Authorization")},
                {"userAgent", req.get_header_value("User-Agent")},
                {"idempotencyKey", req.get_header_value("Idempotency-Key")},
                {"contentType", req.get_header_value("Content-Type")},
                {"contentLength", length},
                {"hasBody", has_body},
                {"fault", res.get_header_value("X-Devservice-Fault")},
                {"remotePort", req.remote_port}};
    record_holds(res, record);
    // Comes after the delay_reply hold, so the reply's place in the sequence is the moment it is
    // about to be sent, not when the handler finished.
    record_order(ctx, res, record);
    if (req.path.rfind("/api/", 0) == 0) {
      json params = json::object();
      // A name sent more than once keeps its last value.
      for (const auto& [k, v] : req.params) params[k] = v;
      record["params"] = params;
      // With exceptions off, text that is not JSON gives a discarded value, which becomes null
      // below. The same happens to an empty body.
      record["body"] = json::parse(req.body, nullptr, false);
      if (record["body"].is_discarded()) record["body"] = nullptr;
    }
    ctx.records.add(std::move(record));
  });

  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown";
    try {
      // Rethrowing is the way to reach the text behind an exception_ptr. Anything not derived from
      // std::exception keeps "unknown".
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    send_fail(res, 500, "INTERNAL", "Sunucu hatası.", json{{"detail", what}});
  });

  // ---- hooks for tests and scripts ----
  svr.Post("/_dev/token", [&ctx](const httplib::Request& req, httplib::Response& res) {
    // An empty, malformed or non-object body counts as {}, so a bare POST gets a token for the
    // default account.
    auto body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) body = json::object();
    Account account{body.value("email", "deniz@example.com"), body.value("name", "Deniz Kaya"), std::nullopt};
    // Without an array the workspaces stay nullopt, which is distinct from the empty set that []
    // gives.
    if (body.contains("workspaces") && body["workspaces"].is_array())
      account.workspaces = body["workspaces"].get<std::set<std::string>>();
    res.set_content(json{{"token", ctx.issue_token(std::move(account))}}.dump(), "application/json");
  });
  svr.Post("/_dev/faults", [&ctx](const httplib::Request& req, httplib::Response& res) {
    // Malformed JSON, a field of the wrong type, a refused rule and a bad pattern all throw kinds
    // of std::exception. Caught here they give 400 with the reason instead of the general 500.
    try {
      int id = ctx.faults.add(json::parse(req.body));
      res.set_content(json{{"id", id}}.dump(), "application/json");
    } catch (const std::exception& e) {
      res.status = 400;
      res.set_content(json{{"error", e.what()}}.dump(), "application/json");
    }
  });
  svr.Get("/_dev/faults", [&ctx](const httplib::Request&, httplib::Response& res) {
    res.set_content(ctx.faults.list().dump(), "application/json");
  });
  svr.Delete("/_dev/faults", [&ctx](const httplib::Request&, httplib::Response& res) {
    ctx.faults.clear();
    res.set_content("{}", "application/json");
  });
  svr.Delete(R"(/_dev/faults/([0-9]{1,9}))", [&ctx](const httplib::Request& req, httplib::Response& res) {
    if (!ctx.faults.remove(std::stoi(req.matches[1]))) {
      res.status = 404;
      res.set_content(json{{"error", "no such rule"}}.dump(), "application/json");
      return;
    }
    res.set_content("{}", "application/json");
  });
  svr.Post(R"(/_dev/faults/([0-9]{1,9})/release)", [&ctx](const httplib::Request& req, httplib::Response& res) {
    // An empty optional means an unknown id. A known rule that holds nothing gives 0 and still a
    // 200.
    auto released = ctx.faults.release(std::stoi(req.matches[1]));
    if (!released) {
      res.status = 404;
      res.set_content(json{{"error", "no such rule"}}.dump(), "application/json");
      return;
    }
    res.set_content(json{{"released", *released}}.dump(), "application/json");
  });
  // The rules stay, so one with firings left can hold again, whereas DELETE removes them too.
  // Holds with a delayMs run their full time either way, because hold_request() asks let_go() only
  // for untilReleased rules.
  svr.Post("/_dev/faults/release", [&ctx](const httplib::Request&, httplib::Response& res) {
    res.set_content(json{{"released", ctx.faults.release_all()}}.dump(), "application/json");
  });
  svr.Get("/_dev/requests", [&ctx](const httplib::Request&, httplib::Response& res) {
    // Recorded headers and paths may hold bytes that are not UTF-8. A strict dump would throw on
    // them; this one writes replacement characters.
    res.set_content(ctx.records.all().dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
  });
  svr.Delete("/_dev/requests", [&ctx](const httplib::Request&, httplib::Response& res) {
    ctx.records.clear();
    res.set_content("{}", "application/json");
  });
  svr.Get("/_dev/connections", [&ctx](const httplib::Request&, httplib::Response& res) {
    res.set_content(json{{"count", ctx.connections.load()}}.dump(), "application/json");
  });
  svr.Get(R"(/_dev/sessions/([^/]+))", [&ctx](const httplib::Request& req, httplib::Response& res) {
    // Held until the reply is built, because s refers to the entry inside the map.
    std::lock_guard lock(ctx.mu);
    auto it = ctx.sessions.find(req.matches[1]);
    if (it == ctx.sessions.end()) {
      res.status = 404;
      return;
    }
    const auto& s = it->second;
    json stored = json::object();
    // JSON keys are text, so part numbers sort as strings and "10" comes before "2".
    for (const auto& [n, p] : s.stored) stored[std::to_string(n)] = {{"etag", p.first}, {"sizeBytes", p.second}};
    // The file path is given once sha256 is set and is an empty string before that.
    res.set_content(json{{"id", s.id}, {"state", s.state}, {"name", s.name}, {"sizeBytes", s.size},
                         {"partSizeBytes", s.part_size}, {"partCount", s.part_count},
                         {"verifiedPartNumbers", s.verified}, {"storedParts", stored},
                         {"transferId", s.transfer}, {"sha256", s.sha256},
                         {"file", s.sha256.empty() ? "" : ctx.assembled_path(s.id).string()}}
                        .dump(),
                    "application/json");
  });
  svr.Get(R"(/_dev/transfers/([^/]+))", [&ctx](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(ctx.mu);
    auto it = ctx.transfers.find(req.matches[1]);
    if (it == ctx.transfers.end()) {
      res.status = 404;
      return;
    }
    const auto& t = it->second;
    // The share link is built from base_url and the stored share value, and is null while that
    // value is empty.
    res.set_content(json{{"id", t.id}, {"workspaceId", t.workspace}, {"title", t.title},
                         {"recipients", t.recipients}, {"published", t.published},
                         {"notifyRecipients", t.notify}, {"sessions", t.sessions},
                         {"share", t.share.empty() ? json() : json(ctx.base_url + "/s/" + t.share)}}
                        .dump(),
                    "application/json");
  });
  svr.Get("/_dev/transfers", [&ctx](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(ctx.mu);
    json ids = json::array();
    for (const auto& [id, t] : ctx.transfers) ids.push_back(id);
    res.set_content(ids.dump(), "application/json");
  });
}

}  // namespace devsvc
