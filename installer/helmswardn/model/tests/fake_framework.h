#pragma once
// A stand-in for the main program's plug-in framework in the model's unit tests: built without an
// implementation, the way the stand-alone framework is, it records every system request (the
// autorun reservation and its cancellation included) and answers Complete, an error or nothing, on
// the caller's thread or on a thread of its own. It answers its plug-in name and tells a test when
// it is destroyed.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messaging/MessageError.h"
#include "pluginframework/PluginFramework.h"

namespace tessaband::test {

class FakeFramework : public plugin::PluginFrameworkForN {
 public:
  enum class Answer { Complete, Error, Silent };
  enum class On { Caller, OwnThread };
  struct Call {
    std::string request;    // "notifyInstalled", "notifyUninstalled", "notifyUpdated", "stopProcess",
                            // "activePluginUsers", "enumPlugins", "reserveAutoRun", "cancelAutoRun"
    std::wstring plugin;    // the plug-in name (empty for enumPlugins and the autorun requests)
    std::wstring argument;  // install folder, old version or user name
  };

  FakeFramework() : PluginFrameworkForN(NoImplementation{}) {}
  ~FakeFramework() override {
    if (onDestroyed) onDestroyed();
    releaseHeld();
    joinThreads();
  }

  // How each request is answered (Complete unless set).
  std::function<Answer(const Call&)> answerFor = [](const Call&) { return Answer::Complete; };
  On on = On::Caller;
  // The answer of enumPlugins; a completed notifyInstalled adds its plug-in, as the service does.
  std::map<std::wstring, std::wstring> plugins;
  bool registersInstalls = true;  // false: completes installs that the table never shows
  std::map<std::wstring, std::vector<std::wstring>> users;  // the answer of activePluginUsers
  std::wstring pluginName = L"mtessman";                    // the answer of getPluginName
  std::function<void()> onDestroyed;                        // runs first in the destructor

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  std::vector<std::string> requests() const {
    std::vector<std::string> names;
    for (const auto& c : calls()) names.push_back(c.request);
    return names;
  }

  // Completes every request held back by Answer::Silent now, on a thread of its own, and waits
  // until the callbacks have run.
  void releaseHeld() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      held.swap(m_held);
    }
    std::thread([held] {
      for (const auto& f : held) f();
    }).join();
  }

  void notifyInstalled(const std::wstring& name, const std::wstring& dir, plugin::PlainCallback done,
                       plugin::ErrorCallback error) override {
    answer(
        {"notifyInstalled", name, dir},
        [this, name, done] {
          {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (registersInstalls) plugins.emplace(name, L"1.0.0.0");
          }
          done();
        },
        std::move(error));
  }
  void notifyUninstalled(const std::wstring& name, plugin::PlainCallback done,
                         plugin::ErrorCallback error) override {
    answer({"notifyUninstalled", name, L""}, std::move(done), std::move(error));
  }
  void notifyUpdated(const std::wstring& name, const std::wstring& oldVersion, plugin::PlainCallback done,
                     plugin::ErrorCallback error) override {
    answer({"notifyUpdated", name, oldVersion}, std::move(done), std::move(error));
  }
  void stopProcess(const std::wstring& name, const std::wstring& user, plugin::PlainCallback done,
                   plugin::ErrorCallback error) override {
    answer({"stopProcess", name, user}, std::move(done), std::move(error));
  }
  void activePluginUsers(const std::wstring& name, plugin::UserListCallback done,
                         plugin::ErrorCallback error) override {
    std::vector<std::wstring> list;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      list = users[name];
    }
    answer(
        {"activePluginUsers", name, L""}, [done, list] { done(list); }, std::move(error));
  }
  const std::wstring& getPluginName() const override { return pluginName; }
  void reserveAutoRun(plugin::PlainCallback done, plugin::ErrorCallback error) override {
    answer({"reserveAutoRun", L"", L""}, std::move(done), std::move(error));
  }
  void cancelAutoRun(plugin::PlainCallback done, plugin::ErrorCallback error) override {
    answer({"cancelAutoRun", L"", L""}, std::move(done), std::move(error));
  }
  void enumPlugins(plugin::PluginListCallback done, plugin::ErrorCallback error) override {
    std::map<std::wstring, std::wstring> list;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      list = plugins;
    }
    answer(
        {"enumPlugins", L"", L""}, [done, list] { done(list); }, std::move(error));
  }

 private:
  void answer(const Call& call, std::function<void()> done, plugin::ErrorCallback error) {
    Answer how;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_calls.push_back(call);
      how = answerFor(call);
    }
    std::function<void()> reply;
    switch (how) {
      case Answer::Complete:
        reply = std::move(done);
        break;
      case Answer::Error:
        reply = [error] { error(plugin::MessageError(L"jp.test.service", 5003, L"refused by test")); };
        break;
      case Answer::Silent: {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held.push_back(std::move(done));
        return;
      }
    }
    if (on == On::Caller) {
      reply();
    } else {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_threads.emplace_back(reply);
    }
  }
  void joinThreads() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      threads.swap(m_threads);
    }
    for (auto& t : threads) t.join();
  }

  mutable std::mutex m_mutex;
  std::vector<Call> m_calls;
  std::vector<std::function<void()>> m_held;
  std::vector<std::thread> m_threads;
};

}  // namespace tessaband::test
