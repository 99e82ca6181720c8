/*
 * Turns mime.types text into a sorted vector with one row per extension, which the lookup then
 * searches by halves. Parsing and lookup both lower ASCII letters, so the comparison of extensions
 * can be exact.
 */
#include "platform/mime_table.hpp"

#include <algorithm>
#include <sstream>

namespace norv {

namespace {

void ascii_lower(std::string& s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

std::string mime_extension(const std::string& name) {
  // Leading dots are skipped first: in ".profile" the name starts at 1 and the last dot is at 0,
  // so there is no extension. "a.tar.GZ" gives "gz", and "a." gives an empty one.
  auto start = name.find_first_not_of('.');
  if (start == std::string::npos) return "";
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot < start) return "";
  std::string ext = name.substr(dot + 1);
  ascii_lower(ext);
  return ext;
}

MimeTable parse_mime_table(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, ext;
    if (!(words >> type)) continue;
    while (words >> ext) {
      ascii_lower(ext);
      rows.emplace_back(ext, type);
    }
  }
  // Sort by extension, later lines after earlier ones, and keep the last of each.
  std::vector<std::size_t> idx(rows.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  // The sort must be stable: rows with the same extension keep their file order, so the overwrite
  // below leaves the last one standing.
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return rows[a].first < rows[b].first; });
  MimeTable table;
  for (std::size_t k = 0; k < idx.size(); ++k) {
    const auto& row = rows[idx[k]];
    if (!table.empty() && table.back().first == row.first) {
      table.back().second = row.second;
    } else {
      table.push_back(row);
    }
  }
  return table;
}

std::optional<std::string> lookup_mime(const MimeTable& table, const std::string& name) {
  std::string ext = mime_extension(name);
  if (ext.empty()) return std::nullopt;
  // The binary search relies on the table being sorted by extension, as parse_mime_table returns
  // it. It may land on the next larger extension, hence the equality test.
  auto it = std::lower_bound(table.begin(), table.end(), ext,
                             [](const auto& row, const std::string& e) { return row.first < e; });
  if (it == table.end() || it->first != ext) return std::nullopt;
  return it->second;
}

}  // namespace norv
