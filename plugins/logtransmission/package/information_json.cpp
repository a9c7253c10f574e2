/*
 * Turns a JsonValue tree into compact JSON text by walking it recursively. serialize() starts an
 * empty string that every level of writeValue() appends to, so no partial texts are built and
 * joined. writeString() writes object keys as well as string leaves, so both are escaped alike.
 */
#include "plugins/logtransmission/package/information_json.h"

namespace tessaband::lidra {

namespace {

void writeString(const std::string& text, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    // Unsigned, because a plain char of 0x80 or above can be negative, would then pass the c <
    // 0x20 test and be escaped.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void writeValue(const JsonValue& value, std::string& out) {
  switch (value.kind()) {
    case JsonValue::Kind::String:
      writeString(value.text(), out);
      break;
    case JsonValue::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.items()) {
        // The comma goes before an item, so an empty array gives [] and none trails.
        if (!first) out.push_back(',');
        first = false;
        writeValue(item, out);
      }
      out.push_back(']');
      break;
    }
    case JsonValue::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.members()) {
        if (!first) out.push_back(',');
        first = false;
        writeString(key, out);
        out.push_back(':');
        writeValue(member, out);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string JsonValue::serialize() const {
  std::string out;
  writeValue(*this, out);
  return out;
}

}  // namespace tessaband::lidra
