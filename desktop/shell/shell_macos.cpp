/*
 * Builds an Automator Quick Action bundle that passes Finder's selection to the program, and keeps
 * it installed under the user's Services folder. register_menu writes Info.plist and
 * document.wflow into a temporary bundle, swaps it in and then refreshes the services list.
 * ensure_registered compares the script stored in the installed bundle with the one that
 * shell_script gives now, and registers only on a difference. The script text is thus both the
 * payload and the sign of an up-to-date bundle.
 */
#include "shell/shell_macos.hpp"

#include <fstream>
#include <system_error>

#include "base/files.hpp"
#include "platform/digest.hpp"
#include "base/shell_quote.hpp"
#include "base/version.hpp"

namespace norv::shell_macos {

namespace {

namespace fs = std::filesystem;

constexpr const char* ACTION_BUNDLE = "/System/Library/Automator/Run Shell Script.action";
constexpr const char* STRING_TYPE = "com.apple.cocoa.string";
constexpr const char* FILE_SYSTEM_OBJECT = "com.apple.Automator.fileSystemObject";
constexpr const char* NOTHING = "com.apple.Automator.nothing";
constexpr const char* FINDER = "com.apple.finder";

// Writes in place, without a rename of its own, because register_menu moves the finished bundle as
// a whole.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the check after it also sees late write errors.
  out.close();
  if (!out) throw fs::filesystem_error("cannot write", path, std::make_error_code(std::errc::io_error));
}

// Accepts null and values that are not dictionaries, so lookups can be nested and a gap at any
// level ends as null. The result points into the given tree and lives only as long as it.
const plist::Value* member(const plist::Value* value, const std::string& key) {
  const plist::Dict* dict = value ? value->dict() : nullptr;
  if (!dict) return nullptr;
  auto it = dict->find(key);
  return it == dict->end() ? nullptr : &it->second;
}

}  // namespace

fs::path workflow_path(const fs::path& home) {
  return home / "Library" / "Services" / (std::string(LABEL) + ".workflow");
}

std::vector<std::string> launch_command(const std::string& executable) { return {executable}; }

// Quotes each launch word by itself and joins them with blanks. nohup, the redirected output and
// the final ampersand let the action finish at once while the program runs on. The text must stay
// the same for the same launch words, since ensure_registered compares it.
std::string shell_script(const std::vector<std::string>& launch) {
  std::string command;
  for (const auto& word : launch) {
    if (!command.empty()) command += ' ';
    command += shell_quote(word);
  }
  return std::string(SCRIPT_COMMENT) + "\n" + "nohup " + command + " --send \"$@\" >/dev/null 2>&1 &\n";
}

// Makes a random version 4 UUID in capital letters.
std::string new_uuid() {
  std::array<unsigned char, 16> b{};
  crypto::random_bytes(b.data(), b.size());
  // The high four bits hold the version: 0xAB becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits hold the variant: 0xFF becomes 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // A dash goes before these bytes, which gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += DIGITS[b[i] >> 4];
    out += DIGITS[b[i] & 0x0f];
  }
  return out;
}

// Declares the service to macOS. The file type public.item covers files and folders alike, and the
// required context limits the entry to Finder.
plist::Value info_plist() {
  plist::Dict service = {
      {"NSMenuItem", plist::Dict{{"default", LABEL}}},
      {"NSMessage", "runWorkflowAsService"},
      {"NSSendFileTypes", plist::Array{"public.item"}},
      {"NSRequiredContext", plist::Dict{{"NSApplicationIdentifier", FINDER}}},
      {"NSIconName", "NSActionTemplate"},
  };
  return plist::Dict{
      {"CFBundleDevelopmentRegion", "tr"},
      {"CFBundleIdentifier", BUNDLE_IDENTIFIER},
      {"CFBundleName", LABEL},
      {"CFBundleShortVersionString", VERSION},
      {"NSServices", plist::Array{service}},
  };
}

