/*
 * Property lists are checked in three ways: the exact text written for one Value, a round trip
 * through write and read, and reading text in forms that write does not produce. A failed read
 * gives an empty result, which the refusal cases rely on.
 */
#include <string>

#include <gtest/gtest.h>

#include "shell/plist.hpp"

namespace norv::plist {
namespace {

// The keys are given as b, a, c, d, e and must come out sorted. Empty containers collapse to one
// tag, while an empty string keeps its pair.
TEST(Plist, WritesSortedKeysEscapedTextsAndEmptyContainers) {
  Value v = Dict{{"b", Array{1, true, false}}, {"a", "x < y & z > 0"}, {"c", Dict{}}, {"d", Array{}}, {"e", ""}};
  EXPECT_EQ(write(v),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>a</key>\n"
            "\t<string>x &lt; y &amp; z &gt; 0</string>\n"
            "\t<key>b</key>\n"
            "\t<array>\n"
            "\t\t<integer>1</integer>\n"
            "\t\t<true/>\n"
            "\t\t<false/>\n"
            "\t</array>\n"
            "\t<key>c</key>\n"
            "\t<dict/>\n"
            "\t<key>d</key>\n"
            "\t<array/>\n"
            "\t<key>e</key>\n"
            "\t<string></string>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(Plist, ReadsBackWhatItWrites) {
  // The values cover a negative number, characters that need escaping, line feeds, non-ASCII text
  // and empty containers inside an array.
  Value v = Dict{{"Class Name", "Run"},
                 {"n", -15},
                 {"s", "nohup 'a b' --send \"$@\" >/dev/null 2>&1 &\nşey\n"},
                 {"list", Array{Dict{{"k", true}}, Array{}, Dict{}}}};
  auto back = read(write(v));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
}

TEST(Plist, ReadsOtherWritersFormsAndRefusesWhatIsNotAPropertyList) {
  // Another writer: no doctype, comments, spaces, character references, reals.
  auto v = read("<?xml version=\"1.0\"?><!-- x --><plist version=\"1.0\"> <dict><key>a&#x3C;</key>"
                "<string>&#231;ay&apos;</string><key>r</key><real>1.5</real><key>t</key><true></true></dict></plist>");
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->dict());
  EXPECT_EQ(*v->dict()->at("a<").text(), "çay'");
  // A real comes back as its text, "1.5", not as a number.
  EXPECT_EQ(*v->dict()->at("r").text(), "1.5");
  EXPECT_EQ(v->dict()->at("t"), Value(true));

  // Among these are a key without a value, a value without a key, an unclosed plist, an unknown
  // entity and text after the end tag.
  for (const char* bad : {"", "not xml", "bplist00\x01\x02", "<plist version=\"1.0\"><dict><key>a</key></dict></plist>",
                          "<plist><string>x</string>", "<plist><integer>1x</integer></plist>",
                          "<plist><string>&bogus;</string></plist>", "<plist><dict><string>a</string></dict></plist>",
                          "<plist><string>a</string></plist> trailing"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read(bad));
  }
  // Deep nesting is refused instead of exhausting the stack.
  std::string deep = "<plist>";
  for (int i = 0; i < 10000; ++i) deep += "<array>";
  EXPECT_FALSE(read(deep));
}

}  // namespace
}  // namespace norv::plist
