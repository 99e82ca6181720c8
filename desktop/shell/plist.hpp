#pragma once

// XML property lists (Apple's "PropertyList-1.0" format), as the Quick Action
// bundle needs them: texts, integers, booleans, arrays and dictionaries,
// written with every dictionary's keys in sorted order and a tab per level,
// and read back tolerantly (reals, dates and data are read as texts).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace norv::plist {

struct Value;
using Array = std::vector<Value>;
using Dict = std::map<std::string, Value>;  // sorted by key, byte by byte

struct Value {
  std::variant<std::string, std::int64_t, bool, Array, Dict> data;

  Value(std::string text) : data(std::move(text)) {}  // NOLINT: plain values read best
  Value(const char* text) : data(std::string(text)) {}
  Value(std::int64_t number) : data(number) {}
  Value(int number) : data(static_cast<std::int64_t>(number)) {}
  Value(bool flag) : data(flag) {}
  Value(Array items) : data(std::move(items)) {}
  Value(Dict entries) : data(std::move(entries)) {}

  [[nodiscard]] const std::string* text() const { return std::get_if<std::string>(&data); }
  [[nodiscard]] const Array* array() const { return std::get_if<Array>(&data); }
  [[nodiscard]] const Dict* dict() const { return std::get_if<Dict>(&data); }
  bool operator==(const Value&) const = default;
};

// The whole document: XML declaration, doctype, <plist version="1.0">, the
// value and the closing tag, each on its own line, ending with a line feed.
[[nodiscard]] std::string write(const Value& root);

// The value of a document, or absent when the text is not an XML property
// list of these kinds.
[[nodiscard]] std::optional<Value> read(const std::string& text);

}  // namespace norv::plist
