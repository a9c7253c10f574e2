// mtessdly: the delayed-execution plug-in program.
#include "plugins/delayexec/tumbe_handlers.h"

int main(int argc, char** argv) { return tessaband::tumbe::runProgram(argc, argv); }
