#include "base/files.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <future>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "light/utf8_path.hpp"
#include "platform/digest.hpp"
#include "platform/folders.hpp"

namespace norv {

namespace {

// Paths are joined with the system's own separator ("\\" on Windows, where
// "/" is read as one too).
constexpr char SEPARATOR = static_cast<char>(std::filesystem::path::preferred_separator);

bool is_separator(char c) { return c == '/' || c == SEPARATOR; }

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (is_separator(folder.back())) return folder + name;
  return folder + SEPARATOR + name;
}

std::string last_component(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0 && is_separator(path[end - 1])) --end;
  if (end == 0) return path.empty() ? path : std::string(1, path[0]);
  std::size_t start = end;
  while (start > 0 && !is_separator(path[start - 1])) --start;
  return path.substr(start, end - start);
}

// One folder's listing: its non-folder entries in name order, with the
// folder still open as `dir` for as long as the receiver keeps the listing.
struct Listing {
  std::string folder;
  std::shared_ptr<const void> dir;
  std::vector<std::string> files;
};

// Hands `on_listing` the listing of every folder from `folder` down, in walk
// order. A folder is read whole before its subfolders are entered, and the
// walk itself keeps no folder open while it goes deeper: only listings that
// the receiver holds on to cost descriptors.
template <class OnListing>
void walk_folders(const std::string& folder, OnListing&& on_listing) {
  auto contents = platform::list_folder(folder);
  if (!contents) return;
  std::vector<platform::FolderEntry>& entries = contents->entries;
  // Names compare byte by byte, which for UTF-8 is code-point order.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  Listing listing{folder, std::move(contents->handle), {}};
  std::vector<std::string> subfolders;
  for (auto& e : entries) {
    if (e.folder) {
      subfolders.push_back(join(folder, e.name));
    } else {
      listing.files.push_back(std::move(e.name));
    }
  }
  contents.reset();
  on_listing(std::move(listing));
  for (const auto& sub : subfolders) walk_folders(sub, on_listing);
}

// Folds a path lexically; `sep` is the separator, `root` the leading part
// kept as is ("/" or a drive like "c:\").
std::string normalise(const std::string& root, const std::string& rest, char sep) {
  std::vector<std::string_view> parts;
  std::string_view view(rest);
  std::size_t i = 0;
  while (i <= view.size()) {
    std::size_t j = view.find(sep, i);
    if (j == std::string_view::npos) j = view.size();
    std::string_view part = view.substr(i, j - i);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = root;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += sep;
    out += parts[k];
  }
  return out;
}

using crypto::to_hex;

// The part of a Windows path that ".." cannot climb above: "c:\", "\" or "".
std::size_t windows_root_length(const std::string& p) {
  if (p.size() >= 2 && p[1] == ':') return (p.size() >= 3 && p[2] == '\\') ? 3 : 2;
  if (!p.empty() && p[0] == '\\') return 1;
  return 0;
}

// The key of a name directly inside a folder whose key is `folder_key`.
std::string child_key(const std::string& folder_key, const std::string& name, System system) {
  std::string key = folder_key;
  char sep = system == System::windows ? '\\' : '/';
  if (key.empty() || key.back() != sep) key += sep;
  if (system == System::windows) {
    key += platform::windows_name_case(name);
  } else {
    key += name;
  }
  return key;
}

// The lower-case extension of a file name: after the last dot, leading dots
// ignored (".bashrc" has none); empty when there is none.
void uuid4_hex(unsigned char* b, std::string& out) {
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  out = to_hex(b, 16);
}

// Draws the random bytes of many ids at once: one call of the generator per
// 256 files instead of one per file.
class IdSource {
 public:
  std::string next() {
    if (used_ == pool_.size()) {
      crypto::random_bytes(pool_.data(), pool_.size());
      used_ = 0;
    }
    std::string id;
    uuid4_hex(pool_.data() + used_, id);
    used_ += 16;
    return id;
  }

