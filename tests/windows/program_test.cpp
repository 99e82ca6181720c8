// The executable as Windows sees it, and the faults a user there meets first:
// a windowed program that still prints in cmd, its manifest, files deeper
// than 260 characters, and a log in a folder with Turkish letters.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "devservice.hpp"
#include "light/utf8_path.hpp"
#include "platform/digest.hpp"
#include "platform/process.hpp"
#include "platform/wide.hpp"
#include "send/uploader.hpp"
#include "service/api.hpp"
#include "test_support.hpp"

namespace norv {
namespace {

namespace fs = std::filesystem;

// The program as it ships: windowed, with its manifest.
const fs::path PROGRAM = path_of_utf8(NORV_PROGRAM);

// A file opened through the long form, so that depth does not matter.
fs::path long_form(const fs::path& path) { return fs::path(win::native_path(utf8_of(path))); }

std::string read_bytes(const fs::path& path) {
  std::ifstream in(long_form(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<std::string> environment(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), size));
  return win::to_utf8(value);
}

TEST(WindowsProgram, IsAWindowedProgram) {
  // IMAGE_DOS_HEADER.e_lfanew, then "PE\0\0", the file header and the
  // optional header, whose Subsystem says how Windows starts the program.
  const std::string image = read_bytes(PROGRAM);
  ASSERT_GT(image.size(), 0x40u);
  ASSERT_EQ(image.substr(0, 2), "MZ");
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
  ASSERT_LT(static_cast<std::size_t>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS64), image.size());
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.data() + dos->e_lfanew);
  ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
  ASSERT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
  EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

TEST(WindowsProgram, CarriesItsApplicationManifest) {
  HMODULE module = LoadLibraryExW(PROGRAM.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr) << win::error_text(GetLastError());
  std::string manifest;
  if (HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {  // RT_MANIFEST
    if (HGLOBAL loaded = LoadResource(module, found)) {
      manifest.assign(static_cast<const char*>(LockResource(loaded)), SizeofResource(module, found));
    }
  }
  FreeLibrary(module);
  ASSERT_FALSE(manifest.empty()) << "no manifest resource 1";
  for (const char* setting :
       {"<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>",
        "<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8</activeCodePage>",
        "<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2</dpiAwareness>",
        "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"}) {
    EXPECT_NE(manifest.find(setting), std::string::npos) << setting;
  }
}

// Started from cmd, the windowed program's message still reaches cmd's
// output. Without APPDATA, --register has nowhere to put its shortcut and
// fails with a message.
TEST(WindowsProgram, ItsMessagesStillPrintInCmd) {
  const std::optional<std::string> appdata = environment(L"APPDATA");
  ASSERT_TRUE(SetEnvironmentVariableW(L"APPDATA", nullptr));
  const std::string system_folder = environment(L"SystemRoot").value_or("C:\\windows") + "\\system32";
  auto result = platform::system_process_runner()->run({system_folder + "\\cmd.exe", "/c", utf8_of(PROGRAM), "--register"});
  if (appdata) SetEnvironmentVariableW(L"APPDATA", win::to_wide(*appdata).c_str());
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_NE(result.output.find("APPDATA ortam değişkeni yok: Gönder menüsü kısayolunun yeri bulunamadı"),
            std::string::npos)
      << result.output;
}

// `norvane send` typed in cmd: the windowed program attaches to cmd's
// console streams, sends the file through the development service and
// prints the link; a script reads the exit status.
TEST(WindowsProgram, ASendFromCmdPrintsTheLink) {
  test::DevService service;
  test::TempDir tmp;
  const fs::path file = tmp.path() / path_of_utf8("rapor şubat.bin");
  std::string bytes(2 * 64 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + i / 5) & 0xff);
  std::ofstream(file, std::ios::binary) << bytes;

  const std::vector<std::pair<const wchar_t*, std::string>> variables = {
      {L"APPDATA", utf8_of(tmp.path() / "AppData")},
      {L"NORV_SERVER_URL", service.url()},
      {L"NORV_TOKEN", service.issue_token(nlohmann::json{{"workspaces", {"ws-main"}}})},
  };
  std::vector<std::optional<std::string>> before;
  for (const auto& [name, value] : variables) {
    before.push_back(environment(name));
    ASSERT_TRUE(SetEnvironmentVariableW(name, win::to_wide(value).c_str()));
  }
  const std::string system_folder = environment(L"SystemRoot").value_or("C:\\windows") + "\\system32";
  auto result = platform::system_process_runner()->run(
      {system_folder + "\\cmd.exe", "/c", utf8_of(PROGRAM), "send", utf8_of(file), "--days", "7"});
  for (std::size_t i = 0; i < variables.size(); ++i) {
    SetEnvironmentVariableW(variables[i].first, before[i] ? win::to_wide(*before[i]).c_str() : nullptr);
  }
  EXPECT_EQ(result.status, 0) << result.output;
  const std::string link = service.url() + "/s/";
  ASSERT_NE(result.output.find(link), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find('%'), std::string::npos) << "a progress line in a pipe: " << result.output;

  // The link leads to the file, whole.
  const std::string shown = result.output.substr(result.output.find(link));
  const std::string share = shown.substr(0, shown.find_first_of("\r\n"));
  auto client = std::make_shared<ApiClient>(service.url(), std::nullopt, [] {});
  net::Request request;
  request.method = "GET";
  request.url = share;
  net::Response reply = client->http().perform(request);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(crypto::sha256_hex(reply.body), crypto::sha256_hex(bytes));
}

// A data folder below an account named with Turkish letters, some outside
// every ANSI code page of Western Europe: the log still rotates there.
TEST(WindowsLog, RotatesInAFolderWithTurkishLetters) {
  test::TempDir tmp;
  const fs::path folder = tmp.path() / path_of_utf8("Kullanıcılar") / path_of_utf8("Gökçe") / "AppData" / "Norvane";
  fs::create_directories(folder);
  const std::string old(log::MAX_BYTES - 1, 'c');
  std::ofstream(folder / "desktop.log", std::ios::binary) << old;
  std::ofstream(folder / "desktop.log.1", std::ios::binary) << "one";
  ASSERT_TRUE(log::setup(folder));
  log::get("app")->info("Gökçe'nin kaydı");
  log::flush();
  EXPECT_EQ(read_bytes(folder / "desktop.log.1"), old);
  EXPECT_EQ(read_bytes(folder / "desktop.log.2"), "one");
  const std::string now = read_bytes(folder / "desktop.log");
  EXPECT_LT(now.size(), 200u);
  EXPECT_NE(now.find("INFO norv_desktop.app: Gökçe'nin kaydı"), std::string::npos) << now;
}

// A file whose path is longer than 300 characters is listed, fingerprinted
// and sent whole, as the service assembles it byte for byte.
TEST(WindowsLongPath, AFileDeeperThan300CharactersIsListedFingerprintedAndSent) {
  test::TempDir tmp;
  fs::path folder = tmp.path();
  for (int i = 0; utf8_of(folder).size() < 300; ++i) {
    folder /= path_of_utf8("klasör-" + std::to_string(i) + "-" + std::string(40, 'd'));
  }
  // Each level made through the long form: the plain path stops at 260.
  fs::path made = tmp.path();
  for (auto it = std::next(folder.begin(), std::distance(tmp.path().begin(), tmp.path().end())); it != folder.end(); ++it) {
    made /= *it;
    ASSERT_TRUE(CreateDirectoryW(long_form(made).c_str(), nullptr)) << win::error_text(GetLastError());
  }
  const fs::path file = folder / path_of_utf8("Çok derin rapor.bin");
  ASSERT_GT(utf8_of(file).size(), 300u);
  std::string bytes(3 * 64 * 1024 + 777, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  std::ofstream(long_form(file), std::ios::binary) << bytes;

  // Listed from the top of the sandbox, as a dropped folder is.
  Collected listed = collect({utf8_of(tmp.path())});
  EXPECT_TRUE(listed.skipped.empty());
  ASSERT_EQ(listed.files.size(), 1u);
  const LocalFile& found = listed.files[0];
  EXPECT_EQ(found.name, "Çok derin rapor.bin");
  EXPECT_EQ(found.path, utf8_of(file));
  EXPECT_EQ(found.size, static_cast<std::int64_t>(bytes.size()));

  std::string sampled(8, '\0');
  for (int i = 0; i < 8; ++i) sampled[7 - i] = static_cast<char>((bytes.size() >> (8 * i)) & 0xff);
  EXPECT_EQ(fingerprint(found.path, found.size), crypto::sha256_hex(sampled + bytes + bytes));

  test::DevService service;
  auto client = std::make_shared<ApiClient>(service.url(), service.issue_token(), [] {});
  Delivery delivery;
  delivery.workspace_id = "ws-main";
  delivery.days = 7;
  delivery.files = {std::make_shared<const LocalFile>(found)};
  auto link = Uploader(client, std::make_shared<Event>()).run(delivery, [](std::int64_t, std::int64_t, const std::string&) {});
  ASSERT_TRUE(link.has_value());
  auto transfer = service.transfer(*delivery.transfer_id);
  ASSERT_EQ(transfer["sessions"].size(), 1u);
  auto session = service.session(transfer["sessions"][0].get<std::string>());
  EXPECT_EQ(session["state"], "COMPLETED");
  EXPECT_EQ(session["name"], "Çok derin rapor.bin");
  EXPECT_EQ(session["sha256"], crypto::sha256_hex(bytes));
}

}  // namespace
}  // namespace norv
