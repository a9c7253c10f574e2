/*
 * Lists the print queues of a CUPS server over IPP and reads a queue's driver details from its PPD
 * over HTTP. Enumeration and driver lookup each open their own connection through the same helper,
 * which chooses the server, splits off the port and sets the time-outs; the connection closes when
 * the call returns. Nothing but the configured server string is kept between calls. Enumeration
 * tells an empty server from a failed request, while the driver lookup answers false for every
 * failure.
 */
#include <cups/cups.h>
#include <cups/ipp.h>

#include <memory>

#include "common/StringUtl.h"
#include "platform/host_facts.h"
#include "plugins/logtransmission/package/ppd_reader.h"
#include "plugins/logtransmission/probes/printer_sources.h"

namespace tessaband::lidra {

namespace {

constexpr int kConnectTimeoutMs = 5000;
// Bounds each wait for data, not the whole transfer, so a slow but steady download may take
// longer.
constexpr double kIoTimeoutSeconds = 10.0;
// 16 MiB, or 16777216 bytes; a PPD of exactly this size is still accepted.
constexpr std::size_t kMaxPpdSize = 16u << 20;

// Gives up on the first time-out instead of waiting again.
int giveUp(http_t*, void*) { return 0; }

struct HttpCloser {
  void operator()(http_t* http) const { httpClose(http); }
};
// Used for responses only, because cupsDoRequest frees the request itself.
struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};

// "host", "host:port", "[v6]", "[v6]:port" or a socket path: the host and the port (0 for a
// socket, the IPP port when none is written).
void splitServer(const std::string& server, std::string& host, int& port) {
  // The defaults are set first, so each early return below leaves the whole text as the host with
  // the IPP port.
  host = server;
  port = ippPort();
  if (server.empty() || server[0] == '/') {
    port = 0;
    return;
  }
  const std::size_t colon = server.rfind(':');
  if (colon == std::string::npos || colon + 1 == server.size()) return;
  // A bare IPv6 address has colons of its own; only a bracketed one has a port after them.
  if (server[0] == '[' ? server[colon - 1] != ']' : server.find(':') != colon) return;
  const std::string digits = server.substr(colon + 1);
  // Five digits at most keep std::stoi from overflowing, and the digit test rules out signs and
  // blanks. "printhost:8631" gives port 8631, while "printhost:70000" fails the range check and
  // stays whole.
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return;
  const int value = std::stoi(digits);
  if (value < 1 || value > 65535) return;
  host = server.substr(0, colon);
  port = value;
  // Brackets only set the address apart from the port: "[::1]:8631" becomes host "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
}

// Returns null when no connection could be made, which both callers test. The settings are read
// anew at each call.
std::unique_ptr<http_t, HttpCloser> connectTo(const std::string& configured) {
  std::string server = configured.empty() ? platform::host::cupsServerSetting() : configured;
  if (server.empty()) server = cupsServer();
  std::string host;
  int port = 0;
  splitServer(server, host, port);
  http_t* http = httpConnect2(host.c_str(), port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1,
                              kConnectTimeoutMs, nullptr);
  if (http != nullptr) httpSetTimeout(http, kIoTimeoutSeconds, giveUp, nullptr);
  return std::unique_ptr<http_t, HttpCloser>(http);
}

}  // namespace

CupsPrinterSource::CupsPrinterSource(std::string server) : m_server(std::move(server)) {}

