/*
 * Turns a tree of values into XML property list text and parses such text back. Writing recurses
 * through write_value, which appends to one output string. Reading runs a recursive descent over
 * one cursor, pos_: document checks the prolog and the outer plist element, next_value reads an
 * opening tag, and value_of consumes the rest of that element, calling next_value again for
 * children. Any malformed piece yields an absent result that passes up unchanged, so a caller gets
 * the whole tree or nothing.
 */
#include "shell/plist.hpp"

#include <charconv>
#include <string_view>

namespace norv::plist {

namespace {

constexpr const char* HEADER =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// Quotes stay as they are, since the text goes only between tags and never into an attribute.
void escape_into(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
}

// Writes one value and its line feed, starting with depth tabs. Containers put children one level
// deeper: a dict at depth 0 has its keys after one tab and calls itself with depth 1 for the
// items, so a key and its value line up.
void write_value(std::string& out, const Value& value, int depth) {
  std::string indent(static_cast<std::size_t>(depth), '\t');
  out += indent;
  if (const auto* text = value.text()) {
    out += "<string>";
    escape_into(out, *text);
    out += "</string>\n";
  } else if (const auto* number = std::get_if<std::int64_t>(&value.data)) {
    out += "<integer>" + std::to_string(*number) + "</integer>\n";
  } else if (const auto* flag = std::get_if<bool>(&value.data)) {
    out += *flag ? "<true/>\n" : "<false/>\n";
  } else if (const auto* items = value.array()) {
    // An empty container takes the short form, which the reader accepts through Tag::empty.
    if (items->empty()) {
      out += "<array/>\n";
      return;
    }
    out += "<array>\n";
    for (const auto& item : *items) write_value(out, item, depth + 1);
    out += indent + "</array>\n";
  } else if (const auto* entries = value.dict()) {
    if (entries->empty()) {
      out += "<dict/>\n";
      return;
    }
    out += "<dict>\n";
    for (const auto& [key, item] : *entries) {
      out += indent + "\t<key>";
      escape_into(out, key);
      out += "</key>\n";
      write_value(out, item, depth + 1);
    }
    out += indent + "</dict>\n";
  }
}

// A reader over the subset of XML that property lists use.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Accepts exactly one value inside one plist element. Each step leaves pos_ just after what it
  // consumed, so the order of the calls is the grammar.
  std::optional<Value> document() {
    // Prolog: declaration, doctype, comments, white space.
    for (;;) {
      skip_space();
      if (starts("<?")) {
        if (!skip_past("?>")) return std::nullopt;
      } else if (starts("<!--")) {
        if (!skip_past("-->")) return std::nullopt;
      } else if (starts("<!")) {
        // Tested after the comment case, because a comment also starts with "<!" and may hold a
        // ">" before its real end.
        if (!skip_past(">")) return std::nullopt;
      } else {
        break;
      }
    }
    auto open = tag();
    if (!open || open->name != "plist" || open->closing || open->empty) return std::nullopt;
    auto value = next_value();
    if (!value) return std::nullopt;
    auto close = tag();
    if (!close || close->name != "plist" || !close->closing) return std::nullopt;
    skip_space();
    // Anything but white space and comments after the closing tag rejects the document.
    return pos_ == text_.size() ? value : std::nullopt;
  }

 private:
  struct Tag {
    std::string name;
    bool closing = false;
    bool empty = false;  // <name/>
  };

  // pos_ never passes the end of the text, so substr cannot throw; at the end it gives an empty
  // view and the test is false.
  bool starts(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }
  bool skip_past(std::string_view s) {
    auto at = text_.find(s, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + s.size();
    return true;
  }
  void skip_space() {
    for (;;) {
      while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                     text_[pos_] == '\r')) {
        ++pos_;
      }
      if (starts("<!--")) {
        if (!skip_past("-->")) return;
        continue;
      }
      return;
    }
  }

  // Reads one tag and moves past its ">", skipping blanks and comments before it. For <plist
  // version="1.0"> the name is "plist" and the attributes are dropped; <array/> gives "array" with
  // empty set, and </dict> gives "dict" with closing set.
  std::optional<Tag> tag() {
    skip_space();
    if (!starts("<")) return std::nullopt;
    auto end = text_.find('>', pos_);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view inside = text_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    Tag t;
    if (!inside.empty() && inside.front() == '/') {
      t.closing = true;
      inside.remove_prefix(1);
    }
    if (!inside.empty() && inside.back() == '/') {
      t.empty = true;
      inside.remove_suffix(1);
    }
    auto blank = inside.find_first_of(" \t\r\n");
    // Without a blank the position is npos, and substr then takes the whole name.
    t.name = std::string(inside.substr(0, blank));
    return t;
  }

