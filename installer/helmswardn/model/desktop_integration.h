#pragma once
// The desktop's side of an installation: the menu entry and polkit action through which a user
// starts this program elevated, and the autostart entry of the session agent that tells the
// service of every login (see platform/desktop_files.h). Both steps log their failure at "[Error]".
namespace tessaband::helmswardn {

// Places the files for the running program (its own path) and the install tree's session agent
// ("bin/session-agent" beside the program's folder, platform/install_tree.h). Without an agent that
// may be used no autostart entry is placed, and an "[Error]" line names the agent and why; the
// other files are placed all the same.
bool placeDesktopFiles();
// Removes them.
bool removeDesktopFiles();

}  // namespace tessaband::helmswardn
