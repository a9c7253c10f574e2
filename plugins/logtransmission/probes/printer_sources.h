#pragma once
// The machine's forms of the printer and display sources (library tb_logtransmission_probes, the
// only one that links libcups and libXrandr).
#include <memory>
#include <string>

#include "plugins/logtransmission/package/probes.h"

namespace tessaband::lidra {

// The local queues of a CUPS server: remote, discovered and temporary queues and classes are left
// out. The driver name is "printer-make-and-model"; the driver information comes from the queue's
// PPD ("/printers/NAME.ppd"), which a raw queue does not have. Every wait is bounded.
class CupsPrinterSource : public PrinterSourceIF {
 public:
  // The server: a host name or the path of a Unix socket; empty for the machine's "CupsServer"
  // setting, and when that is empty too, libcups' default.
  explicit CupsPrinterSource(std::string server = std::string());
  EnumResult enumeratePrinters(std::vector<SpoolerPrinter>& printers, std::int64_t& errorCode) override;
  bool getDriverInfo(const std::wstring& printerName, DriverInfo& info) override;

 private:
  std::string m_server;
};

// The active monitors of an X display (XRandR XRRGetMonitors); the display named, or $DISPLAY
// when the name is empty.
class XrandrDisplaySource : public DisplaySourceIF {
 public:
  explicit XrandrDisplaySource(std::string displayName = std::string());
  std::vector<MonitorSize> activeMonitors() override;

 private:
  std::string m_displayName;
};

// Both of the above, as LogTransmissionData takes its sources.
std::shared_ptr<PrinterSourceIF> createCupsPrinterSource();
std::shared_ptr<DisplaySourceIF> createXrandrDisplaySource();

}  // namespace tessaband::lidra