 private:
  std::array<unsigned char, 4096> pool_{};
  std::size_t used_ = pool_.size();
};

using platform::EntryStatus;

// The status of one entry of a held listing, read with fstatat.
struct Status {
  std::uint32_t listing;  // index into the batch's listings
  std::uint32_t file;     // index into that listing's files
  EntryStatus status;
};

// Listings held open together so that their statuses can be read at once.
struct Batch {
  std::vector<Listing> listings;
  std::vector<Status> statuses;
};

// Reads the statuses of a batch on the calling thread and, for a large batch,
// on a few helper threads beside it: over a big tree the status reads are
// nearly all of collect's time, and they are independent of each other.
// (The records are made by the collecting thread: strings allocated on
// short-lived threads cost more in memory faults than they save.)

void read_statuses(Batch& batch) {
  const std::vector<Listing>& listings = batch.listings;
  std::vector<Status>& statuses = batch.statuses;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    constexpr std::size_t CHUNK = 64;
    for (;;) {
      std::size_t from = next.fetch_add(CHUNK, std::memory_order_relaxed);
      if (from >= statuses.size()) return;
      std::size_t to = std::min(statuses.size(), from + CHUNK);
      for (std::size_t i = from; i < to; ++i) {
        Status& s = statuses[i];
        const Listing& l = listings[s.listing];
        s.status = platform::status_in(l.dir.get(), l.files[s.file]);
      }
    }
  };
  constexpr std::size_t PER_HELPER = 512;  // fewer statuses are read faster alone
  std::size_t helpers = std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()) - 1, 3,
                                               statuses.size() / PER_HELPER});
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to spare: the calling thread reads the rest
    }
  }
  work();
  for (auto& t : threads) t.join();
}

}  // namespace

std::vector<std::string> walk(const std::string& folder) {
  std::vector<std::string> out;
  walk_folders(folder, [&](Listing listing) {
    for (const auto& name : listing.files) out.push_back(join(listing.folder, name));
  });
  return out;
}

std::string path_key(const std::string& path, System system, const std::string& cwd) {
  if (system == System::windows) {
    std::string p = platform::windows_name_case(path);
    std::replace(p.begin(), p.end(), '/', '\\');
    std::string base = platform::windows_name_case(cwd);
    std::replace(base.begin(), base.end(), '/', '\\');
    if (windows_root_length(p) == 0) p = base + "\\" + p;
    std::size_t root = windows_root_length(p);
    return normalise(p.substr(0, root), p.substr(root), '\\');
  }
  std::string p = (!path.empty() && path[0] == '/') ? path : cwd + "/" + path;
  return normalise("/", p.substr(1), '/');
}

std::string new_file_id() {
  std::array<unsigned char, 16> b{};
  crypto::random_bytes(b.data(), b.size());
  std::string id;
  uuid4_hex(b.data(), id);
  return id;
}