  // Character data up to the next "<", with entities decoded.
  std::optional<std::string> text_until_tag() {
    auto end = text_.find('<', pos_);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view raw = text_.substr(pos_, end - pos_);
    // Stops on the "<" itself, so that tag can read it next.
    pos_ = end;
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        out.push_back(raw[i]);
        continue;
      }
      auto semi = raw.find(';', i);
      if (semi == std::string_view::npos) return std::nullopt;
      std::string_view entity = raw.substr(i + 1, semi - i - 1);
      if (entity == "amp") out.push_back('&');
      else if (entity == "lt") out.push_back('<');
      else if (entity == "gt") out.push_back('>');
      else if (entity == "quot") out.push_back('"');
      else if (entity == "apos") out.push_back('\'');
      else if (!append_char_ref(out, entity)) return std::nullopt;
      // Jumps to the semicolon, and the loop's increment steps past it. In "a&lt;b" the ampersand
      // is at 1 and the semicolon at 4, so reading goes on at "b".
      i = semi;
    }
    return out;
  }

  // Decodes a decimal or hexadecimal reference and appends it as UTF-8. For "#xE9" the digits give
  // 0xE9, which lies below 0x800, so the bytes are 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
  static bool append_char_ref(std::string& out, std::string_view entity) {
    if (entity.size() < 2 || entity[0] != '#') return false;
    unsigned long cp = 0;
    bool hex = entity[1] == 'x' || entity[1] == 'X';
    std::string_view digits = entity.substr(hex ? 2 : 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
    // The digits must be used up entirely, so "#12z" fails, as does "#x" with no digits.
    if (ec != std::errc{} || end != digits.data() + digits.size() || cp > 0x10ffff) return false;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
    return true;
  }

  // The text of a simple element whose opening tag has been read.
  std::optional<std::string> element_text(const Tag& open) {
    if (open.empty) return std::string();
    // Taken before tag(), which would skip leading blanks that belong to the text.
    auto content = text_until_tag();
    auto close = tag();
    // A child element fails here, because its tag is not a closing one.
    if (!content || !close || !close->closing || close->name != open.name) return std::nullopt;
    return content;
  }

  std::optional<Value> next_value() {
    // Bounds the recursion, so deeply nested input cannot exhaust the stack. This return leaves
    // depth_ raised, which does no harm because the absent result ends the whole read.
    if (++depth_ > MAX_DEPTH) return std::nullopt;
    auto open = tag();
    std::optional<Value> result;
    if (open && !open->closing) result = value_of(*open);
    --depth_;
    return result;
  }

  std::optional<Value> value_of(const Tag& open) {
    const std::string& n = open.name;
    if (n == "true" || n == "false") {
      // Both <true/> and <true></true> are accepted; text between the tags is ignored.
      if (!open.empty && !element_text(open)) return std::nullopt;
      return Value(n == "true");
    }
    // The original kind is not kept, so a date that is read and written again comes out as a
    // string.
    if (n == "string" || n == "real" || n == "date" || n == "data") {
      auto text = element_text(open);
      if (!text) return std::nullopt;
      return Value(std::move(*text));
    }
    if (n == "integer") {
      auto text = element_text(open);
      if (!text) return std::nullopt;
      std::int64_t number = 0;
      auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), number);
      // from_chars skips no blanks and takes no plus sign, so " 5" and "+5" are rejected, as are
      // numbers beyond 64 bits.
      if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
      return Value(number);
    }
    if (n == "array") {
      Array items;
      if (open.empty) return Value(std::move(items));
      for (;;) {
        skip_space();
        // Only looks ahead: an item's opening tag must stay unread for next_value.
        if (starts("</")) {
          auto close = tag();
          if (!close || close->name != "array") return std::nullopt;
          return Value(std::move(items));
        }
        auto item = next_value();
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
      }
    }
    if (n == "dict") {
      Dict entries;
      if (open.empty) return Value(std::move(entries));
      for (;;) {
        // At this point either a key or the closing tag may follow; a key without a value fails in
        // next_value.
        auto key_tag = tag();
        if (!key_tag) return std::nullopt;
        if (key_tag->closing) {
          if (key_tag->name != "dict") return std::nullopt;
          return Value(std::move(entries));
        }
        if (key_tag->name != "key") return std::nullopt;
        auto key = element_text(*key_tag);
        if (!key) return std::nullopt;
        auto item = next_value();
        if (!item) return std::nullopt;
        // When a key occurs twice, the later value wins.
        entries.insert_or_assign(std::move(*key), std::move(*item));
      }
    }
    return std::nullopt;
  }

  static constexpr int MAX_DEPTH = 64;
  // Borrowed from the caller, whose string must outlive the Reader; the values returned own their
  // copies.
  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

std::string write(const Value& root) {
  std::string out = HEADER;
  write_value(out, root, 0);
  out += "</plist>\n";
  return out;
}

// The Reader lives only within this expression, so its view of the text stays valid.
std::optional<Value> read(const std::string& text) { return Reader(text).document(); }

}  // namespace norv::plist
