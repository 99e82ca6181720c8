#pragma once

// The release side of the update manifest: key pairs, signatures and the
// manifest itself. Only the release tool and the tests use this; the
// program only verifies (desktop/updater.hpp).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace norv::release {

struct KeyPair {
  std::string private_pem;  // PKCS #8 PEM: keep it out of every repository
  std::string public_key;   // 44 characters of standard Base64, the program's form
};

// A new Ed25519 key pair. Throws std::runtime_error.
[[nodiscard]] KeyPair generate_key_pair();
// The public key of a private key in PEM form. Throws std::runtime_error.
[[nodiscard]] std::string public_key_of(const std::string& private_pem);
// The standard Base64 of the Ed25519 signature over exactly `bytes`.
[[nodiscard]] std::string sign(const std::string& private_pem, std::string_view bytes);

struct Installer {
  std::string platform;         // "windows", "macos" or "linux"
  std::filesystem::path file;   // the installer as it will be served
  std::string url;              // where it will be served (https)
};

// The manifest for `version`: each installer with its size and SHA-256, read
// from its file. Throws std::invalid_argument for a version, platform or
// address the program would refuse, std::runtime_error for an unreadable file.
[[nodiscard]] nlohmann::json make_manifest(const std::string& version, const std::string& minimum,
                                           const std::string& notes, const std::vector<Installer>& installers);

}  // namespace norv::release
