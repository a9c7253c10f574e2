/*
 * Splits command lines into words and quotes words so that splitting gives them back, for narrow
 * and wide strings through shared templates. A backslash is special only in a run that ends at a
 * quote; elsewhere it is plain, so paths need no doubling. The exception is a leading program
 * word, where backslashes are always plain.
 */
#include "platform/cmdline.h"

namespace tessaband::platform {

namespace {

template <typename Char>
bool isBlank(Char c) {
  return c == Char(' ') || c == Char('\t');
}

// Splits from `pos`; when `program` is set only the first word is read, by the program-path rule.
template <typename Char>
void splitWords(const std::basic_string<Char>& line, std::size_t& pos, bool program,
                std::vector<std::basic_string<Char>>& words) {
  using String = std::basic_string<Char>;
  const Char quote = Char('"');
  const Char backslash = Char('\\');
  const std::size_t n = line.size();
  for (;;) {
    while (pos < n && isBlank(line[pos])) ++pos;
    // Reached after trailing blanks too, so an empty or blank line adds no word.
    if (pos >= n) return;
    String word;
    bool inQuotes = false;
    if (program) {
      // Quotes only delimit; backslashes are plain characters.
      while (pos < n && (inQuotes || !isBlank(line[pos]))) {
        if (line[pos] == quote)
          inQuotes = !inQuotes;
        else
          word += line[pos];
        ++pos;
      }
      words.push_back(std::move(word));
      return;
    }
    // A blank inside quotes belongs to the word, and an unclosed quote runs to the end of the
    // line. A bare pair of quotes still yields an empty word.
    while (pos < n && (inQuotes || !isBlank(line[pos]))) {
      Char c = line[pos];
      if (c == backslash) {
        std::size_t count = 0;
        while (pos < n && line[pos] == backslash) {
          ++count;
          ++pos;
        }
        // Each pair of backslashes before a quote becomes one, and an odd one left over makes the
        // quote literal. Three and a quote give one backslash and a quote character; four give two
        // backslashes, and the quote then opens or closes quoting.
        if (pos < n && line[pos] == quote) {
          word.append(count / 2, backslash);
          if (count % 2 == 1) {
            word += quote;
            ++pos;
          }
          // An even count leaves the quote to be handled below.
        } else {
          word.append(count, backslash);
        }
        continue;
      }
      if (c == quote) {
        if (inQuotes && pos + 1 < n && line[pos + 1] == quote) {
          word += quote;  // "" inside quotes: a literal quote, still quoted
          pos += 2;
          continue;
        }
        inQuotes = !inQuotes;
        ++pos;
        continue;
      }
      word += c;
      ++pos;
    }
    words.push_back(std::move(word));
  }
}

template <typename Char>
std::vector<std::basic_string<Char>> split(const std::basic_string<Char>& line, bool withProgram) {
  std::vector<std::basic_string<Char>> words;
  std::size_t pos = 0;
  // `pos` carries over, so the general rule resumes right behind the program word.
  if (withProgram) splitWords(line, pos, true, words);
  splitWords(line, pos, false, words);
  return words;
}

template <typename Char>
std::basic_string<Char> quote(const std::basic_string<Char>& argument) {
  using String = std::basic_string<Char>;
  const Char q = Char('"');
  const Char backslash = Char('\\');
  // An empty argument needs quotes, or it would vanish when the line is split.
  bool needs = argument.empty();
  for (Char c : argument) {
    if (c == Char(' ') || c == Char('\t') || c == Char('\n') || c == Char('\v') || c == q) {
      needs = true;
      break;
    }
  }
  if (!needs) return argument;
  String out(1, q);
  // Backslashes are held back until the next character shows whether they must be doubled.
  std::size_t backslashes = 0;
  for (Char c : argument) {
    if (c == backslash) {
      ++backslashes;
      continue;
    }
    if (c == q) {
      // Doubles the run and adds one for the quote itself: one backslash and a quote become three
      // backslashes and a quote, which the splitter halves back.
      out.append(backslashes * 2 + 1, backslash);
      out += q;
    } else {
      out.append(backslashes, backslash);
      out += c;
    }
    backslashes = 0;
  }
  // The closing quote follows this run, so it is doubled as well: `a b\` becomes `"a b\\"`. Left
  // single, the backslash would turn the closing quote into a literal one.
  out.append(backslashes * 2, backslash);
  out += q;
  return out;
}

// The first item is quoted like the rest, so splitCommandLine reads the same list back; an empty
// list gives an empty line.
template <typename Char>
std::basic_string<Char> join(const std::vector<std::basic_string<Char>>& arguments) {
  std::basic_string<Char> out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) out += Char(' ');
    out += quote(arguments[i]);
  }
  return out;
}

}  // namespace

std::vector<std::wstring> splitCommandLine(const std::wstring& line) { return split(line, false); }
std::vector<std::string> splitCommandLine(const std::string& line) { return split(line, false); }
std::vector<std::wstring> splitCommandLineWithProgram(const std::wstring& line) { return split(line, true); }
std::vector<std::string> splitCommandLineWithProgram(const std::string& line) { return split(line, true); }
std::wstring quoteArgument(const std::wstring& argument) { return quote(argument); }
std::string quoteArgument(const std::string& argument) { return quote(argument); }
std::wstring joinCommandLine(const std::vector<std::wstring>& arguments) { return join(arguments); }
std::string joinCommandLine(const std::vector<std::string>& arguments) { return join(arguments); }

}  // namespace tessaband::platform
