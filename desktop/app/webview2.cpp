/*
 * Decides whether the Windows web view runtime is present, and holds small helpers for the window:
 * failure texts, key filtering and colour parsing. The check goes from the registry to the
 * optional loader and last to the user, and stops at the first source that knows a runtime.
 * Registry, loader, message box and browser come in as callables; the overload without parameters
 * is the one that supplies the real ones.
 */
#include "app/webview2.hpp"

#include <cstdio>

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
    // A reader that throws counts as finding nothing, so the remaining places are still tried.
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
  // An empty LoaderVersion tests as false, so the loader step is skipped and the registry alone
  // decides.
  return ensure_webview2(system, read_value, LoaderVersion(), message_box, open_url);
}

bool ensure_webview2(System system, const RegistryReader& read_value, const LoaderVersion& loader,
                     const ShowMessage& message_box, const UrlOpener& open_url) {
  // On other systems the registry is not read at all.
  if (system != System::windows || has_webview2(read_value)) return true;
  if (loader) {
    std::optional<std::string> version;
    try {
      version = loader();
    } catch (const std::exception&) {
      version.reset();
    }
    if (version && !version->empty()) return true;
  }
  const std::string text =
      "Norvane penceresi için Microsoft Edge WebView2 gerekiyor ve bu bilgisayarda bulunamadı.\n\n"
      "İndirme sayfası açılsın mı? Kurduktan sonra Norvane'yu yeniden açın.";
  // The answer is false even after Yes: the runtime still has to be installed and the program
  // opened again.
  if (message_box("Norvane", text, MB_YES_NO_WARNING) == MB_ANSWER_YES) open_url(WEBVIEW2_DOWNLOAD);
  return false;
}

std::string hresult_text(long hresult) {
  char text[16];
  // The mask keeps 32 bits where long has 64: -2147024894 gives 0x80070002, not sixteen digits.
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hresult) & 0xFFFFFFFFUL);
  return text;
}

std::string webview2_failure_text(WebView2Stage stage, long hresult) {
  const char* what = "";
  switch (stage) {
    case WebView2Stage::loader: what = "WebView2 yükleyicisi (WebView2Loader.dll) yüklenemedi"; break;
    case WebView2Stage::environment: what = "WebView2 ortamı oluşturulamadı"; break;
    case WebView2Stage::controller: what = "WebView2 görünümü oluşturulamadı"; break;
    case WebView2Stage::browser_process: what = "WebView2 tarayıcı işlemi beklenmedik biçimde kapandı"; break;
  }
  return std::string("Norvane penceresi açılamadı: ") + what + " (hata " + hresult_text(hresult) + ").";
}

bool browser_key(unsigned key, bool ctrl, bool shift, bool alt) {
  constexpr unsigned F3 = 0x72, F5 = 0x74, F7 = 0x76, F12 = 0x7B, LEFT = 0x25, RIGHT = 0x27, HOME = 0x24;
  constexpr unsigned NUMPAD0 = 0x60, ADD = 0x6B, SUBTRACT = 0x6D, OEM_PLUS = 0xBB, OEM_MINUS = 0xBD;
  // The keyboard's own browser keys: back, forward, refresh, stop, search, favorites, home.
  if (key >= 0xA6 && key <= 0xAC) return true;
  if (key == F5 || key == F12 || key == F3 || key == F7) return true;
  if (alt && !ctrl && (key == LEFT || key == RIGHT || key == HOME)) return true;
  // AltGr arrives as Ctrl+Alt on Windows, so combinations with Alt are left alone and characters
  // typed that way still reach the page.
  if (!ctrl || alt) return false;
  switch (key) {
    case 'R': case 'F': case 'G': case 'P': case 'S': case 'U': case 'J':
    case '0': case NUMPAD0: case ADD: case SUBTRACT: case OEM_PLUS: case OEM_MINUS:
      return true;
    case 'I': case 'C': return shift;  // developer tools; Ctrl+C alone copies
    default: return false;
  }
}

std::optional<Rgb> parse_rgb(const std::string& text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  unsigned char out[3];
  for (int i = 0; i < 3; ++i) {
    // Pair i sits at positions 1 + 2i and 2 + 2i: in "#1a2B3c" the pair 2B gives 2 * 16 + 11 = 43.
    const int high = digit(text[1 + 2 * i]), low = digit(text[2 + 2 * i]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return Rgb{out[0], out[1], out[2]};
}

bool ensure_webview2() {
  if (running_system() != System::windows) return true;
  return ensure_webview2(System::windows, platform_registry_reader(), platform_message_box(), system_url_opener());
}

}  // namespace norv
