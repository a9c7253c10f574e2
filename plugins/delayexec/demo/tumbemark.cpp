// tumbemark: the program that the demo and the idle-cost run register with mtessdly. It lies in
// tumbedemo's program folder (the folders whose programs mtessdly may start) and marks that it ran
// by writing one REG_SZ value under HKLM:
//
//   tumbemark KEY NAME VALUE      (KEY without the hive, e.g. SOFTWARE\Tessaband\Demo)
//
// Exit code 0 when the value is written, 1 when the store refused it, 2 for a usage error.
#include <iostream>
#include <string>

#include "platform/registry.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: tumbemark KEY NAME VALUE\n";
    return 2;
  }
  namespace registry = tessaband::platform::registry;
  const registry::Status status =
      registry::setString(registry::Hive::LocalMachine, argv[1], argv[2], argv[3]);
  if (status != registry::Status::Ok) {
    std::cerr << "tumbemark: " << registry::statusText(status) << "\n";
    return 1;
  }
  return 0;
}
