// The bounded JSON reader: depth counted over objects and arrays alike, never inside strings, and
// the stream reader's one value from the start.
#include "common/BoundedJson.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// Each level of objects is the one member "k" of the level above: nested(2, '{', '}') gives
// {"k":{"k":1}}. The innermost 1 adds no level.
std::string nested(std::size_t depth, char open = '[', char close = ']') {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open == '{' ? std::string("{\"k\":") : std::string(1, open);
  text += "1";
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Runs every text through both entry points, the whole-text parse and the stream's readOne, which
// must agree on the depth limit: 256 levels pass and 257 do not.
TEST(BoundedJsonTest, DepthTable) {
  const struct {
    const char* what;
    std::string text;
    bool parsed;
    bool tooDeep;
  } cases[] = {
      {"256 arrays", nested(256), true, false},
      {"257 arrays", nested(257), false, true},
      {"257 objects", nested(257, '{', '}'), false, true},
      {"100,000 arrays (200 KB)", nested(100000), false, true},
      {"brackets inside a string do not count", "[\"" + std::string(100000, '[') + "\"]", true, false},
      {"unclosed past the limit", std::string(100000, '['), false, true},
      {"not JSON", "{nope", false, false},
      {"trailing text", "[1] x", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting from "stale" shows that the reader clears the reason itself, on success and on
    // plain syntax errors too.
    std::string why = "stale";
    const nlohmann::json value = BoundedJson::parse(c.text, &why);
    EXPECT_EQ(!value.is_discarded(), c.parsed);
    EXPECT_EQ(why, c.tooDeep ? "nested deeper than 256 levels" : "");
    if (c.parsed) {
      // The JSON library's own parser supplies the expected value, so the bound may refuse a text
      // but not change one.
      EXPECT_EQ(value, nlohmann::json::parse(c.text));
    }

    std::istringstream in(c.text);
    nlohmann::json out = "kept";
    why = "stale";
    // readOne stops after the first value, so "[1] x" succeeds here though parse refuses it.
    EXPECT_EQ(BoundedJson::readOne(in, out, &why), c.parsed || std::string(c.what) == "trailing text");
    EXPECT_EQ(why, c.tooDeep ? "nested deeper than 256 levels" : "");
    if (c.tooDeep) {
      EXPECT_EQ(out, "kept");
    }
  }
}

// A text is one value and nothing after it but white space: a NUL byte ends nothing, wherever it
// stands.
TEST(BoundedJsonTest, ATextIsOneValueAndOnlyWhiteSpaceAfterIt) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL bytes inside the texts; a plain literal turned into a std::string
  // would end at its first NUL.
  const struct {
    std::string text;
    bool parsed;
  } cases[] = {
      {"{\"a\": 1}"s, true},
      {"  {\"a\": 1} \t\r\n"s, true},
      {"{\"a\": 1}\0{\"b\": ["s, false},
      {"{\"a\": 1}\0"s, false},
      {"{\"a\": 1} \0 "s, false},
      {"\0{\"a\": 1}"s, false},
      {"\0"s, false},
      {"[1,\0 2]"s, false},
      {"{\"a\": \"x\0y\"}"s, false},
      {"{\"a\": \"x\\u0000y\"}"s, true},  // an escaped NUL is a character of the string
      {"1\0"s, false},
      {"true\0false"s, false},
      {"{\"a\": 1} {\"b\": 2}"s, false},
      {"{\"a\": 1},"s, false},
      {"{\"a\": 1}\f"s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    std::string why = "stale";
    const nlohmann::json value = BoundedJson::parse(c.text, &why);
    EXPECT_EQ(!value.is_discarded(), c.parsed);
    // None of these texts is too deep, so even the refused ones must leave no reason.
    EXPECT_EQ(why, "");
  }
  // The escape becomes one real NUL, so the value has three characters.
  EXPECT_EQ(BoundedJson::parse("{\"a\": \"x\\u0000y\"}")["a"], "x\0y"s);
}

// The second value is cut off on purpose: a reader that went on past the first would fail.
TEST(BoundedJsonTest, StreamReadsOneValueFromTheStart) {
  std::istringstream in(R"({"a":[1,2]} {"b":)");
  nlohmann::json out;
  ASSERT_TRUE(BoundedJson::readOne(in, out));
  EXPECT_EQ(out, nlohmann::json::parse(R"({"a":[1,2]})"));
}

}  // namespace
