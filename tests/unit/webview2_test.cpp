#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/webview2.hpp"

namespace norv {
namespace {

const std::string WOW = "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
const std::string SW = "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
const std::string HKLM = "HKEY_LOCAL_MACHINE";
const std::string HKCU = "HKEY_CURRENT_USER";

// A registry of "root|key" → value "pv", recording the places read.
struct FakeRegistry {
  std::map<std::string, std::string> values;
  std::vector<std::string> reads;
  bool fail = false;
  RegistryReader reader() {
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
  EXPECT_EQ(empty.reads, (std::vector<std::string>{HKLM + "|" + WOW, HKLM + "|" + SW, HKCU + "|" + SW}));

  FakeRegistry failing;
  failing.fail = true;
  EXPECT_FALSE(has_webview2(failing.reader())) << "an unreadable key counts as absent";
}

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
      EXPECT_EQ(boxes, std::vector<std::string>{
                           "Norvane|Norvane penceresi için Microsoft Edge WebView2 gerekiyor ve bu bilgisayarda "
                           "bulunamadı.\n\nİndirme sayfası açılsın mı? Kurduktan sonra Norvane'yu yeniden açın.|52"});
    } else {
      EXPECT_TRUE(boxes.empty());
    }
    EXPECT_EQ(opened, c.opened ? std::vector<std::string>{WEBVIEW2_DOWNLOAD} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace norv
