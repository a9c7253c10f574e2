#pragma once
// The proxy credentials that the notifier's proxy dialog returns and the main program uses: the
// logon user name of the account the notifier runs as, the proxy user id, the password as typed and
// whether the user wants the credentials kept. The password lives only in memory: it leaves the
// notifier encrypted, and nothing writes it to a log, a file or the registry.
#include <string>
#include <utility>

namespace tessaband::pandrelo {

class ProxyAuthInfo {
 public:
  ProxyAuthInfo(std::wstring logonUserName, std::wstring userId, std::wstring password, bool needRegistration)
      : m_logonUserName(std::move(logonUserName)),
        m_userId(std::move(userId)),
        m_password(std::move(password)),
        m_needRegistration(needRegistration) {}
  virtual ~ProxyAuthInfo() = default;

  std::wstring getLogonUserName() const { return m_logonUserName; }
  std::wstring getUserId() const { return m_userId; }
  std::wstring getPassword() const { return m_password; }
  bool isNeedRegistration() const { return m_needRegistration; }

 private:
  std::wstring m_logonUserName;
  std::wstring m_userId;
  std::wstring m_password;
  bool m_needRegistration;
};

}  // namespace tessaband::pandrelo
