// The proxy credentials in use and the providers made from them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "installer/helmswardn/model/ProxySetting.h"
#include "plugins/notifier/shared/ProxyAuthInfo.h"

namespace {

using tessaband::helmswardn::ProxySetting;
using tessaband::pandrelo::ProxyAuthInfo;

// Questions credentials providers made from a ProxySetting and checks both their answers and what
// the questions leave behind in the setting. The ask helper gathers a provider's answer and its
// three output parameters into one value, so that two questions can be compared. A provider says
// yes at most once in these checks and its copies share that, while the URL of each question is
// stored in the setting, so the order of questions matters. The last test writes and asks from two
// threads and checks no values.
struct Asked {
  bool answer;
  std::wstring userId, password;
  bool registration;
};

Asked ask(const tessaband::sorvo::ProxyCredentialsProvider& provider, const std::wstring& url) {
  // The outputs start as "-", which no test uses as a credential, so an output left alone can be
  // told from one filled with an empty string.
  Asked a{false, L"-", L"-", false};
  a.answer = provider(url, a.userId, a.password, a.registration);
  return a;
}

TEST(ProxySettingTest, ProviderAnswersTheFirstQuestionOnlyAndStoresTheUrl) {
  struct Row {
    const char* name;
    const wchar_t* userId;
    const wchar_t* password;
    bool first, second;     // the answers to two questions of one provider
    const wchar_t* filled;  // the user id handed out ("-": outputs untouched)
  };
  // A password alone is enough for a first yes, and the empty user id is then really handed out,
  // hence "" and not "-" in the third row.
  const Row rows[] = {
      {"both", L"alice", L"pw", true, false, L"alice"},
      {"user id only", L"alice", L"", true, false, L"alice"},
      {"password only", L"", L"pw", true, false, L""},
      {"neither", L"", L"", false, false, L"-"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ProxySetting setting;
    setting.setUserId(row.userId);
    setting.setPassword(row.password);
    setting.setRegistration(true);
    const auto provider = setting.createCredentialsProvider();
    const auto copy = provider;  // copies share whether they were asked
    const Asked first = ask(provider, L"http://proxy.test:8080");
    EXPECT_EQ(first.answer, row.first);
    EXPECT_EQ(first.userId, row.filled);
    EXPECT_EQ(setting.getProxyUrl(), L"http://proxy.test:8080");
    // Going through the copy shows that the asked state is shared. The outputs are filled again
    // although the answer is now no.
    const Asked second = ask(copy, L"http://other.test:3128");
    EXPECT_EQ(second.answer, row.second);
    EXPECT_EQ(second.userId, row.filled);
    // In the "neither" row the password would still be "-" and the registration flag false, so
    // these checks would fail there.
    if (std::wstring(row.filled) != L"-") {
      EXPECT_EQ(second.password, row.password);
      EXPECT_TRUE(second.registration);
    }
    EXPECT_EQ(setting.getProxyUrl(), L"http://other.test:3128");
    // A fresh provider is asked for the first time again.
    EXPECT_EQ(ask(setting.createCredentialsProvider(), L"http://proxy.test:8080").answer, row.first);
  }
}

TEST(ProxySettingTest, ProviderOutlivesTheSetting) {
  tessaband::sorvo::ProxyCredentialsProvider provider;
  {
    // The inner scope destroys the setting before the provider is asked, so the provider must
    // reach the user id without it.
    ProxySetting setting;
    setting.setUserId(L"alice");
    provider = setting.createCredentialsProvider();
  }
  EXPECT_TRUE(ask(provider, L"http://proxy.test").answer);
}

TEST(ProxySettingTest, SetTakesTheNotifiersCredentialsAndClearEmptiesEverything) {
  ProxySetting setting;
  const auto info = std::make_shared<ProxyAuthInfo>(L"logon", L"bob", L"secret", true);
  // Both refusals come before any accepted call, so the empty URL and missing user id below show
  // that a refused set stores nothing.
  EXPECT_FALSE(setting.set(L"", info));
  EXPECT_FALSE(setting.set(L"http://proxy.test", nullptr));
  EXPECT_EQ(setting.getProxyUrl(), L"");
  EXPECT_FALSE(setting.isUserIdGiven());

  ASSERT_TRUE(setting.set(L"http://proxy.test", info));
  EXPECT_EQ(setting.getProxyUrl(), L"http://proxy.test");
  EXPECT_EQ(setting.getUserId(), L"bob");
  EXPECT_EQ(setting.getPassword(), L"secret");
  EXPECT_TRUE(setting.isUserIdGiven());
  EXPECT_TRUE(setting.isPasswordGiven());
  EXPECT_TRUE(setting.isRegistration());
  ASSERT_TRUE(
      setting.set(L"http://proxy.test", std::make_shared<ProxyAuthInfo>(L"logon", L"bob", L"s", false)));
  EXPECT_FALSE(setting.isRegistration());

  // The second set left the flag false, so it is raised again to give clear something to reset.
  setting.setRegistration(true);
  setting.clear();
  EXPECT_EQ(setting.getProxyUrl(), L"");
  EXPECT_EQ(setting.getUserId(), L"");
  EXPECT_EQ(setting.getPassword(), L"");
  EXPECT_FALSE(setting.isRegistration());
  EXPECT_FALSE(setting.isUserIdGiven());
  EXPECT_FALSE(setting.isPasswordGiven());
  EXPECT_FALSE(ask(setting.createCredentialsProvider(), L"http://proxy.test").answer);
}

// The screens write and clear while a request's providers read: every answer is one whole state.
TEST(ProxySettingTest, ScreensAndProvidersMayWorkAtOnce) {
  ProxySetting setting;
  std::atomic<bool> stop{false};
  std::thread screens([&] {
    // The lengths cycle through 1 to 40 and 1 to 33, so the pairs keep changing, and every seventh
    // pass empties the setting again.
    for (int i = 0; i < 20000; ++i) {
      setting.setUserId(std::wstring(static_cast<std::size_t>(i % 40) + 1, L'u'));
      setting.setPassword(std::wstring(static_cast<std::size_t>(i % 33) + 1, L'p'));
      if (i % 7 == 0) setting.clear();
      (void)setting.getProxyUrl();
    }
    stop = true;
  });
  int answered = 0;
  while (!stop) {
    const Asked a =
        ask(setting.createCredentialsProvider(), std::wstring(static_cast<std::size_t>(answered % 50), L'x'));
    if (a.answer) ++answered;
  }
  screens.join();
  // The count depends on how the threads are scheduled and may be 0, so it is not compared with
  // anything.
  SUCCEED() << answered;
}

}  // namespace
