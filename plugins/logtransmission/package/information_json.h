#pragma once
// The small JSON writer of "information.json": string leaves, arrays and objects only, written
// compactly; object keys in ascending byte order of their UTF-8 text. Inside strings \" \\ and \/
// are escaped, then \b \f \n \r \t, and every other byte below 0x20 and 0x7F as a lower-case
// \u00xx; all other bytes are written as they are (invalid UTF-8 included).
#include <map>
#include <string>
#include <vector>

namespace tessaband::lidra {

class JsonValue {
 public:
  enum class Kind { String, Array, Object };

  JsonValue() : m_kind(Kind::Object) {}
  JsonValue(std::string text) : m_kind(Kind::String), m_text(std::move(text)) {}  // NOLINT
  JsonValue(const char* text) : m_kind(Kind::String), m_text(text) {}             // NOLINT
  static JsonValue array() {
    JsonValue v;
    v.m_kind = Kind::Array;
    return v;
  }
  static JsonValue object() { return JsonValue(); }

  Kind kind() const { return m_kind; }
  const std::string& text() const { return m_text; }
  const std::vector<JsonValue>& items() const { return m_items; }
  const std::map<std::string, JsonValue>& members() const { return m_members; }

  // An array gets one more item; an object one member (replacing one of the same key).
  void push(JsonValue item) { m_items.push_back(std::move(item)); }
  void set(const std::string& key, JsonValue value) { m_members[key] = std::move(value); }

  std::string serialize() const;

 private:
  Kind m_kind;
  std::string m_text;
  std::vector<JsonValue> m_items;
  std::map<std::string, JsonValue> m_members;  // std::string compares bytes as unsigned char
};

}  // namespace tessaband::lidra
