#pragma once
// One end of a message: a plug-in name and, for per-user plug-ins, a user name.
#include <string>

namespace tessaband::plugin {

class MessageActor {
 public:
  MessageActor() = default;
  MessageActor(std::wstring plugin, std::wstring user)
      : m_plugin(std::move(plugin)), m_user(std::move(user)) {}

  std::wstring plugin() const { return m_plugin; }
  std::wstring user() const { return m_user; }

  // The actor id that names the actor's queue: the plug-in name, followed by "__" and the user
  // name when there is one. It holds a user name: log it through logging::toMaskedString.
  std::wstring id() const { return m_user.empty() ? m_plugin : m_plugin + L"__" + m_user; }

  bool operator==(const MessageActor& other) const {
    return m_plugin == other.m_plugin && m_user == other.m_user;
  }
  bool operator!=(const MessageActor& other) const { return !(*this == other); }

 private:
  std::wstring m_plugin;
  std::wstring m_user;
};

}  // namespace tessaband::plugin