Collected collect(const std::vector<std::string>& paths, const std::vector<std::string>& known, System system) {
  std::string cwd;
  {
    std::error_code ec;
    cwd = utf8_of(std::filesystem::current_path(ec));
  }
  std::unordered_set<std::string> seen;
  seen.reserve(known.size() * 2 + 16);
  for (const auto& k : known) seen.insert(path_key(k, system, cwd));

  Collected out;
  IdSource ids;
  auto unreadable = [&](const std::string& name) { out.skipped.push_back({name, SKIP_UNREADABLE}); };

  // Checks one candidate by its status.
  auto take = [&](std::string path, const std::string& name, const EntryStatus& st) {
    if (!st.read) {
      if (!st.absent) unreadable(name);
      return;
    }
    if (st.link || !st.regular) return;  // links, special files
    if (st.size == 0) {
      out.skipped.push_back({name, SKIP_EMPTY});
      return;
    }
    out.files.push_back(LocalFile{std::move(path), name, st.size, st.modified, ids.next(), st.identity});
  };

  for (std::size_t index = 0; index < paths.size(); ++index) {
    const std::string& given = paths[index];
    EntryStatus st = platform::path_status(given);
    std::string name = last_component(given);
    if (st.read && st.link) {
      out.skipped.push_back({name, SKIP_LINK});
      continue;
    }
    if (!st.read && !st.absent) {
      // Told once, also when a folder given before it held it.
      if (seen.insert(path_key(given, system, cwd)).second) unreadable(name);
      continue;
    }
    if (st.read && st.folder) {
      // A walk never yields a path twice: when nothing is seen yet and no
      // path follows, its keys cannot matter and are not made.
      bool need_keys = !seen.empty() || index + 1 < paths.size();
      // Listings are held open in batches whose statuses are read while the
      // walk goes on; a few batches at most are in hand at once, bounded in
      // files and in descriptors, and their results are taken in walk order.
      constexpr std::size_t BATCH_FILES = 8192;
      constexpr std::size_t BATCH_FOLDERS = 32;
      constexpr std::size_t IN_HAND = 2;          // batches read or being read, not yet taken
      constexpr std::size_t READ_ASIDE = 512;     // fewer statuses are read at once in place
      std::deque<std::pair<std::unique_ptr<Batch>, std::future<void>>> in_hand;
      auto take_oldest = [&] {
        auto& [batch, reading] = in_hand.front();
        if (reading.valid()) reading.get();
        for (const auto& s : batch->statuses) {
          const Listing& l = batch->listings[s.listing];
          const std::string& entry = l.files[s.file];
          take(join(l.folder, entry), entry, s.status);
        }
        in_hand.pop_front();
      };
      auto batch = std::make_unique<Batch>();
      auto flush = [&] {
        if (batch->statuses.empty()) {
          batch->listings.clear();
          return;
        }
        std::future<void> reading;
        if (batch->statuses.size() >= READ_ASIDE) {
          try {
            reading = std::async(std::launch::async, [b = batch.get()] { read_statuses(*b); });
          } catch (const std::system_error&) {
            // no thread to spare: read it here
          }
        }
        if (!reading.valid()) read_statuses(*batch);
        in_hand.emplace_back(std::move(batch), std::move(reading));
        batch = std::make_unique<Batch>();
        while (in_hand.size() > IN_HAND) take_oldest();
      };
      walk_folders(given, [&](Listing listing) {
        std::string folder_key = need_keys ? path_key(listing.folder, system, cwd) : std::string();
        auto& statuses = batch->statuses;
        std::size_t at = batch->listings.size();
        std::size_t before = statuses.size();
        for (std::size_t f = 0; f < listing.files.size(); ++f) {
          if (need_keys && !seen.insert(child_key(folder_key, listing.files[f], system)).second) continue;
          statuses.push_back(Status{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(f), {}});
        }
        if (statuses.size() > before) batch->listings.push_back(std::move(listing));  // else it closes here
        if (statuses.size() >= BATCH_FILES || batch->listings.size() >= BATCH_FOLDERS) flush();
      });
      flush();
      while (!in_hand.empty()) take_oldest();
      continue;
    }
    if (!seen.insert(path_key(given, system, cwd)).second) continue;
    take(given, name, st);
  }
  return out;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

void write_file_whole(const std::filesystem::path& path, const platform::Pieces& produce,
                      const std::filesystem::path& temporary) {
  try {
    platform::write_private_file(temporary, produce);
    std::filesystem::rename(temporary, path);
  } catch (const std::filesystem::filesystem_error&) {
    std::error_code ignored;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(temporary, ignored))) {
      std::filesystem::remove(temporary, ignored);
    }
    throw;
  }
  platform::sync_folder(path.parent_path());
}

void write_file_whole(const std::filesystem::path& path, std::string_view bytes,
                      const std::filesystem::path& temporary) {
  write_file_whole(path, [bytes](const platform::Put& put) { put(bytes); }, temporary);
}

