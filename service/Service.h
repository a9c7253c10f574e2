#pragma once
// The service's outer shell: the service main, the control handler, the reported states and the
// one plug-in manager.
#include <cstdint>
#include <memory>
#include <string>

namespace tessaband::helmswardk {

class PluginManager;

void ServiceMain(std::uint32_t argc, wchar_t** argv);
std::uint32_t HandlerEx(std::uint32_t control, std::uint32_t eventType, void* eventData, void* context);

namespace Service {
bool start(bool launchedFromMainProgram);
bool initializeService(bool launchedFromMainProgram);
bool registerServiceHandler();
bool startPluginManager(bool launchedFromMainProgram);
bool setPluginManager(std::unique_ptr<PluginManager> manager);
void deletePluginManager();
void stopAllPluginProcesses();
void startAutoRun(const std::wstring& user);
void onStop();
void onPause();
void onResume();
void onSessionChange(const std::wstring& user);
bool isRunning();
}  // namespace Service

// The program entry (main of mtesskrn).
int serviceProgramMain();

}  // namespace tessaband::helmswardk
