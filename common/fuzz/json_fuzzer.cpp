// Differential fuzz target of the bounded JSON reader against a second reader: RapidJSON reads the
// syntax (its event reader, each number handed over as its literal) and the C library turns each
// literal into a number (RapidJSON's own conversion misreads some numbers below the smallest
// double). An input that one takes and the other refuses, or that both take as different values,
// aborts. What the two readers are known to answer differently, and this system means to, is
// sorted out first:
//   - a NUL byte anywhere: the bounded reader refuses the text (RapidJSON takes a NUL for its end);
//   - nesting deeper than 256 levels: the bounded reader refuses it as it reads;
//   - a UTF-8 byte order mark at the start: the bounded reader passes over it, RapidJSON is given
//     the text after it;
//   - a member name that stands twice: the later value holds;
//   - an escaped low surrogate without a high one before it: RapidJSON 1.1 writes it as bytes that
//     are no UTF-8, the bounded reader refuses the text;
//   - a number beyond the largest double: the bounded reader refuses the text;
//   - a number whose exponent is beyond RapidJSON's range though its value is a finite double
//     ("0e186184" is 0): RapidJSON refuses it as too big, the bounded reader takes its value.
// Whatever the bounded reader takes must also come back unchanged through its own text.
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/BoundedJson.h"

namespace {

using Json = nlohmann::json;

[[noreturn]] void differ(const char* what) {
  std::fprintf(stderr, "the readers differ: %s\n", what);
  std::abort();
}

// The second reader's value, built from RapidJSON's events.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  Json result;
  bool beyondTheDoubles = false;  // a number literal too large for a double

  bool Null() { return put(nullptr); }
  bool Bool(bool b) { return put(b); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    return put(number(std::string(text, length)));
  }
  bool String(const char* text, rapidjson::SizeType length, bool) { return put(std::string(text, length)); }
  bool StartObject() { return open(Json::object()); }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    m_names.back().assign(text, length);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Json::array()); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  std::vector<Json> m_open;
  std::vector<std::string> m_names;  // the name of the member being read, per open object

  bool put(Json value) {
    if (m_open.empty()) {
      result = std::move(value);
    } else if (m_open.back().is_array()) {
      m_open.back().push_back(std::move(value));
    } else {
      m_open.back()[m_names.back()] = std::move(value);  // the later of a name twice holds
    }
    return true;
  }
  bool open(Json value) {
    m_open.push_back(std::move(value));
    m_names.emplace_back();
    return true;
  }
  bool close() {
    Json value = std::move(m_open.back());
    m_open.pop_back();
    m_names.pop_back();
    return put(std::move(value));
  }
  // A literal without a fraction or an exponent that fits 64 bits is an integer; any other is the
  // C library's nearest double.
  Json number(const std::string& literal) {
    if (literal.find_first_of(".eE") == std::string::npos) {
      errno = 0;
      if (literal[0] == '-') {
        const long long value = std::strtoll(literal.c_str(), nullptr, 10);
        if (errno != ERANGE) return static_cast<std::int64_t>(value);
      } else {
        const unsigned long long value = std::strtoull(literal.c_str(), nullptr, 10);
        if (errno != ERANGE) return static_cast<std::uint64_t>(value);
      }
    }
    const double value = std::strtod(literal.c_str(), nullptr);
    if (!std::isfinite(value)) beyondTheDoubles = true;
    return value;
  }
};

// Bytes of an encoded surrogate (ED A0..BF xx), which is no UTF-8.
bool holdsEncodedSurrogate(const std::string& text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) == 0xED &&
        (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0xA0)
      return true;
  return false;
}

bool anyEncodedSurrogate(const Json& value) {
  if (value.is_string()) return holdsEncodedSurrogate(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (const Json& element : value)
      if (anyEncodedSurrogate(element)) return true;
  }
  if (value.is_object()) {
    for (const auto& [name, member] : value.items())
      if (holdsEncodedSurrogate(name) || anyEncodedSurrogate(member)) return true;
  }
  return false;
}

// Whether the number literal that starts at `offset` of the text is a finite double.
bool finiteNumberAt(std::string_view text, std::size_t offset) {
  std::size_t end = offset;
  while (end < text.size() && std::string_view("+-0123456789.eE").find(text[end]) != std::string_view::npos)
    ++end;
  if (end == offset) return false;
  const std::string literal(text.substr(offset, end - offset));
  char* stop = nullptr;
  const double value = std::strtod(literal.c_str(), &stop);
  return stop == literal.c_str() + literal.size() && std::isfinite(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string why;
  const Json ours = BoundedJson::parse(text, &why);
  if (text.find('\0') != std::string_view::npos) {
    if (!ours.is_discarded()) differ("a text with a NUL byte was taken");
    return 0;
  }
  if (!why.empty()) return 0;  // nested too deep
  if (!ours.is_discarded() && BoundedJson::parse(ours.dump()) != ours) differ("a value does not come back");

  std::string_view body = text;
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  rapidjson::MemoryStream stream(body.data(), body.size());
  rapidjson::Reader reader;
  Builder theirs;
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseIterativeFlag;
  const bool taken = !reader.Parse<kFlags>(stream, theirs).IsError();
  if (ours.is_discarded()) {
    if (taken && !theirs.beyondTheDoubles && !anyEncodedSurrogate(theirs.result))
      differ("a text the second reader takes is refused");
    return 0;
  }
  if (!taken && reader.GetParseErrorCode() == rapidjson::kParseErrorNumberTooBig &&
      finiteNumberAt(body, reader.GetErrorOffset()))
    return 0;
  if (!taken) {
    std::fprintf(stderr, "%s at %zu\n", rapidjson::GetParseError_En(reader.GetParseErrorCode()),
                 reader.GetErrorOffset());
    differ("a text the second reader refuses is taken");
  }
  if (theirs.beyondTheDoubles) differ("a number beyond the largest double is taken");
  if (ours != theirs.result) differ("both take the text as different values");
  return 0;
}
