/*
 * Tests the check for the WebView2 runtime, the question put to the user when it is missing, and
 * helpers for error texts, key filtering and colours. The detection tests pass an in-memory
 * registry's reader function to has_webview2 or ensure_webview2, while lambdas take the place of
 * the message box and of opening the download page. The system is an argument as well, so the
 * Windows cases need no real registry or dialog. The helpers are plain functions checked against
 * inputs and expected results.
 */
#include <functional>
#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/webview2.hpp"

namespace norv {
namespace {

// WOW6432Node is where 64-bit Windows keeps the machine-wide software keys of 32-bit programs.
// Both paths end in the same client key.
const std::string WOW = "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
const std::string SW = "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
const std::string HKLM = "HKEY_LOCAL_MACHINE";
const std::string HKCU = "HKEY_CURRENT_USER";

// A registry of "root|key" → value "pv", recording the places read.
struct FakeRegistry {
  std::map<std::string, std::string> values;
  // Reads are kept in call order, and a failing read is recorded before it throws.
  std::vector<std::string> reads;
  bool fail = false;
  RegistryReader reader() {
    // The function captures this, so the FakeRegistry must outlive every reader taken from it. A
    // missing key gives nullopt, which is distinct from a key that is there with an empty value.
    return [this](const std::string& root, const std::string& key) -> std::optional<std::string> {
      reads.push_back(root + "|" + key);
      if (fail) throw std::runtime_error("access denied");
      auto it = values.find(root + "|" + key);
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(HasWebview2, FirstPlaceWithARealVersionDecides) {
  struct Case {
    std::map<std::string, std::string> values;
    bool present;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{{HKLM + "|" + WOW, "120.0.2210.91"}}, true},
      {{{HKLM + "|" + SW, "120.0.2210.91"}}, true},
      {{{HKCU + "|" + SW, "120.0.2210.91"}}, true},
      {{{HKLM + "|" + WOW, "0.0.0.0"}, {HKLM + "|" + SW, ""}}, false},
      {{{HKLM + "|" + WOW, "0.0.0.0"}, {HKCU + "|" + SW, "119.0"}}, true},
      {{{HKCU + "|" + WOW, "119.0"}}, false},  // not one of the three places
  };
  for (const auto& c : cases) {
    FakeRegistry registry;
    registry.values = c.values;
    EXPECT_EQ(has_webview2(registry.reader()), c.present);
  }

  FakeRegistry empty;
  EXPECT_FALSE(has_webview2(empty.reader()));
  // With nothing found, each of the three places is read exactly once and in this order, the
  // machine's keys before the user's.
  EXPECT_EQ(empty.reads, (std::vector<std::string>{HKLM + "|" + WOW, HKLM + "|" + SW, HKCU + "|" + SW}));

  FakeRegistry failing;
  // Every read now throws, and has_webview2 has to absorb that and return false rather than let
  // the exception reach its caller.
  failing.fail = true;
  EXPECT_FALSE(has_webview2(failing.reader())) << "an unreadable key counts as absent";
}

// Outside Windows the window may open without a question, even though the registry is empty. On
// Windows without the runtime, an answer of 6 opens the download page and 7 doesn't, but both
// return false because the runtime is still missing at that moment.
TEST(EnsureWebview2, AsksForTheDownloadOnlyOnWindowsWithoutTheRuntime) {
  struct Case {
    System system;
    bool runtime;
    int answer;
    bool may_open;
    bool asked;
    bool opened;
  };
  const std::vector<Case> cases = {
      {System::other, false, 6, true, false, false},
      {System::macos, false, 6, true, false, false},
      {System::windows, true, 6, true, false, false},
      {System::windows, false, 6, false, true, true},
      {System::windows, false, 7, false, true, false},
  };
  for (const auto& c : cases) {
    FakeRegistry registry;
    if (c.runtime) registry.values[HKCU + "|" + SW] = "120.0";
    std::vector<std::string> boxes;
    std::vector<std::string> opened;
    bool may_open = ensure_webview2(
        c.system, registry.reader(),
        [&](const std::string& caption, const std::string& text, unsigned flags) {
          boxes.push_back(caption + "|" + text + "|" + std::to_string(flags));
          return c.answer;
        },
        [&](const std::string& url) { opened.push_back(url); });
    EXPECT_EQ(may_open, c.may_open);
    if (c.asked) {
      // Caption, text and flags are joined into one string, so this comparison also proves that
      // exactly one box was shown.
      EXPECT_EQ(boxes, std::vector<std::string>{
                           "Norvane|Norvane penceresi için Microsoft Edge WebView2 gerekiyor ve bu bilgisayarda "
                           "bulunamadı.\n\nİndirme sayfası açılsın mı? Kurduktan sonra Norvane'yu yeniden açın.|52"});
    } else {
      EXPECT_TRUE(boxes.empty());
    }
    EXPECT_EQ(opened, c.opened ? std::vector<std::string>{WEBVIEW2_DOWNLOAD} : std::vector<std::string>{});
  }
}

// Either source is enough: a non-empty version from the loader or a version in the registry. An
// empty std::function, an exception and an empty version all count as no answer from the loader,
// which leaves the decision to the registry.
TEST(EnsureWebview2, TheLoaderFindsARuntimeTheRegistryDoesNotList) {
  // The loader's answer: a version, no runtime (absent, as for 0x80070002),
  // no loader at all (absent too), or a loader that fails.
  struct Case {
    const char* name;
    bool registry;
    std::function<std::optional<std::string>()> loader;
    bool may_open;
  };
  const std::vector<Case> cases = {
      {"a runtime for this user alone", false, [] { return std::optional<std::string>("131.0.2903.40"); }, true},
      {"no runtime, no key", false, [] { return std::optional<std::string>(); }, false},
      {"an empty version", false, [] { return std::optional<std::string>(""); }, false},
      {"a loader that throws", false, []() -> std::optional<std::string> { throw std::runtime_error("x"); }, false},
      {"no loader given", false, nullptr, false},
      {"the key alone", true, [] { return std::optional<std::string>(); }, true},
  };
  for (const auto& c : cases) {
    FakeRegistry registry;
    if (c.registry) registry.values[HKLM + "|" + SW] = "120.0";
    int boxes = 0;
    bool may_open = ensure_webview2(
        System::windows, registry.reader(), c.loader,
        [&](const std::string&, const std::string&, unsigned flags) {
          ++boxes;
          // This is the same value as the 52 at the end of the expected text in the test above.
          EXPECT_EQ(flags, 0x34u);
          // The answer 7 declines the download, so the function that would open the page has
          // nothing to record.
          return 7;
        },
        [](const std::string&) {});
    EXPECT_EQ(may_open, c.may_open) << c.name;
    // The box appears exactly when the window may not open, so a runtime found by either source
    // must not raise a question.
    EXPECT_EQ(boxes, c.may_open ? 0 : 1) << c.name;
  }
}

// The cast gives a negative number where long has 32 bits, as on Windows, and a positive one where
// it has 64. The text must be the same in both cases. For the loader step only the mention of the
// DLL is checked, not the whole sentence.
TEST(Webview2Failure, NamesTheStepAndTheCode) {
  EXPECT_EQ(webview2_failure_text(WebView2Stage::environment, static_cast<long>(0x80070002UL)),
            "Norvane penceresi açılamadı: WebView2 ortamı oluşturulamadı (hata 0x80070002).");
  EXPECT_EQ(webview2_failure_text(WebView2Stage::controller, static_cast<long>(0x8007139FUL)),
            "Norvane penceresi açılamadı: WebView2 görünümü oluşturulamadı (hata 0x8007139F).");
  EXPECT_NE(webview2_failure_text(WebView2Stage::loader, 0x7E).find("WebView2Loader.dll"), std::string::npos);
  // 0x80070002 is 2147942402, and taking away 2^32 gives -2147024894. A 64-bit long extends the
  // sign, so only the low 32 bits may be printed, padded to eight digits.
  EXPECT_EQ(hresult_text(-2147024894L), "0x80070002") << "a negative HRESULT as its 32 bits";
  EXPECT_EQ(hresult_text(0), "0x00000000");
}

// A key alone doesn't decide; the modifiers count too. R is swallowed with Ctrl but not when
// typed, and the left arrow is swallowed only with Alt. Ctrl+F is taken, yet adding Alt releases
// it, since otherwise AltGr characters could not be entered.
TEST(BrowserKey, SwallowsTheBrowsersKeysAndLeavesEditingAlone) {
  // These are Windows virtual-key codes. For letters and digits the code equals the upper-case
  // ASCII character, so the table can write 'R' or '0' directly.
  constexpr unsigned F5 = 0x74, F12 = 0x7B, LEFT = 0x25, OEM_PLUS = 0xBB, BROWSER_BACK = 0xA6, ENTER = 0x0D;
  struct Case {
    unsigned key;
    bool ctrl, shift, alt;
    bool browser;
  };
  const std::vector<Case> cases = {
      {F5, false, false, false, true},         {'R', true, false, false, true},  // reload
      {'R', true, true, false, true},          {F12, false, false, false, true},
      {'I', true, true, false, true},          {'J', true, true, false, true},   // developer tools
      {'F', true, false, false, true},         {'P', true, false, false, true},  // find, print
      {OEM_PLUS, true, false, false, true},    {'0', true, false, false, true},  // zoom
      {LEFT, false, false, true, true},        {BROWSER_BACK, false, false, false, true},
      {'C', true, false, false, false},        {'V', true, false, false, false},  // copy, paste
      {'A', true, false, false, false},        {'X', true, false, false, false},
      {'Z', true, false, false, false},        {'R', false, false, false, false},  // typing
      {LEFT, false, false, false, false},      {ENTER, false, false, false, false},
      {'F', true, false, true, false},  // AltGr (Ctrl+Alt) types characters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browser_key(c.key, c.ctrl, c.shift, c.alt), c.browser)
        << "key " << c.key << " ctrl " << c.ctrl << " shift " << c.shift << " alt " << c.alt;
  }
}

// The form is strict: a hash sign and exactly six hex digits in either case, so #16181d gives 22,
// 24 and 29. The three-digit short form and colour names are refused with an empty optional, not
// an exception.
TEST(ParseRgb, ReadsSixHexDigits) {
  EXPECT_EQ(parse_rgb("#16181d"), (Rgb{0x16, 0x18, 0x1d}));
  EXPECT_EQ(parse_rgb("#FFFFFF"), (Rgb{255, 255, 255}));
  for (const char* bad : {"", "#fff", "16181d", "#16181g", "#16181d0", "red"}) {
    EXPECT_FALSE(parse_rgb(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace norv
