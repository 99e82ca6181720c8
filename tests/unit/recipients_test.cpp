// The recipient model: typed addresses, list requests, the mapping of the
// service's list rows to picker rows, and the weight of a list.

#include <regex>

#include <gtest/gtest.h>

#include "recipients/recipients.hpp"

namespace norv {
namespace {

using Json = nlohmann::json;

// Builds addresses of an exact length for the limit tests; n of 0 gives an empty string.
std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(EmailRecipient, AcceptedTextsGiveTheAddressKeyedInLowerCase) {
  struct Case {
    std::string typed;
    std::string address;  // label and input email: trimmed, case kept
    std::string key;
  };
  // "@example.com" is 12 characters, so 242 + 12 = 254, the longest address accepted. The refusal
  // test uses 243 for 255.
  const std::string at254 = repeat("a", 242) + "@example.com";
  // Accepting this one shows that the limit counts characters: a count of bytes, 2 × 242 + 12 =
  // 496, would refuse it.
  const std::string turkish254 = repeat("ş", 242) + "@example.com";  // 254 characters, 496 bytes
  // Blanks and the separators "," and ";" may be mixed at the end and are all stripped. The key is
  // lower-cased without the Turkish rule, so İ turns into i followed by U+0307, while the label
  // and the email keep İ as typed.
  const std::vector<Case> cases = {
      {"deniz@example.com", "deniz@example.com", "email:deniz@example.com"},
      {"  Deniz.Kaya@Example.COM ;,; ", "Deniz.Kaya@Example.COM", "email:deniz.kaya@example.com"},
      {"a@b.co ,", "a@b.co", "email:a@b.co"},           // a blank before the trailing ","
      {"\ta@b.co;\n", "a@b.co", "email:a@b.co"},
      {"\u00A0a@b.co\u3000", "a@b.co", "email:a@b.co"},  // no-break and ideographic spaces
      {"Ömer.İnce@ÖRNEK.com.tr", "Ömer.İnce@ÖRNEK.com.tr", "email:ömer.i\u0307nce@örnek.com.tr"},
      {"x@y.z", "x@y.z", "email:x@y.z"},
      {at254, at254, "email:" + at254},
      {turkish254, turkish254, "email:" + turkish254},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto r = email_recipient(c.typed);
    // Stops the test here on a refused address, since the checks below dereference r.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->key, c.key);
    EXPECT_EQ(r->label, c.address);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(r->input, (Json{{"type", "EMAIL"}, {"email", c.address}}));
    EXPECT_EQ(r->weight, 1);
  }
}

TEST(EmailRecipient, TextsThatAreNoAddressGiveNothing) {
  // Text made up of blanks or separators strips down to nothing and is refused like the empty
  // string.
  const std::vector<std::string> cases = {
      "",
      "   ",
      ",;",
      "deniz",
      "deniz@",
      "@example.com",
      "deniz@example",
      "deniz@example.",      // nothing after the last "."
      "deniz@.com",          // nothing before the "."
      "de niz@example.com",  // a blank inside
      "deniz@exa\u00A0mple.com",
      "deniz@@example.com",
      "deniz@mail@example.com",
      repeat("a", 243) + "@example.com",  // 255 characters
  };
  for (const auto& typed : cases) EXPECT_FALSE(email_recipient(typed).has_value()) << typed;
}

TEST(EmailRecipient, AgreesWithTheExpressionOnPlainTexts) {
  // The check is written out by hand (it also knows Unicode white space);
  // on ASCII texts it must say what EMAIL says.
  const std::regex form(EMAIL);
  // No text here has blanks at its ends or a trailing "," or ";". email_recipient strips those
  // first, while the expression sees the text as it stands, so the two would differ for a reason
  // that has nothing to do with the check.
  const std::vector<std::string> texts = {
      "a@b.c",  "a@b.c.",  "a@.b.c", "a@b..c", ".a@b.c", ";a@b.c", "a@b.co,x", "a@b",    "a@.c",
      "a@b.",   "@b.c",    "a@@b.c", "a@b@c.d", "a b@c.d", "a@b c.d", "a\t@b.c", "ab.c@d",
  };
  for (const auto& t : texts) {
    // Compares the two verdicts, so a text that both refuse passes as well as one that both
    // accept.
    EXPECT_EQ(email_recipient(t).has_value(), std::regex_match(t, form)) << t;
  }
}

TEST(ListRequest, PathAndParametersInTheirOrder) {
  using Params = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string kind, search;
    long long page;
    std::string path;
    Params params;
  };
  // An empty search leaves out q altogether instead of sending it empty. Teams and members are
  // filtered by status, recent contacts by registered, and the kind "OTHER" gets the same request
  // as "RECENT".
  const std::vector<Case> cases = {
      {"TEAM", "", 1, "/api/v1/workspaces/ws-1/teams", {{"page", "1"}, {"limit", "20"}, {"status", "ACTIVE"}}},
      {"USER", "ayşe", 3, "/api/v1/workspaces/ws-1/members",
       {{"page", "3"}, {"limit", "20"}, {"q", "ayşe"}, {"status", "ACTIVE"}}},
      {"RECENT", "a b", 2, "/api/v1/workspaces/ws-1/contacts/recent",
       {{"page", "2"}, {"limit", "20"}, {"q", "a b"}, {"registered", "ALL"}}},
      {"OTHER", "", 1, "/api/v1/workspaces/ws-1/contacts/recent",
       {{"page", "1"}, {"limit", "20"}, {"registered", "ALL"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto r = list_request(c.kind, "ws-1", c.search, c.page);
    EXPECT_EQ(r.path, c.path);
    // Params is a vector of pairs, so the order counts as well as the content. The values are
    // expected unescaped: "a b" keeps its blank, unlike the workspace id in the path, which is
    // percent-encoded.
    EXPECT_EQ(r.params, c.params);
  }
  // A workspace id stays one path segment.
  EXPECT_EQ(list_request("TEAM", "../x?y", "", 1).path, "/api/v1/workspaces/..%2Fx%3Fy/teams");
}

TEST(RowsFrom, EachKindMapsItsRows) {
  struct Case {
    const char* what;
    std::string kind;
    Json item;
    std::string key, label;
    Json input;
    int weight;
    std::string primary, secondary;
    // True for the teams without members, whose weight is 0.
    bool disabled;
  };
  // A numeric team id becomes text in the key ("team:7") but stays a number in teamId. A missing
  // or null memberCount counts as 0. A recent contact with a user id becomes USER input; with a
  // null or empty one it becomes EMAIL input, carrying a name when there is one. Without a name
  // the email moves up to the primary text, and the secondary text holds just the registration
  // state, where a missing registered reads as not registered.
  const std::vector<Case> cases = {
      {"team", "TEAM", {{"id", "t-1"}, {"name", "Tasarım"}, {"memberCount", 12}},
       "team:t-1", "Takım: Tasarım (12)", {{"type", "TEAM"}, {"teamId", "t-1"}}, 12, "Tasarım", "12 üye", false},
      {"team with a numeric id", "TEAM", {{"id", 7}, {"name", "Satış"}, {"memberCount", 3}},
       "team:7", "Takım: Satış (3)", {{"type", "TEAM"}, {"teamId", 7}}, 3, "Satış", "3 üye", false},
      {"team of 0", "TEAM", {{"id", "t-0"}, {"name", "Boş"}, {"memberCount", 0}},
       "team:t-0", "Takım: Boş (0)", {{"type", "TEAM"}, {"teamId", "t-0"}}, 0, "Boş", "0 üye", true},
      {"team without count", "TEAM", {{"id", "t-2"}, {"name", "Yeni"}},
       "team:t-2", "Takım: Yeni (0)", {{"type", "TEAM"}, {"teamId", "t-2"}}, 0, "Yeni", "0 üye", true},
      {"team with null count", "TEAM", {{"id", "t-3"}, {"name", "Eski"}, {"memberCount", nullptr}},
       "team:t-3", "Takım: Eski (0)", {{"type", "TEAM"}, {"teamId", "t-3"}}, 0, "Eski", "0 üye", true},
      {"member", "USER", {{"userId", "u-1"}, {"displayName", "Ayşe Yılmaz"}, {"email", "ayse@example.com"}},
       "user:u-1", "Ayşe Yılmaz <ayse@example.com>", {{"type", "USER"}, {"userId", "u-1"}}, 1, "Ayşe Yılmaz",
       "ayse@example.com", false},
      {"recent with name and user id", "RECENT",
       {{"key", "user:u-2"}, {"email", "can@example.com"}, {"name", "Can"}, {"userId", "u-2"}, {"registered", true}},
       "user:u-2", "Can <can@example.com>", {{"type", "USER"}, {"userId", "u-2"}}, 1, "Can",
       "can@example.com \u00B7 Kayıtlı", false},
      {"recent with name, no user id", "RECENT",
       {{"key", "email:ortak@firma.example"}, {"email", "Ortak@Firma.example"}, {"name", "Ortak"},
        {"userId", nullptr}, {"registered", false}},
       "email:ortak@firma.example", "Ortak <Ortak@Firma.example>",
       {{"type", "EMAIL"}, {"email", "Ortak@Firma.example"}, {"name", "Ortak"}}, 1, "Ortak",
       "Ortak@Firma.example \u00B7 Kayıtlı değil", false},
      {"recent without name or user id", "RECENT",
       {{"key", "email:adsiz@example.org"}, {"email", "adsiz@example.org"}, {"name", ""}, {"userId", ""}},
       "email:adsiz@example.org", "adsiz@example.org", {{"type", "EMAIL"}, {"email", "adsiz@example.org"}}, 1,
       "adsiz@example.org", "Kayıtlı değil", false},
      {"recent without name, with user id, registered", "RECENT",
       {{"key", "user:u-5"}, {"email", "uye5@example.com"}, {"userId", "u-5"}, {"registered", true}},
       "user:u-5", "uye5@example.com", {{"type", "USER"}, {"userId", "u-5"}}, 1, "uye5@example.com", "Kayıtlı",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rows = rows_from(c.kind, Json::array({c.item}));
    // Must hold before rows[0] is read below.
    ASSERT_EQ(rows.size(), 1u);
    const Row& r = rows[0];
    EXPECT_EQ(r.recipient.key, c.key);
    EXPECT_EQ(r.recipient.label, c.label);
    EXPECT_EQ(r.recipient.input, c.input);
    EXPECT_EQ(r.recipient.weight, c.weight);
    EXPECT_EQ(r.primary, c.primary);
    EXPECT_EQ(r.secondary, c.secondary);
    EXPECT_EQ(r.disabled, c.disabled);
  }
}

TEST(RowsFrom, KeepsTheServicesOrderAndFailsOnRowsWithoutRequiredFields) {
  // The ids arrive as b, then a, so sorting by key or by name would show up in the checks below.
  auto rows = rows_from("USER", Json::array({
                                    {{"userId", "b"}, {"displayName", "B"}, {"email", "b@x.co"}},
                                    {{"userId", "a"}, {"displayName", "A"}, {"email", "a@x.co"}},
                                }));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].recipient.key, "user:b");
  EXPECT_EQ(rows[1].recipient.key, "user:a");
  EXPECT_TRUE(rows_from("TEAM", nullptr).empty());
  EXPECT_TRUE(rows_from("TEAM", Json::array()).empty());

  struct Case {
    std::string kind;
    Json items;
  };
  // Unlike null, which gives no rows, an object in place of the array is an error. So are an
  // element that is not an object, a missing or null team id, a missing name or email, an empty
  // userId and a recent contact without its key. A missing memberCount is not among them, since it
  // counts as 0.
  const std::vector<Case> broken = {
      {"TEAM", Json::object()},
      {"TEAM", Json::array({"team-1"})},
      {"TEAM", Json::array({{{"name", "Adsız"}, {"memberCount", 1}}})},
      {"TEAM", Json::array({{{"id", nullptr}, {"name", "Adsız"}}})},
      {"TEAM", Json::array({{{"id", "t"}, {"memberCount", 1}}})},
      {"USER", Json::array({{{"userId", "u"}, {"displayName", "U"}}})},
      {"USER", Json::array({{{"userId", ""}, {"displayName", "U"}, {"email", "u@x.co"}}})},
      {"RECENT", Json::array({{{"email", "a@b.co"}}})},
      {"RECENT", Json::array({{{"key", "email:a@b.co"}, {"name", "A"}}})},
  };
  for (const auto& c : broken) EXPECT_THROW((void)rows_from(c.kind, c.items), RowError) << c.items.dump();
}

TEST(TotalWeight, SumsTheWeights) {
  EXPECT_EQ(total_weight({}), 0);
  // A team weighs as much as its member count and a typed address weighs 1, so the total below is
  // 12 + 1 + 1 = 14.
  auto team = rows_from("TEAM", Json::array({{{"id", 1}, {"name", "T"}, {"memberCount", 12}}}))[0].recipient;
  EXPECT_EQ(total_weight({team, *email_recipient("a@b.co"), *email_recipient("c@d.co")}), 14);
}

}  // namespace
}  // namespace norv