// Builds the workflow with a single Run Shell Script action. installed_script finds the script
// again under actions, first item, action, ActionParameters, COMMAND_STRING, so a change to that
// nesting must be made in both places. The three ids serve as InputUUID, OutputUUID and UUID, in
// that order.
plist::Value document(const std::string& script, const std::array<std::string, 3>& uuids) {
  plist::Dict action = {
      {"AMAccepts", plist::Dict{{"Container", "List"}, {"Optional", true}, {"Types", plist::Array{STRING_TYPE}}}},
      {"AMActionVersion", "2.0.3"},
      {"AMApplication", plist::Array{"Automator"}},
      {"AMParameterProperties", plist::Dict{{"COMMAND_STRING", plist::Dict{}},
                                            {"CheckedForUserDefaultShell", plist::Dict{}},
                                            {"inputMethod", plist::Dict{}},
                                            {"shell", plist::Dict{}},
                                            {"source", plist::Dict{}}}},
      {"AMProvides", plist::Dict{{"Container", "List"}, {"Types", plist::Array{STRING_TYPE}}}},
      {"ActionBundlePath", ACTION_BUNDLE},
      {"ActionName", "Run Shell Script"},
      {"ActionParameters", plist::Dict{{"COMMAND_STRING", script},
                                       {"CheckedForUserDefaultShell", true},
                                       {"inputMethod", 1},  // the input as arguments
                                       {"shell", "/bin/zsh"},
                                       {"source", ""}}},
      {"BundleIdentifier", "com.apple.RunShellScript"},
      {"CFBundleVersion", "2.0.3"},
      {"CanShowSelectedItemsWhenRun", false},
      {"CanShowWhenRun", true},
      {"Category", plist::Array{"AMCategoryUtilities"}},
      {"Class Name", "RunShellScriptAction"},
      {"InputUUID", uuids[0]},
      {"Keywords", plist::Array{"Shell", "Script", "Command", "Run", "Unix"}},
      {"OutputUUID", uuids[1]},
      {"UUID", uuids[2]},
      {"UnlocalizedApplications", plist::Array{"Automator"}},
      {"arguments", plist::Dict{}},
      {"isViewVisible", 1},
      {"location", "309.000000:253.000000"},
      {"nibPath", std::string(ACTION_BUNDLE) + "/Contents/Resources/Base.lproj/main.nib"},
  };
  // Marks the workflow as a Services menu item that takes file system objects from Finder and
  // returns nothing.
  plist::Dict metadata = {
      {"applicationBundleIDsByPath", plist::Dict{}},
      {"applicationPaths", plist::Array{}},
      {"inputTypeIdentifier", FILE_SYSTEM_OBJECT},
      {"outputTypeIdentifier", NOTHING},
      {"presentationMode", 15},
      {"processesInput", 0},
      {"serviceApplicationBundleID", FINDER},
      {"serviceApplicationPath", "/System/Library/CoreServices/Finder.app"},
      {"serviceInputTypeIdentifier", FILE_SYSTEM_OBJECT},
      {"serviceOutputTypeIdentifier", NOTHING},
      {"serviceProcessesInput", 0},
      {"systemImageName", "NSActionTemplate"},
      {"useAutomaticInputType", 0},
      {"workflowTypeIdentifier", "com.apple.Automator.servicesMenu"},
  };
  return plist::Dict{
      {"AMApplicationBuild", "521"},
      {"AMApplicationVersion", "2.10"},
      {"AMDocumentVersion", "2"},
      {"actions", plist::Array{plist::Dict{{"action", action}, {"isViewVisible", 1}}}},
      {"connectors", plist::Dict{}},
      {"workflowMetaData", metadata},
  };
}

// Absent when the file is missing, is not a readable property list or lacks the expected nesting;
// ensure_registered treats all of these as a reason to register.
std::optional<std::string> installed_script(const fs::path& workflow) {
  auto text = read_whole_file(workflow / "Contents" / "document.wflow");
  if (!text) return std::nullopt;
  auto root = plist::read(*text);
  if (!root) return std::nullopt;
  const plist::Value* actions = member(&*root, "actions");
  const plist::Array* list = actions ? actions->array() : nullptr;
  // Checked before front(), which an empty array does not allow.
  if (!list || list->empty()) return std::nullopt;
  const plist::Value* script =
      member(member(member(&list->front(), "action"), "ActionParameters"), "COMMAND_STRING");
  if (!script || !script->text()) return std::nullopt;
  // Returned as a copy, because the pointers lead into root, which ends with this call.
  return *script->text();
}

// Builds the new bundle completely before touching the old one, so a failed write leaves the
// installed Quick Action as it was.
void register_menu(const Services& s) {
  const fs::path bundle = workflow_path(s.home);
  // In the same folder as the bundle, so the later rename stays within one file system.
  const fs::path temp = bundle.parent_path() / (bundle.filename().string() + ".tmp");
  std::error_code ignored;
  fs::remove_all(temp, ignored);
  const fs::path contents = temp / "Contents";
  // The removal above ignores its errors, so leftovers are caught here instead of being mixed into
  // the new bundle.
  if (fs::exists(contents, ignored)) {
    throw fs::filesystem_error("cannot create", contents, std::make_error_code(std::errc::file_exists));
  }
  fs::create_directories(contents);
  write_file(contents / "Info.plist", plist::write(info_plist()));
  // A generator supplied in Services takes precedence over the random one.
  auto uuid = s.new_uuid ? s.new_uuid : [] { return new_uuid(); };
  std::array<std::string, 3> uuids{uuid(), uuid(), uuid()};
  write_file(contents / "document.wflow", plist::write(document(shell_script(s.launch), uuids)));
  // A directory cannot be renamed over one that has content, so the old bundle goes first. If it
  // could not be removed, the rename throws.
  fs::remove_all(bundle, ignored);
  fs::rename(temp, bundle);
  // Comes last, so the refresh finds the new bundle in place.
  refresh_services(s);
}

void unregister_menu(const Services& s) {
  std::error_code ignored;
  // A missing bundle is no error, and the services list is refreshed in either case.
  fs::remove_all(workflow_path(s.home), ignored);
  refresh_services(s);
}

void ensure_registered(const Services& s) {
  try {
    // An absent script differs from any text, so a first start registers too. The ids are not
    // compared; they are new each time and would otherwise force a rewrite at every start.
    if (installed_script(workflow_path(s.home)) != shell_script(s.launch)) register_menu(s);
  } catch (const std::exception&) {
    // The Quick Action stays as it is until the next start; the start goes on.
  }
}

void refresh_services(const Services& s) {
  std::error_code ec;
  // Without the tool or a process runner the bundle stays installed and only the refresh is left
  // out.
  if (!fs::exists(s.pbs, ec) || !s.processes) return;
  try {
    (void)s.processes->run({s.pbs.string(), "-update"});  // output and status are of no interest
  } catch (const std::exception&) {
    // A refresher that cannot be started changes nothing.
  }
}

}  // namespace norv::shell_macos
