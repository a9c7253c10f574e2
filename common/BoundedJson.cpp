#include "common/BoundedJson.h"

#include <utility>

namespace BoundedJson {

namespace {

using Json = nlohmann::json;

// The parser's own tree builder, refusing the start of an object or array past the limit; the
// parse ends there, before anything deeper is read.
class DepthBoundedBuilder {
 public:
  explicit DepthBoundedBuilder(Json& root) : m_builder(root, /*allow_exceptions=*/false) {}

  bool null() { return m_builder.null(); }
  bool boolean(bool v) { return m_builder.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return m_builder.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return m_builder.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return m_builder.number_float(v, s); }
  bool string(Json::string_t& v) { return m_builder.string(v); }
  bool binary(Json::binary_t& v) { return m_builder.binary(v); }
  bool start_object(std::size_t n) { return enter() && m_builder.start_object(n); }
  bool key(Json::string_t& v) { return m_builder.key(v); }
  bool end_object() {
    --m_depth;
    return m_builder.end_object();
  }
  bool start_array(std::size_t n) { return enter() && m_builder.start_array(n); }
  bool end_array() {
    --m_depth;
    return m_builder.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
    return m_builder.parse_error(position, token, e);
  }

  bool tooDeep() const { return m_tooDeep; }

 private:
  bool enter() {
    if (m_depth >= kMaxDepth) {
      m_tooDeep = true;
      return false;
    }
    ++m_depth;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> m_builder;
  std::size_t m_depth = 0;
  bool m_tooDeep = false;
};

void say(std::string* why, bool tooDeep) {
  if (why) *why = tooDeep ? "nested deeper than " + std::to_string(kMaxDepth) + " levels" : std::string();
}

}  // namespace

Json parse(std::string_view text, std::string* why) {
  // The parser takes a NUL byte for the end of the text, so that whatever follows one would go
  // unread. JSON has no place for a raw NUL (in a string it stands escaped): such a text is broken.
  if (text.find('\0') != std::string_view::npos) {
    say(why, false);
    return Json(Json::value_t::discarded);
  }
  try {
    Json value;
    DepthBoundedBuilder builder(value);
    if (Json::sax_parse(text.begin(), text.end(), &builder) && !value.is_discarded()) {
      if (why) why->clear();
      return value;
    }
    say(why, builder.tooDeep());
  } catch (...) {
    say(why, false);
  }
  return Json(Json::value_t::discarded);
}

bool readOne(std::istream& in, Json& out, std::string* why) {
  try {
    Json value;
    DepthBoundedBuilder builder(value);
    if (Json::sax_parse(in, &builder, nlohmann::json::input_format_t::json, /*strict=*/false) &&
        !value.is_discarded()) {
      out = std::move(value);
      if (why) why->clear();
      return true;
    }
    say(why, builder.tooDeep());
  } catch (...) {
    say(why, false);
  }
  return false;
}

}  // namespace BoundedJson