std::filesystem::path own_temporary(const std::filesystem::path& path) {
  std::array<unsigned char, 8> b{};
  crypto::random_bytes(b.data(), b.size());
  auto temporary = path;
  temporary += "." + to_hex(b.data(), b.size()) + ".tmp";
  return temporary;
}

std::optional<FileStatus> file_status(const std::string& path) {
  EntryStatus st = platform::path_status(path);
  if (!st.read || st.link || !st.regular) return std::nullopt;
  return FileStatus{st.size, st.modified, st.identity};
}

std::string fingerprint(const std::string& path, std::int64_t size, const platform::FileIdentity& expected) {
  crypto::Sha256 digest;
  std::array<unsigned char, 8> be{};
  auto u = static_cast<std::uint64_t>(size);
  for (int i = 7; i >= 0; --i) {
    be[static_cast<std::size_t>(i)] = static_cast<unsigned char>(u & 0xff);
    u >>= 8;
  }
  digest.update(be.data(), be.size());

  std::optional<platform::ReadOnlyFile> file;
  try {
    file.emplace(path);
  } catch (const std::system_error& e) {
    if (platform::is_resource_shortage(e.code())) throw SystemShortage("cannot open " + path + ": " + e.code().message());
    platform::EntryStatus st = platform::path_status(path);
    if (st.read && st.link) throw FileSwapped("a link at " + path);
    throw FileReadError("cannot open " + path);
  }
  if (expected.known()) {
    platform::FileIdentity opened;
    try {
      opened = file->status().identity;
    } catch (const std::system_error&) {
      throw FileReadError("cannot read the status of " + path);
    }
    if (opened != expected) throw FileSwapped("another file at " + path);
  }
  std::vector<char> buffer(65536);
  auto sample = [&](std::int64_t offset) {
    std::int64_t left = SAMPLE;
    while (left > 0) {
      auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size())));
      std::size_t n = 0;
      try {
        n = file->read_at(offset, buffer.data(), want);
      } catch (const std::system_error&) {
        throw FileReadError("cannot read " + path);
      }
      if (n == 0) break;
      digest.update(buffer.data(), n);
      offset += static_cast<std::int64_t>(n);
      left -= static_cast<std::int64_t>(n);
    }
  };
  sample(0);
  sample(std::max<std::int64_t>(0, size - SAMPLE));
  return digest.hex();
}

std::string quick_title(const std::vector<LocalFile>& files) {
  std::string title;
  if (files.empty()) {
    title = "Dosya";
  } else if (files.size() == 1) {
    title = files[0].name;
  } else {
    title = files[0].name + " ve " + std::to_string(files.size() - 1) + " dosya";
  }
  // Cut after 200 code points: count UTF-8 lead bytes.
  std::size_t points = 0;
  for (std::size_t i = 0; i < title.size(); ++i) {
    if ((static_cast<unsigned char>(title[i]) & 0xC0) != 0x80) {
      if (points == 200) return title.substr(0, i);
      ++points;
    }
  }
  return title;
}

std::string format_bytes(std::int64_t size) {
  if (size < 1024) return std::to_string(size) + " B";
  static constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(size);
  const char* unit = units[0];
  for (const char* u : units) {
    value /= 1024.0;
    unit = u;
    if (value < 1024.0) break;
  }
  char buf[64];
  if (value == std::floor(value)) {
    std::snprintf(buf, sizeof buf, "%.0f %s", value, unit);
  } else {
    // glibc rounds the exact binary value, ties to even.
    std::snprintf(buf, sizeof buf, "%.1f %s", value, unit);
  }
  return buf;
}

std::optional<std::string> mime_type_of_name(const std::string& name) {
  std::string ext = mime_extension(name);
  if (ext.empty()) return std::nullopt;
  return platform::system_mime_type(ext);
}

std::optional<std::string> mime_type(const LocalFile& file) { return mime_type_of_name(file.name); }

}  // namespace norv
