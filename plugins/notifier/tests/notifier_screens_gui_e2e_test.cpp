// What the user sees, in English, Japanese and Arabic: the tray icon, the balloon (drawn by dunst)
// and the proxy dialog of the real notifier, three pictures a language, with the dialog's layout
// checked for clipped and overlapping controls by its look: mirrored under Arabic; and the proxy
// dialog walked by the keyboard with and without a window manager, its texts at the start of their
// controls (the right under Arabic), and so what was typed in its fields.
#include "plugins/notifier/tests/notifier_e2e_fixture.h"
#include "testsupport/gui/accessibility_bus.h"
#include "testsupport/gui/window_manager.h"

using namespace notifier_test;
namespace gui = tessaband::test::gui;

namespace {

class NotifierScreens : public NotifierE2eTest, public ::testing::WithParamInterface<const char*> {
 protected:
  tessaband::test::DesktopServer server() const override { return tessaband::test::DesktopServer::dunst; }
  std::string language() const override { return GetParam(); }
  std::string tag() const { return language().substr(0, 2); }

  // The first mapped top-level window whose title holds the text, with its place.
  std::optional<wxRect> windowPlace(const std::string& search) {
    const std::string id = xdotool({"search", "--onlyvisible", "--name", search});
    if (id.empty()) return std::nullopt;
    const std::string geometry = xdotool({"getwindowgeometry", "--shell", id.substr(0, id.find('\n'))});
    int x = 0, y = 0, w = 0, h = 0;
    std::istringstream in(geometry);
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = line.substr(0, eq);
      const int value = std::atoi(line.c_str() + eq + 1);
      if (name == "X") x = value;
      if (name == "Y") y = value;
      if (name == "WIDTH") w = value;
      if (name == "HEIGHT") h = value;
    }
    if (w <= 0 || h <= 0) return std::nullopt;
    return wxRect(x, y, w, h);
  }
};

TEST_P(NotifierScreens, TrayIconBalloonAndProxyDialog) {
  const auto sleeper = startAwaitedProcess(user, 60);
  ASSERT_TRUE(sleeper);
  const fs::path out =
      startClient(user, {updateCase(0, 0, (h.opt() / "probe" / "probe.sh").string(), *sleeper)});
  ASSERT_EQ(lines(out, 1).size(), 1u) << diagnostics();
  // dunst draws the balloon at the top right; the tray host sits at the bottom right.
  std::optional<wxRect> balloon;
  ASSERT_TRUE(tessaband::test::eventually([&] { return (balloon = windowPlace("Dunst")).has_value(); },
                                          tessaband::platform::testing::kHelperStartLimit))
      << "no balloon on the screen";
  std::this_thread::sleep_for(1500ms);
  const wxImage screen = gui::grabScreen();
  gui::saveScreenshot(screen.GetSubImage(*balloon), tag() + "_balloon");
  const wxSize size(screen.GetWidth(), screen.GetHeight());
  gui::saveScreenshot(screen.GetSubImage(wxRect(size.x - 160, size.y - 48, 160, 48)), tag() + "_tray_icon");

  json ask{{"resource", "/notification/proxy/"},
           {"data",
            {{"key_proxy_url", "http://proxy.example.test:8080"},
             {"key_proxy_auth_first_try", false},
             {"key_last_proxy_user_id", "tessa"},
             {"key_last_need_proxy_registration", true},
             {"key_proxy_request_function", "key_proxy_request_function_auto_update"}}}};
  const fs::path proxy = startClient(user, {ask});
  std::optional<wxRect> dialog;
  auto found = [&] {
    for (const auto& w : gui::topLevelWindows(xvfb.display())) {
      if (!w.mapped || w.title.empty() || w.title.find("unst") != std::string::npos) continue;
      if (w.title.find("trayer") != std::string::npos || w.title == "panel") continue;
      if ((dialog = windowPlace(w.title))) return true;
    }
    return false;
  };
  ASSERT_TRUE(tessaband::test::eventually(found, 30s)) << "no proxy dialog";
  std::this_thread::sleep_for(1500ms);
  gui::saveScreenshot(gui::grabScreen(*dialog), tag() + "_proxy_dialog");
  xdotool({"key", "Escape"});
  const auto answer = lines(proxy, 1);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["code"], 4);
  tessaband::platform::terminateProcess(*sleeper);
  tessaband::platform::waitChild(*sleeper, true);
}

INSTANTIATE_TEST_SUITE_P(Languages, NotifierScreens,
                         ::testing::Values("en_US.UTF-8", "ja_JP.UTF-8", "ar_EG.UTF-8"),
                         [](const auto& info) { return std::string(info.param).substr(0, 2); });

}  // namespace

