#pragma once
// Runs the GUI application probe (tools/gui_app_probe.cpp) as a child of the test: its own
// environment and working folder, its stdout read line by line, its stderr into a file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tessaband::test {

inline const std::string kProbe = std::string(TB_TOOLS_DIR) + "/gui_app_probe";

class ProbeRun {
 public:
  // Starts the probe with the case word; `environment` is laid over the test's own (an empty value
  // removes the variable); `folder` is its working folder (the test's when empty).
  ProbeRun(const std::string& kase, const std::map<std::string, std::string>& environment,
           const std::filesystem::path& errFile, const std::filesystem::path& folder = {})
      : m_errFile(errFile) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : environment) {
      if (value.empty())
        env.erase(name);
      else
        env[name] = value;
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = kProbe;
    std::string word = kase;
    char* argv[] = {program.data(), word.data(), nullptr};

    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0) return;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (err >= 0) ::dup2(err, 2);
      if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    m_in = toChild[1];
    m_out = fromChild[0];
  }

  ~ProbeRun() {
    if (m_in >= 0) ::close(m_in);
    if (m_pid > 0 && !m_reaped) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) ::close(m_out);
  }

  bool started() const { return m_pid > 0; }

  // Reads lines until `until` came (true) or the time is up or the output ended (false).
  bool readUntil(const std::string& until, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t end;
      while ((end = m_buffer.find('\n')) != std::string::npos) {
        lines.push_back(m_buffer.substr(0, end));
        m_buffer.erase(0, end + 1);
        if (!until.empty() && lines.back() == until) return true;
      }
      if (m_eof || std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{m_out, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char chunk[512];
        const ssize_t n = ::read(m_out, chunk, sizeof chunk);
        if (n <= 0)
          m_eof = true;
        else
          m_buffer.append(chunk, static_cast<size_t>(n));
      }
    }
  }

  void writeLine(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(m_in, text.data(), text.size()) < 0) return;
  }

  // Reads the rest of the output and waits for the end (at most `limit`); the exit code, or -1
  // when the probe was killed.
  int finish(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    readUntil("", limit);
    int status = 0;
    pid_t reaped = 0;
    for (int i = 0; i < 100 && (reaped = ::waitpid(m_pid, &status, WNOHANG)) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (reaped == 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
    }
    m_reaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string errors() const {
    std::ifstream in(m_errFile);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::vector<std::string> lines;

 private:
  std::filesystem::path m_errFile;
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  std::string m_buffer;
  bool m_eof = false;
  bool m_reaped = false;
};

}  // namespace tessaband::test
