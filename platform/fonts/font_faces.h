#pragma once
// A font family of the programs' screens that the machine may not have, bound to one it has. A
// library of its own beside the platform layer, so that only the programs with windows link the
// font configuration library.
#include <string>

namespace tessaband::platform::fonts {

// Makes `face` the first face of the family `family` in this process, in every language: a text
// asked for in `family` is drawn in `face` (digits, Latin letters and whatever else `face` holds,
// whatever language the text is in), and only what `face` lacks falls back to the faces the
// machine's font configuration gives the text's language (the Japanese face for kana and kanji).
// An installed face named `family` still comes first. Without the binding a family the machine
// lacks is looked up by the language of each run of text, and the digits of a Japanese screen
// come out in its Japanese face while its Latin words come out in the Latin one.
//
// Only this process's font configuration gains the rule (nothing is written outside it); call it
// before the toolkit starts, while no other thread uses the configuration. Empty when the binding
// holds, else one line that says why not.
std::string bindFamily(const std::string& family, const std::string& face);

}  // namespace tessaband::platform::fonts
