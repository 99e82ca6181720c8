// Transfers, recipients, upload sessions, signed part PUTs, verification,
// assembly, publication and public download links.
#include "service.hpp"

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

namespace devsvc {

namespace {

using httplib::Request;
using httplib::Response;

// The workspace id is the first capture, so in routes built on this prefix req.matches[1] is the
// workspace and the route's own ids start at req.matches[2].
const std::string WS = R"(/api/v1/workspaces/([^/]+))";
constexpr int MAX_RECIPIENT_WEIGHT = 100;
constexpr std::size_t MAX_SIGN_PARTS = 20;   // part numbers in one parts/sign call
constexpr std::size_t MAX_NAME_LENGTH = 255;  // code points of an upload session's name

// The false argument turns parse exceptions off, so malformed text comes back as a discarded
// value. An empty body counts as {}, which lets a route whose fields are optional be called
// without one; arrays and scalars get the 400 too.
std::optional<json> json_body(const Request& req, Response& res) {
  auto body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    send_fail(res, 400, "BAD_REQUEST", "İstek geçersiz.");
    return std::nullopt;
  }
  return body;
}

// What each workspace route starts with: an authorized caller, the JSON
// body (when the route takes one), the state lock and a usable workspace.
struct Call {
  json body;
  // Held as long as the Call lives, so a handler that keeps its Call may use the pointers from
  // find_transfer and find_session until it returns.
  std::unique_lock<std::mutex> lock;
};

// Empty when a failure reply has been sent.
std::optional<Call> enter(Context& ctx, const Request& req, Response& res, bool with_body) {
  auto account = ctx.authorize(req, res);
  if (!account) return std::nullopt;
  json body;
  if (with_body) {
    auto parsed = json_body(req, res);
    if (!parsed) return std::nullopt;
    body = std::move(*parsed);
  }
  std::unique_lock lock(ctx.mu);
  if (!ctx.usable_workspace(*account, req.matches[1], res)) return std::nullopt;
  return Call{std::move(body), std::move(lock)};
}

// The caller must hold ctx.mu, as the pointer leads into ctx.transfers. A transfer of another
// workspace gets the same 404 as an unknown id, so the reply does not reveal that it exists.
Transfer* find_transfer(Context& ctx, const std::string& ws, const std::string& tr, Response& res) {
  auto it = ctx.transfers.find(tr);
  if (it == ctx.transfers.end() || it->second.workspace != ws) {
    send_fail(res, 404, "TRANSFER_NOT_FOUND", "Aktarım bulunamadı.");
    return nullptr;
  }
  return &it->second;
}

// Follows the rules of find_transfer: ctx.mu is held, and a session of another workspace looks
// like a missing one.
Session* find_session(Context& ctx, const std::string& ws, const std::string& s, Response& res) {
  auto it = ctx.sessions.find(s);
  if (it == ctx.sessions.end() || it->second.workspace != ws) {
    send_fail(res, 404, "UPLOAD_SESSION_NOT_FOUND", "Yükleme oturumu bulunamadı.");
    return nullptr;
  }
  return &it->second;
}

// Expects n in 1..part_count. Parts have part_size bytes except the last, which takes the rest:
// size 25 with part_size 10 makes 3 parts, and part 3 holds 25 - 10 * 2 = 5 bytes. For size 20 the
// last part is a full one, 20 - 10 * 1 = 10.
std::uint64_t expected_part_size(const Session& s, std::uint64_t n) {
  if (n < s.part_count) return s.part_size;
  return s.size - s.part_size * (s.part_count - 1);
}

// The session as clients see it. The fingerprint, the stored parts' ETags and the assembled file's
// sha256 are left out.
json session_json(const Session& s) {
  return {{"id", s.id},
          {"transferId", s.transfer},
          {"name", s.name},
          {"sizeBytes", s.size},
          {"state", s.state},
          {"partSizeBytes", s.part_size},
          {"partCount", s.part_count},
          {"verifiedPartNumbers", s.verified}};
}

// Assembles a finalizing session's parts and settles its state; gives the reply.
Response finish_session(Context& ctx, const std::string& sid, const Session& snapshot) {
  auto out = ctx.assembled_path(sid);
  // The file is built under a .tmp name and renamed once size and fingerprint match, so a partial
  // or mismatched file does not reach the final path.
  auto tmp = out;
  tmp += ".tmp";
  Assembly a;
  std::string failure;
  // An exception becomes the failure reason, so the session still ends as FAILED. Left in
  // FINALIZING, it would get a 409 from the complete route from then on.
  try {
    a = assemble(ctx.session_dir(sid), snapshot.part_count, tmp);
    if (a.size != snapshot.size) failure = "size " + std::to_string(a.size) + " != " + std::to_string(snapshot.size);
    else if (a.fingerprint != snapshot.fingerprint) failure = "fingerprint differs";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  std::error_code ec;
  if (failure.empty()) {
    // The parts are deleted only after the rename has worked. With the error_code overloads
    // nothing throws here, and a failed removal of the parts does not fail the session.
    std::filesystem::rename(tmp, out, ec);
    if (ec) failure = "cannot store the assembled file";
    else std::filesystem::remove_all(ctx.session_dir(sid), ec);
  } else {
    std::filesystem::remove(tmp, ec);
  }
  Response reply;
  std::lock_guard lock(ctx.mu);
  // Looked up again by id, because the snapshot is a copy and a state written to it would be lost.
  auto& s = ctx.sessions[sid];
  if (!failure.empty()) {
    s.state = "FAILED";
    send_fail(reply, 422, "INTEGRITY_MISMATCH", "Yüklenen dosya bildirilen dosyayla eşleşmiyor.", {{"reason", failure}});
    return reply;
  }
  s.state = "COMPLETED";
  s.sha256 = a.sha256;
  send_ok(reply, {{"session", session_json(s)}});
  return reply;
}

// Code points of UTF-8 text (the JSON parser has checked that it is UTF-8).
std::size_t code_points(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Uppercase digits are refused, since the fingerprint is later compared as plain text, where case
// counts.
bool is_hex64(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A storage-style error (storage replies are not service envelopes). The body of
// the PUT may be unread, so the connection is not kept.
void storage_error(Response& res, int status, const std::string& code) {
  res.status = status;
  res.set_header("Connection", "close");
  res.set_content("<Error><Code>" + code + "</Code></Error>", "application/xml");
}

// Streams a file from disk as the reply body.
void serve_file(Response& res, const std::filesystem::path& path, const std::string& name, const std::string& mime) {
  auto size = std::filesystem::file_size(path);
  auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
  res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
  res.set_content_provider(size, mime.empty() ? "application/octet-stream" : mime,
                           [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             // Sends at most 256 KiB per call; the library calls again with a
                             // higher offset until size bytes are out. If nothing could be read,
                             // the false result ends the reply instead of having the library ask
                             // for the same offset again.
                             std::vector<char> buf(std::min<std::size_t>(length, 256 * 1024));
                             in->seekg(static_cast<std::streamoff>(offset));
                             in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                             auto got = static_cast<std::size_t>(in->gcount());
                             return got > 0 && sink.write(buf.data(), got);
                           });
}

// Works on bytes, so a two-byte character becomes two underscores: "ş.txt" gives "__.txt". Quotes,
// backslashes and control characters below 0x20 would otherwise break the quoted file name in the
// header.
std::string ascii_name(const std::string& name) {
  std::string out;
  for (unsigned char c : name) out += (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) ? '_' : static_cast<char>(c);
  return out;
}

}  // namespace

// The handlers capture ctx by reference, and so does the assembly task, so ctx must outlive the
// server and an assembly that is still running.
void install_transfer_routes(httplib::Server& svr, Context& ctx) {
  svr.Post(WS + "/transfers", [&ctx](const Request& req, Response& res) {
    auto call = enter(ctx, req, res, true);
    if (!call) return;
    std::string ws = req.matches[1];
    auto key = req.get_header_value("Idempotency-Key");
    std::string id;
    // A repeated key in the same workspace gives back the first transfer, again with 201, and the
    // title sent with the repeat is ignored. Without a key each request makes a new transfer.
    if (!key.empty() && ctx.transfer_keys.count(ws + "\n" + key)) {
      id = ctx.transfer_keys[ws + "\n" + key];
    } else {
      Transfer t;
      t.id = id = ctx.new_id("tr-");
      t.workspace = ws;
      // With json() as the default a missing title reads as null, so missing, mistyped and empty
      // titles all end in the default title rather than an error.
      auto title = call->body.value("title", json());
      t.title = title.is_string() && !title.get<std::string>().empty() ? title.get<std::string>() : "Adsız aktarım";
      ctx.transfers[id] = t;
      if (!key.empty()) ctx.transfer_keys[ws + "\n" + key] = id;
    }
    const auto& t = ctx.transfers[id];
    send_ok(res, {{"transfer", {{"id", t.id}, {"title", t.title}, {"workspaceId", ws}, {"status", "DRAFT"}}}}, 201);
  });

  svr.Post(WS + "/transfers/([^/]+)/recipients", [&ctx](const Request& req, Response& res) {
    auto call = enter(ctx, req, res, true);
    if (!call) return;
    Transfer* t = find_transfer(ctx, req.matches[1], req.matches[2], res);
    if (!t) return;
    auto list = call->body.value("recipients", json());
    if (!list.is_array() || list.empty())
      return send_fail(res, 400, "RECIPIENTS_REQUIRED", "En az bir alıcı ekleyin.");
    // The whole list is checked before anything is stored, so one bad entry or too high a weight
    // leaves the transfer as it was. An address or a user weighs 1 and a team its member count:
    // two addresses and a team of 98 make 100 and pass, a team of 99 makes 101 and does not.
    int weight = 0;
    for (const auto& r : list) {
      // An entry that is not an object gets an empty type and so falls through to
      // RECIPIENT_INVALID.
      auto type = r.is_object() ? r.value("type", "") : "";
      if (type == "EMAIL" && r.value("email", "").find('@') != std::string::npos) {
        weight += 1;
      } else if (type == "USER" && std::any_of(ctx.members.begin(), ctx.members.end(), [&](const Member& m) {
                   return m.user_id == r.value("userId", "") && m.status == "ACTIVE";
                 })) {
        weight += 1;
      } else if (type == "TEAM") {
        auto team = std::find_if(ctx.teams.begin(), ctx.teams.end(), [&](const Team& tm) {
          return tm.id == r.value("teamId", "") && tm.status == "ACTIVE";
        });
        if (team == ctx.teams.end()) return send_fail(res, 400, "RECIPIENT_INVALID", "Alıcı geçersiz.", r);
        weight += team->members;
      } else {
        return send_fail(res, 400, "RECIPIENT_INVALID", "Alıcı geçersiz.", r);
      }
    }
    if (weight > MAX_RECIPIENT_WEIGHT)
      return send_fail(res, 422, "RECIPIENT_LIMIT", "Bir gönderimde en fazla 100 alıcı olabilir.");
    // Entries are added to those of earlier calls, and the reply counts the stored entries, not
    // their weight.
    for (const auto& r : list) t->recipients.push_back(r);
    send_ok(res, {{"recipientCount", t->recipients.size()}});
  });

  svr.Post(WS + "/transfers/([^/]+)/upload-sessions", [&ctx](const Request& req, Response& res) {
    auto call = enter(ctx, req, res, true);
    if (!call) return;
    std::string ws = req.matches[1], tr = req.matches[2];
    Transfer* t = find_transfer(ctx, ws, tr, res);
    if (!t) return;
    auto key = req.get_header_value("Idempotency-Key");
    // The key is scoped to the workspace and the transfer, so the same key under another transfer
    // starts a new session. A repeat returns the session in its current state with 200 instead of
    // 201, before the body's fields are looked at.
    std::string scoped = ws + "\n" + tr + "\n" + key;
    if (!key.empty() && ctx.session_keys.count(scoped)) {
      return send_ok(res, {{"session", session_json(ctx.sessions[ctx.session_keys[scoped]])}});
    }
    auto name = call->body.value("name", json());
    auto size = call->body.value("sizeBytes", json());
    auto fp = call->body.value("fingerprint", json());
    // The size must be an unsigned JSON integer, so -1 and 10.0 fail. The minimum of 1 keeps
    // part_count at 1 or more, without which part_count - 1 in expected_part_size would wrap
    // around.
    if (!name.is_string() || name.get<std::string>().empty() || code_points(name.get<std::string>()) > MAX_NAME_LENGTH ||
        !size.is_number_unsigned() || size.get<std::uint64_t>() < 1 || !fp.is_object() ||
        fp.value("algorithm", "") != "sha256-head-tail-1mib" || !is_hex64(fp.value("value", ""))) {
      return send_fail(res, 400, "INVALID_UPLOAD", "Dosya bilgileri geçersiz.");
    }
    Session s;
    s.id = ctx.new_id("us-");
    s.workspace = ws;
    s.transfer = tr;
    s.name = name;
    s.size = size;
    s.mime = call->body.value("mimeType", "");
    s.fingerprint_algorithm = fp["algorithm"];
    s.fingerprint = fp["value"];
    s.part_size = ctx.opt.part_size;
    // Rounds up: 25 bytes in parts of 10 give (25 + 9) / 10 = 3 parts, and 20 bytes give 29 / 10 =
    // 2.
    s.part_count = (s.size + s.part_size - 1) / s.part_size;
    // The order of creation is kept here, and the public listing numbers the files by it.
    t->sessions.push_back(s.id);
    if (!key.empty()) ctx.session_keys[scoped] = s.id;
    ctx.sessions[s.id] = s;
    // A part PUT opens its temporary file in this directory and does not create it.
    std::filesystem::create_directories(ctx.session_dir(s.id));
    send_ok(res, {{"session", session_json(s)}}, 201);
  });

  svr.Get(WS + "/upload-sessions/([^/]+)", [&ctx](const Request& req, Response& res) {
    auto call = enter(ctx, req, res, false);
    if (!call) return;
    Session* s = find_session(ctx, req.matches[1], req.matches[2], res);
    if (s) send_ok(res, {{"session", session_json(*s)}});
  });

  // Signing leaves the session unchanged, so a client may ask again for a part, stored or not, for
  // instance when its URL has expired.
  svr.Post(WS + "/upload-sessions/([^/]+)/parts/sign", [&ctx](const Request& req, Response& res) {
    auto call = enter(ctx, req, res, true);
    if (!call) return;
    Session* s = find_session(ctx, req.matches[1], req.matches[2], res);
    if (!s) return;
    if (s->state == "COMPLETED" || s->state == "FAILED")
      return send_fail(res, 409, "UPLOAD_SESSION_CLOSED", "Yükleme oturumu kapandı.");
    auto numbers = call->body.value("partNumbers", json());
    if (!numbers.is_array() || numbers.empty())
      return send_fail(res, 400, "BAD_REQUEST", "İstek geçersiz.");
    if (numbers.size() > MAX_SIGN_PARTS)
      return send_fail(res, 400, "TOO_MANY_PARTS", "Bir istekte en fazla 20 parça imzalanabilir.",
                       {{"maxPartNumbers", MAX_SIGN_PARTS}});
    // The set drops repeats for the fault lookup, while the reply follows the request's own list:
    // [2, 2] yields two entries. The numbers are checked before the first lookup, so a refused
    // request does not reach the fault rules.
    std::set<std::uint64_t> asked;
    for (const auto& n : numbers) {
      if (!n.is_number_unsigned() || n.get<std::uint64_t>() < 1 || n.get<std::uint64_t>() > s->part_count)
        return send_fail(res, 400, "PART_OUT_OF_RANGE", "Parça numarası geçersiz.", n);
      asked.insert(n.get<std::uint64_t>());
    }
    bool expired = ctx.faults.take(req.method, req.path, {"expire"}).has_value();
    if (expired) res.set_header("X-Devservice-Fault", "expire");
    // sign_etag: the parts it aims at are stored under an ETag that only this reply tells.
    auto tagged = ctx.faults.take_for_parts(req.method, req.path, {"sign_etag"}, asked);
    if (tagged) res.set_header("X-Devservice-Fault", "sign_etag");
    auto now = Clock::now();
    // The expire fault dates the URLs 60 seconds back, so they are out of date on arrival but
    // otherwise made like the others.
    auto until = expired ? now - std::chrono::seconds(60) : now + std::chrono::seconds(ctx.opt.sign_ttl_seconds);
    // The signature works with whole seconds, and expiresAt is cut the same way so that both name
    // one instant: 12:00:00.700 is reported as 12:00:00.000.
    auto until_s = std::chrono::duration_cast<std::chrono::seconds>(until.time_since_epoch()).count();
    json parts = json::array();
    for (const auto& number : numbers) {
      auto n = number.get<std::uint64_t>();
      // A rule with part 0 applies to all the parts asked for, another one just to the part it
      // names. The remaining parts get a null etag.
      bool with_etag = tagged && (tagged->part == 0 || static_cast<std::uint64_t>(tagged->part) == n);
      parts.push_back({{"partNumber", n},
                       {"url", sign_part_url(ctx, s->id, n, until_s, with_etag)},
                       {"expiresAt", iso_ms(std::chrono::time_point_cast<std::chrono::seconds>(until))},
                       {"etag", with_etag ? json(signed_part_etag(ctx, s->id, n)) : json(nullptr)}});
    }
    send_ok(res, {{"parts", parts}});
  });

  // The storage side: a signed PUT of one part, streamed to disk. Like real storage
  // it takes no bearer token and only a body of the part's exact, declared length.
  svr.Put(R"(/storage/([^/]+)/([0-9]+))",
          [&ctx](const Request& req, Response& res, const httplib::ContentReader& reader) {
            std::string sid = req.matches[1], part = req.matches[2];
            if (req.has_header("Authorization")) return storage_error(res, 403, "UnexpectedAuthorization");
            auto etag_mode = req.get_param_value("etag");
            // Checked on the raw text of path and query before anything is converted or looked up,
            // so a request with a bad signature does not learn whether the session exists.
            auto why = check_part_signature(ctx, sid, part, req.get_param_value("expires"), etag_mode,
                                            req.get_param_value("sig"));
            if (!why.empty()) return storage_error(res, 403, why);
            // Nine digits at most keep stoull from throwing and let n fit the int casts below:
            // 999999999 is less than 2147483647.
            if (part.size() > 9) return storage_error(res, 400, "InvalidPart");
            std::uint64_t n = std::stoull(part);
            std::filesystem::path dir;
            std::uint64_t expected = 0;
            {
              // The lock covers the lookup alone and is gone before the body is read, so a slow
              // upload does not hold up the other routes. What is needed later is copied out, as
              // the iterator may not be used without the lock.
              std::lock_guard lock(ctx.mu);
              auto it = ctx.sessions.find(sid);
              if (it == ctx.sessions.end()) return storage_error(res, 404, "NoSuchUpload");
              if (n < 1 || n > it->second.part_count) return storage_error(res, 400, "InvalidPart");
              if (it->second.state == "COMPLETED" || it->second.state == "FAILED")
                return storage_error(res, 409, "UploadClosed");
              dir = ctx.session_dir(sid);
              expected = expected_part_size(it->second, n);
            }
            // The length is settled before the body is read, so a wrong size is refused without
            // taking the data. A missing header gives 411; an unreadable or different length gives
            // 400.
            if (!req.has_header("Content-Length")) return storage_error(res, 411, "MissingContentLength");
            auto length = content_length(req);
            if (!length || *length != expected) return storage_error(res, 400, "InvalidPartSize");
            // stall: stop reading once `bytes` of the body (half by default) are in.
            auto stall = ctx.faults.take(req.method, req.path, {"stall"}, static_cast<int>(n));
            // With 1000 bytes expected, a rule with bytes 300 stalls at 300, one with 5000 is
            // capped at 1000, and a negative value means the default, 500.
            std::uint64_t stall_at = !stall ? 0 : stall->bytes >= 0 ? std::min<std::uint64_t>(stall->bytes, expected)
                                                                    : expected / 2;
            bool stalled = false;
            std::optional<SmallReceiveBuffer> small_buffer;
            if (stall) {
              res.set_header("X-Devservice-Fault", "stall");
              // Declared outside the if, so that it lives on while the body is read.
              small_buffer.emplace(req);
            }
            // The random part of the name lets two PUTs of the same part write side by side
            // without touching each other's file. The file lies next to its final name, so the
            // rename stays within one directory.
            auto tmp = dir / ("part-" + part + "." + random_token(6) + ".tmp");
            Digest md5("MD5");
            std::uint64_t got = 0;
            // Called once before the first read, which serves a stall at 0 bytes, and then after
            // each chunk. The hold therefore begins at the first chunk end at or past stall_at,
            // and the stalled flag keeps it to one per request.
            auto stall_here = [&] {
              if (!stall || stalled || got < stall_at) return;
              stalled = true;
              note_hold(res, hold_request(ctx, req, *stall));
            };
            bool ok;
            {
              // The inner scope closes the file before it is removed or renamed.
              std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
              stall_here();
              // A failed write makes the callback return false, which ends the read. The part
              // counts as received only if the file opened, the reader succeeded and the flush
              // worked.
              ok = out && reader([&](const char* data, std::size_t len) {
                     out.write(data, static_cast<std::streamsize>(len));
                     md5.update(data, len);
                     got += len;
                     stall_here();
                     return static_cast<bool>(out);
                   });
              ok = ok && out.flush();
            }
            if (!ok) {
              std::error_code ec;
              std::filesystem::remove(tmp, ec);
              return storage_error(res, 400, "IncompleteBody");
            }
            // Replaces an earlier upload of the same part. This overload throws on failure, so the
            // session does not record a part that is not in place.
            std::filesystem::rename(tmp, dir / ("part-" + part));
            std::string etag = "\"" + md5.hex() + "\"";
            // With an ETag given at signing, verification takes only that one; the
            // reply's header keeps the MD5, which then differs from it.
            std::string kept = etag_mode.empty() ? etag : signed_part_etag(ctx, sid, n);
            {
              std::lock_guard lock(ctx.mu);
              auto& s = ctx.sessions[sid];
              s.stored[n] = {kept, got};
              // A new upload withdraws an earlier verification: the part must pass parts/complete
              // again with its new ETag. Otherwise the session could be completed with bytes the
              // client has not confirmed.
              s.verified.erase(n);
              // Only CREATED moves on, so a part that arrives late does not reopen a session whose
              // state changed while the body was read.
              if (s.state == "CREATED") s.state = "UPLOADING";
            }
            res.status = 200;
            // The fault withholds just the header; the part is stored and recorded as usual.
            if (ctx.faults.take(req.method, req.path, {"no_etag"}, static_cast<int>(n))) {
              res.set_header("X-Devservice-Fault", "no_etag");
            } else {
              res.set_header("ETag", etag);
            }
          });

  // Compares what the client says about each part with what the PUT recorded. The outcome is given
  // per part, so good parts are verified even if others in the same call are rejected.
  svr.Post(WS + "/upload-sessions/([^/]+)/parts/complete", [&ctx](const Request& req, Response& res) {
    auto call = enter(ctx, req, res, true);
    if (!call) return;
    Session* s = find_session(ctx, req.matches[1], req.matches[2], res);
    if (!s) return;
    auto parts = call->body.value("parts", json());
    if (!parts.is_array() || parts.empty()) return send_fail(res, 400, "BAD_REQUEST", "İstek geçersiz.");
    json verified = json::array(), rejected = json::array();
    for (const auto& p : parts) {
      if (!p.is_object() || !p.value("partNumber", json()).is_number_unsigned())
        return send_fail(res, 400, "BAD_REQUEST", "İstek geçersiz.", p);
      std::uint64_t n = p["partNumber"];
      // A rejection also withdraws an earlier verification, so the session cannot be completed on
      // a part that the client now describes differently.
      auto reject = [&](const std::string& reason) {
        rejected.push_back({{"partNumber", n}, {"reason", reason}});
        s->verified.erase(n);
      };
      auto stored = s->stored.find(n);
      // A missing or mistyped etag becomes an empty string and goes through the comparison below,
      // so it is answered for that part rather than with a 400.
      std::string etag = p.value("etag", json()).is_string() ? p["etag"].get<std::string>() : "";
      auto size = p.value("sizeBytes", json());
      // The order matters: stored may be dereferenced only after the PART_MISSING test, and the
      // fault rule is asked last, so it is taken only for a part that would otherwise pass.
      if (n < 1 || n > s->part_count) reject("PART_OUT_OF_RANGE");
      else if (stored == s->stored.end()) reject("PART_MISSING");
      else if (etag != stored->second.first) reject("ETAG_MISMATCH");  // exactly, quotes included
      else if (stored->second.second != expected_part_size(*s, n) ||
               !size.is_number_unsigned() || size.get<std::uint64_t>() != stored->second.second)
        reject("SIZE_MISMATCH");
      else if (auto f = ctx.faults.take(req.method, req.path, {"reject"}, static_cast<int>(n))) {
        res.set_header("X-Devservice-Fault", "reject");
        reject("REJECTED_BY_RULE");
      } else {
        s->verified.insert(n);
        verified.push_back(n);
      }
    }
    send_ok(res, {{"verified", verified}, {"rejected", rejected}});
  });

  // Does without enter, whose lock lasts as long as its Call: finish_session needs ctx.mu on
  // another thread while this handler waits for it, so holding the lock here would block both. The
  // request body is not parsed.
  svr.Post(WS + "/upload-sessions/([^/]+)/complete", [&ctx](const Request& req, Response& res) {
    auto account = ctx.authorize(req, res);
    if (!account) return;
    std::string sid = req.matches[2];
    Session snapshot;
    {
      std::lock_guard lock(ctx.mu);
      if (!ctx.usable_workspace(*account, req.matches[1], res)) return;
      Session* s = find_session(ctx, req.matches[1], sid, res);
      if (!s) return;
      // Repeating a successful call gives the session again, so a client that lost the reply can
      // simply ask once more.
      if (s->state == "COMPLETED") return send_ok(res, {{"session", session_json(*s)}});
      if (s->state == "FINALIZING" || s->state == "FAILED")
        return send_fail(res, 409, "UPLOAD_SESSION_CLOSED", "Yükleme oturumu kapandı.");
      // parts/complete inserts only numbers in 1..part_count, so comparing the counts is enough
      // and the loop just names the gaps: with 3 parts and 1 and 3 verified it reports [2].
      if (s->verified.size() != s->part_count) {
        json missing = json::array();
        for (std::uint64_t n = 1; n <= s->part_count; ++n)
          if (!s->verified.count(n)) missing.push_back(n);
        return send_fail(res, 409, "PARTS_MISSING", "Dosyanın bazı parçaları eksik.", {{"missingPartNumbers", missing}});
      }
      // Set under the same lock as the checks above, so of two calls at once one goes on and the
      // other gets the 409.
      s->state = "FINALIZING";
      snapshot = *s;
    }
    // Assembly runs outside the lock, on a task of its own: files may be large.
    // Storage takes longer to assemble a large file than a client waits for
    // data, so when the outcome is not there within the keep-alive interval
    // the reply starts (200) and a blank goes out every interval until the
    // envelope follows; JSON allows the blanks before it, and the envelope
    // carries the outcome, failures included.
    auto slow = ctx.faults.take(req.method, req.path, {"slow_assembly"});
    if (slow) res.set_header("X-Devservice-Fault", "slow_assembly");
    // The future is shared because the content provider must be copyable and outlives this
    // handler; sid and snapshot are copied into the task for the latter reason. The destructor of
    // a future from std::async waits for its task, so a client that hangs up does not cut the
    // assembly short.
    auto outcome = std::make_shared<std::future<Response>>(std::async(
        std::launch::async, [&ctx, sid, snapshot, wait = std::chrono::milliseconds(slow ? slow->delay_ms : 0)] {
          // Sleeps in steps of 10 ms so that a stopping server need not sit out the whole delay.
          // Without the fault the wait is 0 and the loop is skipped; the assembly runs in either
          // case.
          for (auto until = std::chrono::steady_clock::now() + wait;
               !ctx.stopping && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          return finish_session(ctx, sid, snapshot);
        }));
    const auto interval = std::chrono::milliseconds(ctx.opt.keepalive_ms);
    // Within the first interval the reply can still carry the real status, such as 422. Only
    // status and body are copied, so a header set in finish_session would not reach the client.
    if (outcome->wait_for(interval) == std::future_status::ready) {
      auto out = outcome->get();
      res.status = out.status;
      res.set_content(out.body, "application/json");
      return;
    }
    res.status = 200;
    res.set_chunked_content_provider("application/json", [outcome, interval](std::size_t, httplib::DataSink& sink) {
      // Each call blocks for at most one interval, then sends a blank or the result. A future's
      // get works only once, which holds here because done() or a failed write ends the calls.
      if (outcome->wait_for(interval) != std::future_status::ready) return sink.write(" ", 1);
      auto out = outcome->get();
      if (!sink.write(out.body.data(), out.body.size())) return false;
      sink.done();
      return true;
    });
  });

  svr.Post(WS + "/transfers/([^/]+)/publish", [&ctx](const Request& req, Response& res) {
    auto call = enter(ctx, req, res, true);
    if (!call) return;
    Transfer* t = find_transfer(ctx, req.matches[1], req.matches[2], res);
    if (!t) return;
    // The test for empty is needed because all_of is true for an empty list. A FAILED session
    // holds publication back just like one that is still uploading.
    bool complete = !t->sessions.empty() && std::all_of(t->sessions.begin(), t->sessions.end(), [&](const auto& id) {
      return ctx.sessions[id].state == "COMPLETED";
    });
    if (!complete) return send_fail(res, 409, "UPLOADS_INCOMPLETE", "Dosyaların yüklenmesi tamamlanmadı.");
    t->published = true;
    t->notify = call->body.value("notifyRecipients", false);
    send_ok(res, {{"transfer", {{"id", t->id}, {"title", t->title}, {"status", "PUBLISHED"}}}});
  });

  svr.Post(WS + "/transfers/([^/]+)/public-share", [&ctx](const Request& req, Response& res) {
    auto call = enter(ctx, req, res, true);
    if (!call) return;
    Transfer* t = find_transfer(ctx, req.matches[1], req.matches[2], res);
    if (!t) return;
    auto expires = call->body.value("expiresAt", json());
    // A malformed or impossible date comes back empty and ends in the same 400 as a missing one or
    // a time that is not in the future.
    auto until = expires.is_string() ? parse_iso_ms(expires.get<std::string>()) : std::nullopt;
    if (!until || *until <= Clock::now()) return send_fail(res, 400, "BAD_REQUEST", "Bağlantı süresi geçersiz.");
    if (!t->published) return send_fail(res, 409, "TRANSFER_NOT_PUBLISHED", "Aktarım henüz yayımlanmadı.");
    // The token is made once per transfer: later calls keep the URL and replace the stored expiry.
    if (t->share.empty()) {
      t->share = random_token(16);
      ctx.shares[t->share] = t->id;
    }
    t->share_expires = expires;
    send_ok(res, {{"publicShare", {{"url", ctx.base_url + "/s/" + t->share}, {"expiresAt", t->share_expires}}}});
  });

  // Public downloads: one file streams at once; several get a listing with a link each.
  auto download = [&ctx](const Request& req, Response& res) {
    std::vector<Session> files;
    {
      std::lock_guard lock(ctx.mu);
      auto it = ctx.shares.find(req.matches[1]);
      if (it == ctx.shares.end()) {
        res.status = 404;
        return;
      }
      // Copies are taken under the lock, so the files can be opened and the page built without it.
      for (const auto& id : ctx.transfers[it->second].sessions) files.push_back(ctx.sessions[id]);
    }
    // matches counts the whole match too, so it has 2 entries on the route without a number and
    // index 2 may be read only past this test.
    if (req.matches.size() > 2 && req.matches[2].matched) {
      std::size_t k = std::stoul(req.matches[2]);
      // k is 1-based. The test for 0 comes first, as k - 1 would wrap around; the route's limit of
      // 6 digits keeps stoul in range.
      if (k < 1 || k > files.size() || files[k - 1].state != "COMPLETED") {
        res.status = 404;
        return;
      }
      return serve_file(res, ctx.assembled_path(files[k - 1].id), ascii_name(files[k - 1].name), files[k - 1].mime);
    }
    if (files.size() == 1 && files[0].state == "COMPLETED")
      return serve_file(res, ctx.assembled_path(files[0].id), ascii_name(files[0].name), files[0].mime);
    std::string list;
    for (std::size_t k = 0; k < files.size(); ++k) {
      // File names are client input and are escaped before they go into the page; k + 1 is the
      // 1-based number that the second route takes.
      list += "<li><a href=\"/s/" + html_escape(req.matches[1]) + "/" + std::to_string(k + 1) + "\">" +
              html_escape(files[k].name) + "</a></li>";
    }
    res.set_content("<!doctype html><html lang=\"tr\"><head><meta charset=\"utf-8\"><title>Norvane</title></head>"
                    "<body><ul>" + list + "</ul></body></html>",
                    "text/html; charset=utf-8");
  };
  svr.Get(R"(/s/([A-Za-z0-9_-]+))", download);
  svr.Get(R"(/s/([A-Za-z0-9_-]+)/([0-9]{1,6}))", download);
}

}  // namespace devsvc
