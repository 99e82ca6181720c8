#pragma once

// Self-update: the signed release manifest, the installer's download and the
// hand-over to it. Everything here runs on the update threads of the
// Controller (app_update.cpp) and keeps no state.
//
//   fetch_release   GET latest.json ─┐ both sent before either status is read
//                   GET latest.json.sig ─┴► statuses ─► size ─► verify_manifest
//                   (Ed25519 over the exact bytes) ─► release_for(platform)
//   download        GET url, streamed ─► "{version}-{name}.part" (SHA-256 and
//                   the size limit while data arrives) ─► size and digest
//                   ─► renamed to "{version}-{name}" in one step
//   install         Windows: the installer, detached, with its switches
//                   macOS:   bundle ─► writable? ─► the running bundle's team
//                   ─► macos_prepare (private folder beside the bundle,
//                   hdiutil, ditto, detach, codesign with the requirement)
//                   ─► swap script in a session of its own (waits, checks
//                   the signature again, then moves)
//                   ─► then, and only then, the exit hook

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/net.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "base/threads.hpp"

namespace norv {

inline constexpr double CHECK_INTERVAL = 21600;            // seconds between two checks
inline constexpr std::size_t MANIFEST_LIMIT = 65536;       // bytes
inline constexpr double MANIFEST_TIMEOUT = 15;             // seconds, connect and each read
inline constexpr double DOWNLOAD_CONNECT_TIMEOUT = 15;     // seconds
inline constexpr double DOWNLOAD_READ_TIMEOUT = 120;       // seconds of silence
inline constexpr std::size_t DOWNLOAD_CHUNK = 262144;      // the largest piece written at once
inline constexpr const char* DEFAULT_DOWNLOAD_NAME = "Norvane-update";
inline constexpr const char* DOWNLOAD_PAGE_URL = "https://www.norvane.com/entegrasyonlar#masaustu-uygulamasi";

// The failure of the update subsystem; what() and `message` are the text the
// log or the banner shows.
class UpdateError : public std::runtime_error {
 public:
  explicit UpdateError(const std::string& message) : std::runtime_error(message), message(message) {}
  std::string message;
};

// One platform's entry of a verified manifest.
struct Release {
  std::string version;
  std::string minimum;
  std::string notes;
  std::string url;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::int64_t size = 0;

