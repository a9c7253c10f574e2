#pragma once
// The proxy credentials the engine uses, shared by the updater, its requests, the module
// initialiser, the model facade and the proxy screens, and the credentials provider that every
// request to the download module gets for an HTTP 407.
//
// Threads: the screens fill and clear the setting on the GUI thread while providers read it on the
// request thread. Every field lies behind one mutex; the getters return copies; a provider stores
// the proxy URL and reads the credentials in one locked step. The plain password stays in memory:
// nothing here logs or stores it.
#include <memory>
#include <mutex>
#include <string>

#include "installer/helmswardn/sorvo/SorvoAPI.h"

namespace tessaband::pandrelo {
class ProxyAuthInfo;
}

namespace tessaband::helmswardn {

namespace internal {
struct ProxySettingState;
}

class ProxySetting {
 public:
  // Empty texts and false flags.
  ProxySetting();
  virtual ~ProxySetting();
  ProxySetting(const ProxySetting&) = delete;
  ProxySetting& operator=(const ProxySetting&) = delete;

  // Stores the URL, the user id and the password of `info`, sets both given-flags and takes its
  // need-registration flag as the registration flag. False, nothing changed, for an empty URL or a
  // missing record.
  bool set(const std::wstring& proxyUrl, const std::shared_ptr<tessaband::pandrelo::ProxyAuthInfo>& info);

  // A provider bound to this setting (it keeps the setting's state alive). Asked with a proxy URL,
  // it stores the URL; with both user id and password empty it answers false; otherwise it fills
  // the credentials and the registration flag and answers true the first time it is asked, false
  // (outputs filled) afterwards.
  sorvo::ProxyCredentialsProvider createCredentialsProvider() const;

  // Empties every field at once.
  void clear();

  std::wstring getProxyUrl() const;
  std::wstring getUserId() const;
  std::wstring getPassword() const;
  bool isRegistration() const;
  bool isUserIdGiven() const;
  bool isPasswordGiven() const;

  void setProxyUrl(const std::wstring& url);
  void setUserId(const std::wstring& userId);
  void setPassword(const std::wstring& password);
  void setRegistration(bool registration);
  void setUserIdGiven(bool given);
  void setPasswordGiven(bool given);

 private:
  std::shared_ptr<internal::ProxySettingState> m_state;
};

}  // namespace tessaband::helmswardn
