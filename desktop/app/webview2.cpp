#include "app/webview2.hpp"

#include "app/webview2_platform.hpp"

namespace norv {

bool has_webview2(const RegistryReader& read_value) {
  const std::string client = WEBVIEW2_CLIENT;
  const std::pair<const char*, std::string> places[] = {
      {"HKEY_LOCAL_MACHINE", "SOFTWARE\\WOW6432Node\\" + client},
      {"HKEY_LOCAL_MACHINE", "SOFTWARE\\" + client},
      {"HKEY_CURRENT_USER", "SOFTWARE\\" + client},
  };
  for (const auto& [root, key] : places) {
    std::optional<std::string> version;
    try {
      version = read_value(root, key);
    } catch (const std::exception&) {
      version.reset();
    }
    if (version && !version->empty() && *version != "0.0.0.0") return true;
  }
  return false;
}

bool ensure_webview2(System system, const RegistryReader& read_value, const ShowMessage& message_box,
                     const UrlOpener& open_url) {
  if (system != System::windows || has_webview2(read_value)) return true;
  const std::string text =
      "Norvane penceresi için Microsoft Edge WebView2 gerekiyor ve bu bilgisayarda bulunamadı.\n\n"
      "İndirme sayfası açılsın mı? Kurduktan sonra Norvane'yu yeniden açın.";
  if (message_box("Norvane", text, MB_YES_NO_WARNING) == MB_ANSWER_YES) open_url(WEBVIEW2_DOWNLOAD);
  return false;
}

bool ensure_webview2() {
  if (running_system() != System::windows) return true;
  return ensure_webview2(System::windows, platform_registry_reader(), platform_message_box(), system_url_opener());
}

}  // namespace norv