  [[nodiscard]] bool is_newer_than(const std::string& current) const;
  // The running version is below the minimum; independent of is_newer_than.
  [[nodiscard]] bool is_mandatory_for(const std::string& current) const;
};

[[nodiscard]] const char* current_version();  // the program's VERSION

// 2 to 4 groups of decimal digits joined by single dots, as integers.
// Throws UpdateError "Geçersiz sürüm: '{text}'" (also for a group too large
// to be read as a 64-bit number).
[[nodiscard]] std::vector<std::uint64_t> parse_version(std::string_view text);
// <0, 0, >0 as a is lower than, equal to or higher than b; a prefix is lower.
[[nodiscard]] int compare_versions(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b);

// "windows", "macos", or "linux" on every other system (the freedesktop
// systems): a build reads only its own entry of the manifest.
[[nodiscard]] const char* platform_key(System system = running_system());

// https to any host, or http to exactly "localhost" or "127.0.0.1".
[[nodiscard]] bool allowed_url(std::string_view url);

// The program's Ed25519 public key, 44 characters of standard Base64. Fixed
// when the program is built (NORV_RELEASE_PUBLIC_KEY); no setting replaces it.
[[nodiscard]] const char* release_public_key();

// The manifest object, once the signature over exactly `body` verified with
// `public_key` (empty: the built-in key) and the body parsed. Throws UpdateError.
[[nodiscard]] nlohmann::json verify_manifest(std::string_view body, std::string_view signature,
                                             std::string_view public_key = {});
// The entry for `platform` ("windows", "macos", "linux"), or absent when the manifest
// has none. Throws UpdateError.
[[nodiscard]] std::optional<Release> release_for(const nlohmann::json& manifest, std::string_view platform);

struct FetchOptions {
  double connect_timeout = MANIFEST_TIMEOUT;
  double read_timeout = MANIFEST_TIMEOUT;
};
// The whole check: both GETs through `client` (the raw HTTP client), then
// statuses, size, signature and the entry for `platform` (empty: the running
// system's). Throws UpdateError.
[[nodiscard]] std::optional<Release> fetch_release(net::Session& client, const std::string& manifest_url,
                                                   std::string_view platform = {}, std::string_view public_key = {},
                                                   const FetchOptions& options = {});

// (bytes received so far, the release's size)
using DownloadProgress = std::function<void(std::int64_t done, std::int64_t total)>;

struct DownloadOptions {
  double connect_timeout = DOWNLOAD_CONNECT_TIMEOUT;
  double read_timeout = DOWNLOAD_READ_TIMEOUT;
};
// "{version}-{name}": name the last segment of the address's path, characters
// that a file name cannot hold replaced by "_"; "Norvane-update" when empty.
[[nodiscard]] std::string download_file_name(const Release& release);
// Streams the installer into `folder`; returns the verified final file.
// Throws UpdateError, or the failure itself for the folder and the final
// rename. A failure leaves neither the partial nor a final file behind.
std::filesystem::path download(net::Session& client, const Release& release, const std::filesystem::path& folder,
                               const DownloadProgress& progress, const Event* cancel = nullptr,
                               const DownloadOptions& options = {});

// ---- hand-over ----

// What install needs from the system; tests replace any of it.
struct InstallServices {
  System system = running_system();
  std::shared_ptr<platform::ProcessRunner> processes;  // default: system_process_runner()
  int pid = 0;                                         // 0: this process
  std::filesystem::path executable;                    // empty: this program's folder
  std::function<bool(const std::filesystem::path&)> may_write;   // default: platform::may_write
  std::function<std::filesystem::path()> make_mount_dir;         // default: a private "norv-update-" folder
  // A new private folder inside the given one (the folder holding the
  // bundle). Default: platform::make_private_dir.
  std::function<std::filesystem::path(const std::filesystem::path& folder, const std::string& prefix)> make_private_dir;
};

// The installer path followed by the four Inno Setup switches.
[[nodiscard]] std::vector<std::string> windows_install_command(const std::string& installer);
// Hands over to the verified file, then calls `exit_hook`. Throws UpdateError,
// or the failure to start a process as it is; the exit hook then is not called.
void install(const std::filesystem::path& file, const std::function<void()>& exit_hook,
             InstallServices services = {});

// The nearest enclosing folder named "*.app", links resolved, or absent.
[[nodiscard]] std::optional<std::filesystem::path> macos_bundle_path(const std::filesystem::path& executable);
// The user may write both the bundle and the folder that holds it.
[[nodiscard]] bool can_replace(const std::filesystem::path& bundle,
                               const std::function<bool(const std::filesystem::path&)>& may_write);
// ".{stem}-update-": the start of the private staging folder's name, which
// is made beside the bundle (the same volume, so the swap is one rename).
[[nodiscard]] std::string macos_staging_prefix(const std::filesystem::path& bundle);
// The team identifier in what `codesign --display --verbose=2` printed, when
// it is one (ten upper-case letters and digits); absent otherwise.
[[nodiscard]] std::optional<std::string> macos_team_in(std::string_view codesign_output);
// The team of the running bundle's signature. Throws UpdateError when the
// bundle has none that can be read.
[[nodiscard]] std::string macos_team_id(const std::filesystem::path& bundle, platform::ProcessRunner& processes);
// The designated requirement an update must meet: Apple's anchor and a leaf
// certificate of `team`.
[[nodiscard]] std::string macos_requirement(std::string_view team);
// codesign's check of `app` against the requirement of `team`.
[[nodiscard]] std::vector<std::string> macos_verify_command(const std::filesystem::path& app, std::string_view team);
// Copies the application out of the disk image into a new private folder
// beside the bundle and checks its signature against the requirement of
// `team`; returns the staging copy (the private folder's only entry, named
// as the bundle). Throws UpdateError; a failure leaves no folder behind.
std::filesystem::path macos_prepare(const std::filesystem::path& image, const std::filesystem::path& bundle,
                                    const std::string& team, const InstallServices& services);
// The script that, once process `pid` has ended, checks the staging copy's
// signature again and only then swaps the bundles; when that check fails it
// moves nothing, removes the staging folder and opens the bundle as it was.
[[nodiscard]] std::string macos_swap_script(int pid, const std::filesystem::path& staged,
                                            const std::filesystem::path& bundle, std::string_view team);

}  // namespace norv