namespace {

// The proxy dialog of the real notifier walked by the keyboard only, in each language, with and
// without a window manager: the focus goes round its controls by Tab, each stop showing the focus,
// and back by Shift+Tab (flow-driver's cycle); the user id and the password typed with Tab between
// them come back whole after Return.
class NotifierKeyboardRoad : public NotifierE2eTest,
                             public ::testing::WithParamInterface<std::tuple<const char*, bool>> {
 protected:
  std::string language() const override { return std::get<0>(GetParam()); }
};

TEST_P(NotifierKeyboardRoad, TheProxyDialogIsWalkedByTheKeyboard) {
  const bool withManager = std::get<1>(GetParam());
  std::unique_ptr<tessaband::test::WindowManager> manager;
  if (withManager) {
    manager = std::make_unique<tessaband::test::WindowManager>(xvfb.display(), (h.root() / "wm").string());
    ASSERT_TRUE(manager->running());
  }
  // The desktop's accessibility interface, on the session's bus: flow-driver reads the places of
  // the dialog's texts there.
  const tessaband::test::AccessibilityBus accessibility(xvfb.display(), (h.root() / "desktop").string(),
                                                        desktop->busAddress(), user.uid, user.gid);
  ASSERT_TRUE(accessibility.running());
  constexpr char kUserId[] = "tessa";
  constexpr char kPassword[] = "Pw8xQ2vR";
  json ask{{"resource", "/notification/proxy/"},
           {"data",
            {{"key_proxy_url", "http://proxy.example.test:8080"},
             {"key_proxy_auth_first_try", false},
             {"key_last_proxy_user_id", ""},
             {"key_last_need_proxy_registration", false},
             {"key_proxy_request_function", "key_proxy_request_function_auto_update"}}}};
  const fs::path proxy = startClient(user, {ask});
  std::string title;
  auto found = [&] {
    for (const auto& w : gui::topLevelWindows(xvfb.display())) {
      if (!w.mapped || w.title.empty() || w.title.find("unst") != std::string::npos) continue;
      if (w.title.find("trayer") != std::string::npos || w.title == "panel" || w.title == "Openbox") continue;
      title = w.title;
      return true;
    }
    return false;
  };
  ASSERT_TRUE(tessaband::test::eventually(found, 30s)) << "no proxy dialog";
  const std::string tag = language().substr(0, 2) + (withManager ? "-openbox" : "-nowm");
  json road{{"steps",
             {{{"window", title},
               {"shot", "proxy"},
               {"settle_ms", 800},
               {"cycle", 12},
               {"sides", language().rfind("ar", 0) == 0 ? "right" : "left"},
               {"keys", {std::string("text:") + kUserId, "Tab", std::string("text:") + kPassword, "Tab"}}},
              // With the focus on the box below them, the fields follow the screen, as in the main
              // program's dialog: the password's dots stand at its start (the right under Arabic),
              // and a Latin user id reads in its own order, from the left in every language; back on
              // the password, Return confirms.
              {{"window", title},
               {"shot", "proxy-typed"},
               {"settle_ms", 300},
               {"field_sides", language().rfind("ar", 0) == 0 ? "right" : "left"},
               {"keys", {"shift+Tab", "Return"}},
               {"gone", true}}}},
            // The notifier runs as the user, whose account alone its accessibility interface answers.
            {"accessibility_account", {user.uid, user.gid}}};
  const fs::path file = h.root() / "proxy-road.json";
  std::ofstream(file) << road.dump(2);
  const fs::path shots = fs::path(gui::screenshotFolder()) / "notifier" / ("keys-" + tag);
  std::string output;
  const int rc = tessaband::platform::testing::runCollectingOutput(
      {"/usr/bin/env", "DISPLAY=" + xvfb.display(),
       "AT_SPI_BUS_ADDRESS=" + accessibility.accessibilityAddress(),
       (fs::path(TB_BINARY_DIR) / "testsupport" / "gui" / "flow-driver").string(), "--road", file.string(),
       "--out", shots.string()},
      output);
  EXPECT_EQ(rc, 0) << output;
  // The user id, the password, the box to keep them, OK and Cancel.
  EXPECT_NE(output.find("stops proxy 5\n"), std::string::npos) << output;
  // Every static text stands at the start of its control: the right under Arabic.
  EXPECT_NE(output.find("sides proxy 0\n"), std::string::npos) << output;
  EXPECT_EQ(output.find("texts proxy 0\n"), std::string::npos) << output;
  if (language().rfind("ar", 0) == 0) {
    EXPECT_NE(output.find("texts proxy-typed-fields 2\nsides proxy-typed-fields 1\n"), std::string::npos)
        << output;
    EXPECT_NE(output.find("side proxy-typed-fields side: text field 1 ("), std::string::npos) << output;
  } else {
    EXPECT_NE(output.find("texts proxy-typed-fields 2\nsides proxy-typed-fields 0\n"), std::string::npos)
        << output;
  }
  const auto answer = lines(proxy, 1);
  ASSERT_EQ(answer.size(), 1u) << diagnostics();
  EXPECT_EQ(answer[0]["result"], "complete") << answer[0].dump();
  EXPECT_EQ(answer[0]["data"]["key_result_proxy_user_id"], kUserId);
  EXPECT_EQ(answer[0]["password"], kPassword);
}

INSTANTIATE_TEST_SUITE_P(Desktops, NotifierKeyboardRoad,
                         ::testing::Combine(::testing::Values("en_US.UTF-8", "ja_JP.UTF-8", "ar_EG.UTF-8"),
                                            ::testing::Values(false, true)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)).substr(0, 2) +
                                  (std::get<1>(info.param) ? "_Openbox" : "_NoWindowManager");
                         });

}  // namespace
