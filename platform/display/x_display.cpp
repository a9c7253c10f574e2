/*
 * Tests the display named by DISPLAY by connecting to it and disconnecting at once, and turns a
 * failure into one line of text. During the attempt descriptor 2 points into a pipe, which is read
 * after standard error is back in place. The first captured line gives the reason; when it is
 * empty, the connection's error code is translated instead.
 */
#include "platform/display/x_display.h"

#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tessaband::platform::display {

namespace {

// The first line of what was written, without its end.
std::string firstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// Why a connection failed, from its error when the server said nothing.
std::string errorText(int error) {
  switch (error) {
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "it is no display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the server has no such screen";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    default:
      return "the X server does not run there or does not let this process in";
  }
}

}  // namespace

std::string displayProblem() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland != nullptr && *wayland != '\0') return std::string();
    return "no display to open: DISPLAY is not set";
  }
  // The library writes the server's refusal to standard error: it is read from a pipe instead.
  int ends[2] = {-1, -1};
  // Nothing reads the pipe until the attempt is over, so a blocking write to a full pipe would
  // hang; O_NONBLOCK makes that write fail instead.
  const bool captured = ::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0;
  int saved = -1;
  if (captured) {
    // Text already buffered must reach the real standard error before descriptor 2 is switched.
    std::fflush(stderr);
    saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(ends[1], STDERR_FILENO);
  }
  xcb_connection_t* connection = xcb_connect(name, nullptr);
  // The error is read before xcb_disconnect, which frees the connection and is needed for a failed
  // one too.
  const int error = xcb_connection_has_error(connection);
  xcb_disconnect(connection);
  std::string said;
  if (captured) {
    // Without a saved copy descriptor 2 is simply closed. Either way it lets go of the pipe's
    // write end, so the reads below can reach the end.
    if (saved >= 0) {
      ::dup2(saved, STDERR_FILENO);
      ::close(saved);
    } else {
      ::close(STDERR_FILENO);
    }
    ::close(ends[1]);
    char chunk[512];
    for (;;) {
      const ssize_t n = ::read(ends[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // The size is checked before appending: with full chunks, 4096 bytes still admit a ninth
      // chunk, and the tenth read stops at 4608.
      if (n <= 0 || said.size() > 4096) break;
      said.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(ends[0]);
  }
  if (error == 0) return std::string();
  const std::string why = firstLine(said);
  return "the display \"" + std::string(name) +
         "\" cannot be opened: " + (why.empty() ? errorText(error) : why);
}

}  // namespace tessaband::platform::display
