// norvane-release: makes the release key pair, writes and signs the update
// manifest, and checks a manifest the way the program will.
//
//   norvane-release keygen KEY.pem
//   norvane-release public KEY.pem
//   norvane-release manifest OUT.json --version V [--minimum V] [--notes TEXT]
//                   [--windows FILE URL] [--macos FILE URL] [--linux FILE URL]
//   norvane-release sign KEY.pem MANIFEST.json
//   norvane-release verify PUBLIC_KEY MANIFEST.json [PLATFORM]

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/private_file.hpp"
#include "signing.hpp"
#include "update/updater.hpp"

namespace {

namespace fs = std::filesystem;

// Prints to stderr, so stdout carries nothing but results, and returns 2. That sets a malformed
// command line apart from a command that was understood but failed, which ends with 1.
int usage() {
  std::cerr << "usage:\n"
               "  norvane-release keygen KEY.pem           a new key pair: the private key into KEY.pem\n"
               "                                           (never overwritten), the public key on stdout\n"
               "  norvane-release public KEY.pem           the public key of KEY.pem on stdout\n"
               "  norvane-release manifest OUT.json --version V [--minimum V] [--notes TEXT]\n"
               "                  [--windows FILE URL] [--macos FILE URL] [--linux FILE URL]\n"
               "                                           writes the manifest; sizes and SHA-256 from FILE\n"
               "  norvane-release sign KEY.pem MANIFEST    writes MANIFEST.sig over MANIFEST's exact bytes\n"
               "  norvane-release verify PUBLIC_KEY MANIFEST [PLATFORM]\n"
               "                                           checks MANIFEST and MANIFEST.sig as the program does\n";
  return 2;
}

// Binary mode keeps line endings as they are on Windows. This matters because signing and
// verifying work on a manifest's exact bytes, and a translated CRLF would change what is signed.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing before the test flushes the buffer, so a write that fails only at that point, as on a
  // full disk, still sets the stream's error state and is reported.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

int keygen(const fs::path& key_file) {
  if (fs::exists(key_file)) {
    std::cerr << "norvane-release: " << key_file.string() << " exists; a release key is never overwritten\n";
    return 1;
  }
  auto pair = norv::release::generate_key_pair();
  // The file is written before the public key is printed. If writing throws, no public key appears
  // on stdout whose private half was never stored.
  norv::platform::write_private_file(key_file, pair.private_pem);
  std::cout << pair.public_key << "\n";
  return 0;
}

// Parses the flags into a version, optional texts and a list of installers, then leaves the checks
// on their content to make_manifest. An argument without a known flag before it is an error, and a
// repeated text flag keeps its last value.
int manifest(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  fs::path out = args[0];
  std::string version, minimum, notes;
  std::vector<norv::release::Installer> installers;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Moves the loop's index on to the value it returns, so the loop never takes that value for a
    // flag. With "--windows a.exe URL" at indexes 1 to 3, two calls return indexes 2 and 3, and
    // the loop goes on at 4.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw std::invalid_argument("missing value for " + flag);
      return args[++i];
    };
    if (flag == "--version") {
      version = value();
    } else if (flag == "--minimum") {
      minimum = value();
    } else if (flag == "--notes") {
      notes = value();
    } else if (flag == "--windows" || flag == "--macos" || flag == "--linux") {
      norv::release::Installer installer;
      // Drops the two dashes: "--windows" becomes "windows", the key of this entry in the
      // manifest.
      installer.platform = flag.substr(2);
      // The file must be taken before the address, as each call consumes the next argument.
      installer.file = value();
      installer.url = value();
      installers.push_back(std::move(installer));
    } else {
      throw std::invalid_argument("unknown argument " + flag);
    }
  }
  if (version.empty()) throw std::invalid_argument("--version is required");
  // The manifest is built in full before write_all truncates the output, so a refused version or
  // unreadable installer leaves an existing file untouched.
  write_all(out, norv::release::make_manifest(version, minimum, notes, installers).dump(2) + "\n");
  return 0;
}

int verify(const std::string& public_key, const fs::path& manifest_file, const std::string& platform) {
  // Both files are passed on as read, including the newline that the sign command puts after the
  // signature.
  auto body = read_all(manifest_file);
  auto signature = read_all(fs::path(manifest_file.string() + ".sig"));
  auto parsed = norv::verify_manifest(body, signature, public_key);
  for (const std::string key : {"windows", "macos", "linux"}) {
    // An empty platform selects all three entries; otherwise the others are skipped silently.
    if (!platform.empty() && key != platform) continue;
    auto release = norv::release_for(parsed, key);
    // A manifest may cover only some platforms, so a missing entry is printed and does not change
    // the exit status.
    if (!release) {
      std::cout << key << ": no entry\n";
      continue;
    }
    std::cout << key << ": " << release->version << " (minimum " << release->minimum << "), " << release->size
              << " bytes, " << release->url << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  std::string command = args[0];
  // With the command name removed, args[0] is the first operand in every branch below. A wrong
  // number of operands matches no branch and falls through to the usage text.
  args.erase(args.begin());
  try {
    if (command == "keygen" && args.size() == 1) return keygen(args[0]);
    if (command == "public" && args.size() == 1) {
      std::cout << norv::release::public_key_of(read_all(args[0])) << "\n";
      return 0;
    }
    if (command == "manifest") return manifest(args);
    if (command == "sign" && args.size() == 2) {
      auto signature = norv::release::sign(read_all(args[0]), read_all(args[1]));
      // The signature goes beside the manifest under the same name plus ".sig", where verify looks
      // for it. Changing the manifest afterwards, even its whitespace, requires signing again.
      write_all(args[1] + ".sig", signature + "\n");
      return 0;
    }
    if (command == "verify" && (args.size() == 2 || args.size() == 3)) {
      return verify(args[0], args[1], args.size() == 3 ? args[2] : "");
    }
  } catch (const std::exception& e) {
    std::cerr << "norvane-release: " << e.what() << "\n";
    return 1;
  }
  return usage();
}
