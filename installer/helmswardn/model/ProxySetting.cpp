/*
 * Keeps the proxy URL, the credentials and their flags in one mutex-guarded state object held by a
 * shared pointer, so the setting and the providers made from it work on the same values. set() and
 * clear() change the whole record under a single lock, while the single-field getters and setters
 * each take the lock on their own through read() and write(). A provider captures the state rather
 * than the ProxySetting, so it sees later changes and may outlive the setting.
 */
#include "installer/helmswardn/model/ProxySetting.h"

#include <atomic>

#include "common/ThreadAnnotations.h"
#include "plugins/notifier/shared/ProxyAuthInfo.h"

namespace tessaband::helmswardn {

namespace internal {

struct ProxySettingState {
  // Mutable, because read() locks it through a const reference.
  mutable Mutex mutex;
  std::wstring proxyUrl GUARDED_BY(mutex);
  std::wstring userId GUARDED_BY(mutex);
  std::wstring password GUARDED_BY(mutex);
  bool registration GUARDED_BY(mutex) = false;
  bool userIdGiven GUARDED_BY(mutex) = false;
  bool passwordGiven GUARDED_BY(mutex) = false;
};

}  // namespace internal

namespace {

// The field is chosen by member pointer, so one function serves the texts and the flags. The copy
// is made while the lock is held; two getter calls in a row are two locks, and a set() may fall
// between them.
template <typename T>
T read(const internal::ProxySettingState& state, T internal::ProxySettingState::*field) {
  MutexLock lock(state.mutex);
  return state.*field;
}

// T is deduced from the field and from the value, so both must have exactly the same type; a wide
// string literal for a text field would not compile.
template <typename T>
void write(internal::ProxySettingState& state, T internal::ProxySettingState::*field, const T& value) {
  MutexLock lock(state.mutex);
  state.*field = value;
}

}  // namespace

ProxySetting::ProxySetting() : m_state(std::make_shared<internal::ProxySettingState>()) {}
ProxySetting::~ProxySetting() = default;

bool ProxySetting::set(const std::wstring& proxyUrl,
                       const std::shared_ptr<tessaband::pandrelo::ProxyAuthInfo>& info) {
  if (proxyUrl.empty() || !info) return false;
  // The texts are copied into locals first, so the locked part only has to move them in.
  std::wstring userId = info->getUserId();
  std::wstring password = info->getPassword();
  MutexLock lock(m_state->mutex);
  m_state->proxyUrl = proxyUrl;
  m_state->userId = std::move(userId);
  m_state->password = std::move(password);
  // Set even when the record's text is empty: a true flag says that a record was supplied, not
  // that it had content.
  m_state->userIdGiven = true;
  m_state->passwordGiven = true;
  m_state->registration = info->isNeedRegistration();
  return true;
}

sorvo::ProxyCredentialsProvider ProxySetting::createCredentialsProvider() const {
  // The asked flag is shared by every copy of the provider: the request may copy it between two
  // questions.
  auto asked = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<internal::ProxySettingState> state = m_state;
  return [state, asked](const std::wstring& proxyUrl, std::wstring& userId, std::wstring& password,
                        bool& registration) {
    // The first question uses up the single true answer, even when it finds no credentials and
    // returns false below.
    const bool askedBefore = asked->exchange(true);
    MutexLock lock(state->mutex);
    // Stored before the credentials are looked at, so getProxyUrl() names the asking proxy even
    // when the answer is false.
    state->proxyUrl = proxyUrl;
    if (state->userId.empty() && state->password.empty()) return false;
    userId = state->userId;
    password = state->password;
    registration = state->registration;
    return !askedBefore;
  };
}

// Empties the state in place instead of replacing it, so providers already handed out find no
// credentials from here on.
void ProxySetting::clear() {
  MutexLock lock(m_state->mutex);
  m_state->proxyUrl.clear();
  m_state->userId.clear();
  m_state->password.clear();
  m_state->registration = false;
  m_state->userIdGiven = false;
  m_state->passwordGiven = false;
}

std::wstring ProxySetting::getProxyUrl() const {
  return read(*m_state, &internal::ProxySettingState::proxyUrl);
}
std::wstring ProxySetting::getUserId() const { return read(*m_state, &internal::ProxySettingState::userId); }
std::wstring ProxySetting::getPassword() const {
  return read(*m_state, &internal::ProxySettingState::password);
}
bool ProxySetting::isRegistration() const {
  return read(*m_state, &internal::ProxySettingState::registration);
}
bool ProxySetting::isUserIdGiven() const { return read(*m_state, &internal::ProxySettingState::userIdGiven); }
bool ProxySetting::isPasswordGiven() const {
  return read(*m_state, &internal::ProxySettingState::passwordGiven);
}

void ProxySetting::setProxyUrl(const std::wstring& url) {
  write(*m_state, &internal::ProxySettingState::proxyUrl, url);
}
void ProxySetting::setUserId(const std::wstring& userId) {
  write(*m_state, &internal::ProxySettingState::userId, userId);
}
void ProxySetting::setPassword(const std::wstring& password) {
  write(*m_state, &internal::ProxySettingState::password, password);
}
void ProxySetting::setRegistration(bool registration) {
  write(*m_state, &internal::ProxySettingState::registration, registration);
}
void ProxySetting::setUserIdGiven(bool given) {
  write(*m_state, &internal::ProxySettingState::userIdGiven, given);
}
void ProxySetting::setPasswordGiven(bool given) {
  write(*m_state, &internal::ProxySettingState::passwordGiven, given);
}

}  // namespace tessaband::helmswardn
