#pragma once
// The one way this system parses JSON it reads from files, streams and the registry: a value nested
// deeper than kMaxDepth is refused while it is read, so that no copy, comparison or walk of a parsed
// value recurses past a bounded depth, whatever another account wrote.
#include <istream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace BoundedJson {

// Objects and arrays within one another; the records this system reads use fewer than ten.
constexpr std::size_t kMaxDepth = 256;

// The value of the whole text: one JSON value and nothing after it but white space. A discarded
// value when it does not parse (a NUL byte anywhere included) or is nested too deep.
// `why` (when given) is "nested deeper than 256 levels" for the latter, else empty (the callers log
// that refusal; text that is no JSON is theirs to judge as before).
nlohmann::json parse(std::string_view text, std::string* why = nullptr);

// One value from the start of the stream; what follows it is not read. False (and `out` left as it
// was) when none parses or it is nested too deep; `why` as for parse.
bool readOne(std::istream& in, nlohmann::json& out, std::string* why = nullptr);

}  // namespace BoundedJson
