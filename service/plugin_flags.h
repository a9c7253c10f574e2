#pragma once
// What a plug-in's plugin.json says about how the service runs and reaches its instances; the
// plug-in table keeps it beside the plug-in's program and version.
namespace tessaband::helmswardk {

struct PluginFlags {
  // "one_instance_per_machine": one instance for the whole machine, whoever asks (a second start
  // ends at once); without it an instance per user.
  bool oneInstancePerMachine = false;
  // "serves_root_only": the service account's instance serves root alone; other accounts' requests
  // to it are refused.
  bool servesRootOnly = false;

  bool operator==(const PluginFlags& other) const {
    return oneInstancePerMachine == other.oneInstancePerMachine && servesRootOnly == other.servesRootOnly;
  }
};

}  // namespace tessaband::helmswardk
