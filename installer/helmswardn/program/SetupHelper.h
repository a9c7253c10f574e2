#pragma once
// The start-up steps of the main program, as static functions.
#include <memory>

namespace tessaband::helmswardn {

class GUIApp;
class ModelAPI;

class SetupHelper {
 public:
  SetupHelper() = delete;

  // Runs the screens: gives the application object the model, hands the object to the toolkit
  // (the slot is released: the toolkit owns and destroys it) and runs the toolkit's entry with the
  // program's arguments. True when the main loop ended with exit code 0; false for any other code,
  // when the toolkit or the flow could not start, or on an exception. Without a model or an
  // application object, false before the toolkit is touched (the slot is left as it is). The
  // toolkit's entry runs once per process.
  static bool runGui(std::unique_ptr<GUIApp>& app, std::shared_ptr<ModelAPI> model, int argc, char** argv);
};

}  // namespace tessaband::helmswardn
