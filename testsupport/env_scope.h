#pragma once
// Environment variables set for one scope: each variable a test sets gets its earlier value (or
// its absence) back when the scope ends, and the time zone is read again.
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>

namespace tessaband::test {

class EnvScope {
 public:
  EnvScope() = default;
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

  // Sets `name` to `value`, or unsets it for a null value.
  void set(const char* name, const char* value) {
    if (!m_saved.count(name)) {
      const char* old = std::getenv(name);
      m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Only LANG (and LANGUAGE when given) speak for the user.
  void setLanguage(const char* lang, const char* language = nullptr) {
    set("LC_ALL", nullptr);
    set("LC_MESSAGES", nullptr);
    set("LANGUAGE", language);
    set("LANG", lang);
  }
  ~EnvScope() {
    for (auto& [name, value] : m_saved) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    ::tzset();
  }

 private:
  std::map<std::string, std::optional<std::string>> m_saved;
};

}  // namespace tessaband::test
