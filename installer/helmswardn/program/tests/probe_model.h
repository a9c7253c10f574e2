#pragma once
// A model over the engine doubles and the fake framework, for the GUI start's tests: only the model
// holds its parts, so that `onReleased` runs when its last reference goes (the model destroys its
// framework last).
#include <functional>
#include <memory>

#include "installer/helmswardn/model/ModelAPI.h"
#include "installer/helmswardn/model/tests/engine_doubles.h"
#include "installer/helmswardn/model/tests/fake_framework.h"

namespace tessaband::test {

inline std::shared_ptr<helmswardn::ModelAPI> makeProbeModel(std::function<void()> onReleased) {
  EngineDoubles doubles;
  auto* framework = new FakeFramework();
  framework->onDestroyed = std::move(onReleased);
  auto model = doubles.createModel(framework);
  if (!model) delete framework;
  doubles.releaseAll();
  return model;
}

}  // namespace tessaband::test
