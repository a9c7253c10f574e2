#pragma once
// The toolkit's locale of the main program's screens and boxes: the user's UI language
// (common/UILanguage.h), where the toolkit knows it and the system has its locale. The toolkit's own
// texts (the OK of a box) then come from its translations in that language.
namespace tessaband::helmswardn {

// Sets it, once for the process (later calls do nothing).
void useScreenLocale();
// Gives it up again, before the program ends.
void releaseScreenLocale();

}  // namespace tessaband::helmswardn
