// mtesskrn: the service that hosts the plug-in programs and routes their messages.
#include "service/Service.h"

int main() { return tessaband::helmswardk::serviceProgramMain(); }
