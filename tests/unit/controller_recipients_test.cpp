// The Controller's recipient list, offline: typed addresses with their
// messages and the limit, removal, and what goes into the state.

#include <mutex>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "fake_window.hpp"
#include "test_support.hpp"

namespace norv {
namespace {

const std::string INVALID = "Geçerli bir e-posta adresi girin veya listeden seçin.";
const std::string LIMIT = "Bir gönderide en çok 100 alıcı olabilir.";

// Keeps each pushed state, so a test can tell a call that changed and drew something from one that
// left the list alone.
class ControllerRecipients : public ::testing::Test {
 protected:
  void SetUp() override {
    controller = std::make_shared<Controller>(test::offline_controller_options(home.path()));
    controller->attach([this](const Json& s) {
      std::lock_guard lock(mutex);
      pushes.push_back(s);
    });
  }
  std::size_t push_count() {
    std::lock_guard lock(mutex);
    return pushes.size();
  }
  Json last_push() {
    std::lock_guard lock(mutex);
    return pushes.empty() ? Json() : pushes.back();
  }

  test::TempDir home;
  std::shared_ptr<Controller> controller;
  std::mutex mutex;
  std::vector<Json> pushes;
};

TEST_F(ControllerRecipients, TypedAddressesAreAddedOnceEachWithTheirMessages) {
  struct Case {
    Json typed;
    std::optional<std::string> answer;
    int weight_after;
    bool renders;
  };
  // The rows run in order on one Controller, so the weight adds up: the first address makes it 1,
  // refused and repeated ones leave it there, and ece makes it 2.
  const std::vector<Case> cases = {
      {"Deniz@Example.com ;", std::nullopt, 1, true},
      {"deniz@example.COM", std::nullopt, 1, false},  // the same address in other letters: no message, no change
      {"deniz", INVALID, 1, false},
      {"", INVALID, 1, false},
      {nullptr, INVALID, 1, false},
      {42, INVALID, 1, false},
      {"ece@example.com", std::nullopt, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed.dump());
    auto before = push_count();
    // No answer means the address is in the list, newly or already; a text is the message for a
    // refused one.
    EXPECT_EQ(controller->add_email(c.typed), c.answer);
    EXPECT_EQ(controller->snapshot()["recipientWeight"], c.weight_after);
    EXPECT_EQ(push_count(), before + (c.renders ? 1 : 0));
  }
  // The key is in lower case, which is how the second spelling was recognised, while the label
  // keeps the letters as first typed. The trailing " ;" is in neither.
  EXPECT_EQ(last_push()["recipients"], (Json{{{"key", "email:deniz@example.com"}, {"label", "Deniz@Example.com"}},
                                             {{"key", "email:ece@example.com"}, {"label", "ece@example.com"}}}));
}

TEST_F(ControllerRecipients, TheHundredthAddressIsTakenTheNextIsRefused) {
  for (int i = 1; i <= 99; ++i) ASSERT_EQ(controller->add_email("k" + std::to_string(i) + "@example.com"), std::nullopt);
  EXPECT_EQ(controller->add_email("yuzuncu@example.com"), std::nullopt);
  EXPECT_EQ(controller->snapshot()["recipientWeight"], 100);
  // Taken with the list full: neither the refused address nor the repeated one below may cause a
  // push.
  auto before = push_count();
  EXPECT_EQ(controller->add_email("fazla@example.com"), LIMIT);
  // Being listed already counts before the limit does, so even at 100 this gives no message.
  EXPECT_EQ(controller->add_email("k1@example.com"), std::nullopt) << "one already listed is no failure";
  EXPECT_EQ(controller->snapshot()["recipients"].size(), 100u);
  EXPECT_EQ(push_count(), before);

  // Removal goes by the key with its "email:" prefix, not by the bare address.
  controller->remove_recipient("email:k7@example.com");
  controller->remove_recipient("email:nobody@example.com");  // none: no failure
  EXPECT_EQ(controller->snapshot()["recipientWeight"], 99);
  // The address refused at 100 is taken now that the weight is 99, and it joins at the end, not in
  // the place k7 left.
  EXPECT_EQ(controller->add_email("fazla@example.com"), std::nullopt);
  EXPECT_EQ(controller->snapshot()["recipients"].back()["key"], "email:fazla@example.com");
}

}  // namespace
}  // namespace norv