PrinterSourceIF::EnumResult CupsPrinterSource::enumeratePrinters(std::vector<SpoolerPrinter>& printers,
                                                                 std::int64_t& errorCode) {
  // Cleared before connecting, so a failed call never leaves an earlier list behind.
  printers.clear();
  errorCode = 0;
  auto http = connectTo(m_server);
  if (!http) {
    const ipp_status_t last = cupsLastError();
    // Failed must not come with a code that means success, so an OK status is replaced by "service
    // unavailable".
    errorCode = last == IPP_STATUS_OK ? IPP_STATUS_ERROR_SERVICE_UNAVAILABLE : last;
    return EnumResult::Failed;
  }
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  static const char* const kAttributes[] = {"printer-name", "printer-make-and-model", "printer-type",
                                            "printer-is-temporary"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(sizeof(kAttributes) / sizeof(kAttributes[0])), nullptr, kAttributes);
  // The call takes over the request and frees it even on failure; the response belongs to this
  // function and may be null.
  std::unique_ptr<ipp_t, IppDeleter> response(cupsDoRequest(http.get(), request, "/"));
  const ipp_status_t status = cupsLastError();
  // CUPS answers "not found" when it has no queues at all. This has to be tested before the
  // general error check, which would report it as a failure.
  if (status == IPP_STATUS_ERROR_NOT_FOUND) return EnumResult::Empty;
  if (!response || status > IPP_STATUS_OK_CONFLICTING) {
    errorCode = status == IPP_STATUS_OK ? IPP_STATUS_ERROR_INTERNAL : status;
    return EnumResult::Failed;
  }
  // One printer per group of printer attributes.
  for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr != nullptr;) {
    // Skips the operation attributes and the separators between groups.
    while (attr != nullptr && ippGetGroupTag(attr) != IPP_TAG_PRINTER)
      attr = ippNextAttribute(response.get());
    if (attr == nullptr) break;
    SpoolerPrinter printer;
    int type = 0;
    bool temporary = false;
    // Reads to the end of the group, where a separator or another group tag stops the loop. Values
    // are taken only under the expected tag; others leave the defaults.
    for (; attr != nullptr && ippGetGroupTag(attr) == IPP_TAG_PRINTER;
         attr = ippNextAttribute(response.get())) {
      const char* name = ippGetName(attr);
      if (name == nullptr) continue;
      const std::string key = name;
      if (key == "printer-name" && ippGetValueTag(attr) == IPP_TAG_NAME) {
        if (const char* v = ippGetString(attr, 0, nullptr)) printer.printerName = StringUtl::fromUtf8Lossy(v);
      } else if (key == "printer-make-and-model" && ippGetValueTag(attr) == IPP_TAG_TEXT) {
        if (const char* v = ippGetString(attr, 0, nullptr)) printer.driverName = StringUtl::fromUtf8Lossy(v);
      } else if (key == "printer-type" && ippGetValueTag(attr) == IPP_TAG_ENUM) {
        type = ippGetInteger(attr, 0);
      } else if (key == "printer-is-temporary" && ippGetValueTag(attr) == IPP_TAG_BOOLEAN) {
        temporary = ippGetBoolean(attr, 0) != 0;
      }
    }
    const int leftOut =
        CUPS_PRINTER_CLASS | CUPS_PRINTER_REMOTE | CUPS_PRINTER_DISCOVERED | CUPS_PRINTER_IMPLICIT;
    // Decided after the whole group is read, since attributes may arrive in any order. One
    // matching bit is enough: a type of 2, the remote bit alone, drops the queue. The attribute
    // pointer is already past this group, so continuing cannot loop on it.
    if ((type & leftOut) != 0 || temporary) continue;
    printers.push_back(std::move(printer));
  }
  // Empty also covers a server whose queues were all filtered out.
  return printers.empty() ? EnumResult::Empty : EnumResult::Ok;
}

// The caller's info is written only at the very end, so a false return leaves it untouched.
bool CupsPrinterSource::getDriverInfo(const std::wstring& printerName, DriverInfo& info) {
  std::string name;
  if (printerName.empty() || !StringUtl::tryToUtf8(printerName, name)) return false;
  auto http = connectTo(m_server);
  if (!http) return false;
  // libcups encodes the resource itself (its "%", blanks and non-ASCII bytes): the name goes in as
  // it is, or a name such as "Marvu%2BPlus" would be asked for as "Marvu%252BPlus". Queue names
  // hold no "/", "?" or "#".
  if (name.find_first_of("/?#") != std::string::npos) return false;
  const std::string resource = "/printers/" + name + ".ppd";
  httpClearFields(http.get());
  if (httpGet(http.get(), resource.c_str()) != 0) return false;
  http_status_t status;
  // httpUpdate reports CONTINUE while the header is still being read; the loop ends on a final
  // status or an error.
  do {
    status = httpUpdate(http.get());
  } while (status == HTTP_STATUS_CONTINUE);
  // A queue without a PPD ends here, as does a redirect or a demand for a login; neither is
  // followed up.
  if (status != HTTP_STATUS_OK) {
    httpFlush(http.get());
    return false;
  }
  std::string ppd;
  char chunk[8192];
  for (;;) {
    ssize_t n = httpRead2(http.get(), chunk, sizeof(chunk));
    // A read error or time-out discards what has arrived, so a truncated PPD is never parsed.
    if (n < 0) return false;
    if (n == 0) break;
    ppd.append(chunk, static_cast<std::size_t>(n));
    // Checked after each append, so the buffer passes the limit by at most one chunk of 8192
    // bytes.
    if (ppd.size() > kMaxPpdSize) return false;
  }
  if (ppd.empty()) return false;
  info = readPpdDriverInfo(ppd);
  return true;
}

std::shared_ptr<PrinterSourceIF> createCupsPrinterSource() { return std::make_shared<CupsPrinterSource>(); }

}  // namespace tessaband::lidra
