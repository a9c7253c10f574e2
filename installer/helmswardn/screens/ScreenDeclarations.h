#pragma once
// The main program's screens as one tree of declarations: the hidden root dialog with the splash,
// the result list and the main dialog, whose list book holds the five pages and which opens the
// update check, the updatable list, the download and the six common dialogs. Every item is named
// for its model and bound by its XRC name to the layout "mtessman.xrc" (or "common.xrc").
#include <memory>

#include "flowui/Declarations.h"
#include "flowui/Flow.h"

class LangDB;

namespace DESTINATION {
class Destination;
}

namespace tessaband::helmswardn {

class ModelAPI;

// The bitmap of the splash: "splash_marvu" for the domestic destination, "splash_nonbrand" otherwise
// (also without a destination).
std::wstring splashBitmapName(const std::shared_ptr<DESTINATION::Destination>& destination);

// The root dialog "topleveldummydialog" with everything below it, the initial values read from the
// ModelAPI, and every model's rule checked once. Null without a ModelAPI. Exceptions of the
// declaration steps pass.
std::shared_ptr<flowui::DialogInfo> createDialogInfo(
    const std::shared_ptr<ModelAPI>& model, const std::shared_ptr<DESTINATION::Destination>& destination,
    const std::shared_ptr<LangDB>& wording);

// The bundle the flow builder takes: the tree above, the wording, the destination and the
// machine's screen-change delay; null when the tree cannot be made (see AppInfo::createAppInfo).
std::shared_ptr<flowui::AppInfo> createGUIAppInfo(
    const std::shared_ptr<ModelAPI>& model, const std::shared_ptr<DESTINATION::Destination>& destination,
    const std::shared_ptr<LangDB>& wording);

}  // namespace tessaband::helmswardn
