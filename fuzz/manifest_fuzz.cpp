// The release manifest and its signature. An input is the signature file's
// text, a line feed, then the manifest's bytes. The manifest is checked twice:
// against the input's own signature, and signed here with a key made for the
// run, so that every manifest also reaches the reading of its entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "signing.hpp"
#include "update/updater.hpp"

namespace {

const norv::release::KeyPair& keys() {
  static const norv::release::KeyPair pair = norv::release::generate_key_pair();
  return pair;
}

void read_entries(const nlohmann::json& manifest) {
  for (const char* platform : {"windows", "macos"}) {
    std::optional<norv::Release> release;
    try {
      release = norv::release_for(manifest, platform);
    } catch (const norv::UpdateError&) {
      continue;
    }
    if (!release) continue;
    (void)release->is_newer_than(norv::current_version());
    (void)release->is_mandatory_for(norv::current_version());
    // The file name comes from the address: it stays inside the folder.
    const std::string name = norv::download_file_name(*release);
    if (name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") std::abort();
    for (unsigned char c : name) {
      if (c < 0x20 || c == 0x7f) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string_view signature = input.substr(0, newline);
  const std::string_view body = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  try {
    read_entries(norv::verify_manifest(body, signature, keys().public_key));
  } catch (const norv::UpdateError&) {
  }
  try {
    (void)norv::parse_version(signature);
  } catch (const norv::UpdateError&) {
  }
  const std::string good = norv::release::sign(keys().private_pem, body);
  nlohmann::json manifest;
  try {
    manifest = norv::verify_manifest(body, good, keys().public_key);
  } catch (const norv::UpdateError&) {
    return 0;
  }
  read_entries(manifest);
  return 0;
}
