// One side of scripts/bench-wording-replace.sh: lookups of a text through the wording database
// whose text and replace words come from an overlay of the given shape and size, timed.
//   wording_replace_bench system|peer one-word|many-words|occurring|occurring-map CHARACTERS
// "system" looks the text up through LangDB; "peer" runs the replacement as a plain search of each
// word from left to right with the same bound on the result (the way the lookup replaced before).
// "one-word": a text of CHARACTERS "a" and one word of half as many "a" and a "b"; "many-words": a
// text of CHARACTERS alternating "a" and "b" and CHARACTERS / 16 words of fifteen such letters and
// one that is not in the text; "occurring": a text of CHARACTERS in which a word of the map stands
// every 97 characters (each place another word, each replaced), in a map of about 640,000
// characters whose other words never stand in it; "occurring-map": the same text of 16,384
// characters in a map of about ten characters per CHARACTERS. Looks up for at least 200 ms of the process's
// CPU time (at least once) and prints "ms=<CPU time per lookup> answer=<found|refused>": CPU time, so that
// the other work of a loaded machine, which takes the processor from the lookup, stays out of the figure.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <stdexcept>
#include <string>

#include "wording/LangDB.h"

namespace {

constexpr std::size_t kBound = 64 * 1024;

// The replacement as the lookup made it before: std::wstring::find for each word.
std::wstring plainly(std::wstring text, const LangDB::OrderedMap& words) {
  for (const auto& [word, value] : words) {
    if (word.empty()) continue;
    std::size_t at = text.find(word);
    if (at == std::wstring::npos) continue;
    std::wstring out;
    std::size_t done = 0;
    for (; at != std::wstring::npos; at = text.find(word, done)) {
      if (out.size() + (at - done) + value.size() > kBound) throw std::length_error("too long");
      out.append(text, done, at - done);
      out += value;
      done = at + word.size();
    }
    out.append(text, done, std::wstring::npos);
    text.swap(out);
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s system|peer one-word|many-words CHARACTERS\n", argv[0]);
    return 2;
  }
  const std::string side = argv[1];
  const std::string shape = argv[2];
  const std::size_t n = std::strtoul(argv[3], nullptr, 10);
  if ((side != "system" && side != "peer") ||
      (shape != "one-word" && shape != "many-words" && shape != "occurring" && shape != "occurring-map") ||
      n < 32)
    return 2;
  std::wstring text;
  LangDB::OrderedMap words;
  if (shape == "one-word") {
    text.assign(n, L'a');
    words[std::wstring(n / 2, L'a') + L"b"] = L"x";
  } else if (shape == "occurring" || shape == "occurring-map") {
    // Words of eight characters, "<" six hexadecimal digits ">", each replaced by "[digits]";
    // the text's other characters are letters, so that only the words placed stand in it.
    const auto word = [](std::size_t k, wchar_t last) {
      wchar_t digits[8];
      std::swprintf(digits, 8, L"%06zx", k);
      return L"<" + std::wstring(digits) + last;
    };
    const std::size_t length = shape == "occurring" ? n : 16384;
    const std::size_t mapCharacters = shape == "occurring" ? 640000 : 10 * n;
    std::size_t k = 0;
    while (text.size() + 97 <= length) {
      for (std::size_t i = 0; i < 89; ++i) text += static_cast<wchar_t>(L'a' + (i * 7 + k) % 26);
      text += word(k, L'>');
      words[word(k, L'>')] = L"[" + std::to_wstring(k) + L"]";
      ++k;
    }
    while (text.size() < length) text += L'z';
    // Words that are never in the text: ">" replaced by "!".
    for (std::size_t m = 0, chars = 0; chars < mapCharacters; ++m, chars += 14)
      words[word(m, L'!')] = L"never";
  } else {
    for (std::size_t i = 0; i < n; ++i) text += i % 2 ? L'b' : L'a';
    for (std::size_t i = 0; i < n / 16; ++i)
      words[text.substr(0, 15) + static_cast<wchar_t>(0x4E00 + i)] = L"x";
  }
  const auto db = LangDB::create({{L"text", text}}, words);
  if (!db) return 1;
  bool found = true;
  const auto cpuMs = [] { return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC; };
  const double start = cpuMs();
  int lookups = 0;
  for (; lookups == 0 || cpuMs() - start < 200; ++lookups) {
    if (side == "system") {
      found = db->lookup(L"text", {}) != L"text";
    } else {
      try {
        found = !plainly(text, words).empty();
      } catch (const std::length_error&) {
        found = false;
      }
    }
  }
  const double ms = (cpuMs() - start) / lookups;
  std::printf("ms=%.3f answer=%s\n", ms, found ? "found" : "refused");
  return 0;
}
