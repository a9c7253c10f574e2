/*
 * Hands out one fixed text over loopback HTTP from a thread of its own. The constructor binds and
 * listens before it starts the thread, so an address from url() can be connected to as soon as the
 * object exists. serve() takes one connection at a time, reads the request head without looking at
 * the path, answers and closes. Script and port do not change after that, so both threads read
 * them without a lock.
 */
#pragma once
// A small HTTP server on 127.0.0.1 for the proxy tests: it answers every request with one
// configuration script. accept() blocks; the destructor shuts the socket down, which wakes it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace tessaband::test {

class ScriptServer {
 public:
  explicit ScriptServer(std::string script) : m_script(std::move(script)) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed address asks for port 0, so the kernel picks a free port and getsockname() reads
    // it back.
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 8) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("no server socket");
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { serve(); });
  }
  ~ScriptServer() {
    ::shutdown(m_fd, SHUT_RDWR);
    // Joining comes before closing, because until then serve() may still call accept4() on this
    // descriptor number.
    m_thread.join();
    ::close(m_fd);
  }
  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + "/" + name;
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      char request[4096];
      std::string head;
      // The head may arrive in pieces, so it is gathered up to its blank line. A closed connection
      // or an error ends the wait.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, request, sizeof request);
        if (n <= 0) break;
        head.append(request, static_cast<std::size_t>(n));
      }
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
          "Content-Length: " +
          std::to_string(m_script.size()) + "\r\nConnection: close\r\n\r\n" + m_script;
      [[maybe_unused]] const ssize_t written = ::write(client, answer.data(), answer.size());
      ::close(client);
    }
  }

  std::string m_script;
  int m_fd = -1;
  int m_port = 0;
  std::thread m_thread;
};

}  // namespace tessaband::test
