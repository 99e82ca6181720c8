/*
 * Gives tests a polling wait, a whole-file read and a temporary folder. TempDir picks an unused
 * random name and creates the folder, write fills it, and the destructor removes the tree.
 */
#include "test_support.hpp"

#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "light/utf8_path.hpp"

namespace norv::test {

bool wait_for(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last check, for a condition that came true during the final sleep or a limit of zero.
  return predicate();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  // Draws another number while the name is taken, so that a folder already there is neither reused
  // nor deleted later.
  do {
    path_ = base / ("norv-test-" + std::to_string(rd()));
  } while (std::filesystem::exists(path_));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Gives the owner back the rights on the top folder, without which its entries could not be
  // removed. Errors go to ec, because an exception leaving a destructor ends the program.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& relative, const std::string& content) const {
  auto p = path_ / path_of_utf8(relative);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

}  // namespace norv::test
