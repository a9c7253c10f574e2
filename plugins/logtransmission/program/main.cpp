// mtesslog: the log-transmission plug-in program.
#include "plugins/logtransmission/lidra_program.h"
#include "plugins/logtransmission/probes/printer_sources.h"

// Connects the CUPS printer source and the XRandR display source to the plug-in and returns
// runProgram's result as the exit code.
int main(int argc, char** argv) {
  tessaband::lidra::ProgramSettings settings;
  settings.sources.printers = tessaband::lidra::createCupsPrinterSource();
  settings.sources.displays = tessaband::lidra::createXrandrDisplaySource();
  return tessaband::lidra::runProgram(argc, argv, settings);
}
