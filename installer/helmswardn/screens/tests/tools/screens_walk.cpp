// The main program's screens on real windows: GUIApp runs the whole flow from createGUIAppInfo
// through SetupHelper::runGui, over a ModelAPI of the engine doubles, with the shipped wording,
// layouts and pictures beside this program; the walk plays the engine's requests and acts on the
// windows as a new user would.
//
//   screens_walk --report <fd> --test <name> --scenario <name> --plugin-json <path>
//                --work <folder> [--stderr <file>]
//
// Scenarios: "tour" (every screen once), "launch" (the splash, the five pages, OK), "latest" (a
// check from the main dialog that finds nothing newer), "update" (a check that finds an update,
// its overlaid wording, the download and the hand-over to the setup program), "forced" (the
// server asks for the update first: only the forced-update dialog, then the download, cancelled),
// "launchfail" (a download whose setup program cannot be launched), "diskfull" (a download whose
// package cannot be unpacked on a full disk: the error with its cause), "answers" (a cancelled
// download, a retry after a network error, the proxy's credentials, a failed registration
// retried). The language is LANG's, set as the toolkit's locale before the toolkit starts, as the
// program sets it; the destination that of the plugin.json; the work folder takes
// the update information.
//
// Report lines: "step: ..." for every step; per screen "faults <screen> <n>" (and "fault ..."),
// "sides <screen> <n>" (and "side ..."), "direction <screen> ltr|rtl", "mismatches <screen> <n>" (and
// "mismatch ..."), and the screenshot ScreensWalk.<test>.<lang>_<screen>.png; "about ltr|rtl" for the about
// text; at the end "exit <code>" and one "engine <call>" per call the engine doubles saw. A locale the
// toolkit cannot set ends the walk with code 4, a walk that does not end within 150 s with code 3.
#include <unistd.h>

#include <wx/app.h>
#include <wx/intl.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/StringUtl.h"
#include "common/UILanguage.h"
#include "flowui/Flow.h"
#include "flowui/UIConstants.h"
#include "installer/helmswardn/model/Repository.h"
#include "installer/helmswardn/model/tests/engine_doubles.h"
#include "installer/helmswardn/model/tests/fake_framework.h"
#include "installer/helmswardn/program/GUIApp.h"
#include "installer/helmswardn/program/SetupHelper.h"
#include "installer/helmswardn/screens/ScreenDeclarations.h"
#include "installer/helmswardn/screens/tests/tools/walk_driver.h"
#include "programhelpers/Destination.h"
#include "programhelpers/ModuleUtl.h"
#include "wording/LangDBManager.h"

namespace {

namespace fs = std::filesystem;
namespace hw = tessaband::helmswardn;
using tessaband::test::ScriptedRequest;
using tessaband::test::walk::Driver;

const std::wstring& g_xrcPath = ModuleUtl::initXrcPath();

Driver g_driver;

// What the user types into the proxy dialog; the password must show in no output of the walk.
const char* const kWalkUserId = "walkuser";
const char* const kWalkPassword = "pw7319quietly";

struct Walk {
  std::string scenario;
  fs::path work;
  std::shared_ptr<tessaband::test::EngineDoubles> doubles =
      std::make_shared<tessaband::test::EngineDoubles>();
  std::shared_ptr<hw::ModelAPI> model;
  std::shared_ptr<LangDBManager> wording;
  std::shared_ptr<DESTINATION::Destination> destination;
  std::shared_ptr<tessaband::flowui::DialogInfo> tree;
  std::unique_ptr<wxLocale> locale;
  std::size_t requestsSeen = 0;
};

Walk* g_walk = nullptr;

std::string u8(const std::wstring& text) { return StringUtl::toUtf8(text); }

// ---- the steps ----

using Next = std::function<void()>;
using Step = std::function<void(Next)>;
using Steps = std::vector<Step>;

void run(std::shared_ptr<Steps> steps, std::size_t at = 0) {
  if (at >= steps->size()) return;
  (*steps)[at]([steps, at] { run(steps, at + 1); });
}

Step say(const std::string& line) {
  return [line](Next next) {
    g_driver.step(line);
    next();
  };
}

// The screen shows: its checks and screenshot.
Step screen(const std::wstring& panel, const std::string& name, int settleMs = 700) {
  return [panel, name, settleMs](Next next) {
    g_driver.whenShown(
        panel,
        [panel, name, next] {
          g_driver.step("shown " + name);
          const auto* declaration = tessaband::test::walk::findPanelInfo(*g_walk->tree, panel);
          const auto* dialog = tessaband::test::walk::findDialogOf(*g_walk->tree, panel);
          g_driver.check(name, panel, declaration, dialog ? dialog->getName() : std::wstring(),
                         *g_walk->wording->getLangDB(), *g_walk->tree->getModels());
          next();
        },
        15000, settleMs);
  };
}

Step click(const std::wstring& panel, const char* control) {
  return [panel, control](Next next) {
    g_driver.clickControl(panel, control, [next] { g_driver.after(300, next); });
  };
}

Step gone(const std::wstring& panel) {
  return [panel](Next next) { g_driver.whenGone(panel, next); };
}

// A page of the main dialog's list book, by its place.
Step page(int index) {
  return [index](Next next) {
    wxWindow* top = nullptr;
    if (auto* host = Driver::panel(L"maindialog_button_panel")) top = wxGetTopLevelParent(host);
    auto* list = top ? dynamic_cast<wxListView*>(wxWindow::FindWindowByName("listCtrl", top)) : nullptr;
    if (!list) g_driver.fail("the list of the main dialog's book is missing");
    wxRect item;
    if (!list->GetItemRect(index, item)) g_driver.fail("the book has no page " + std::to_string(index));
    g_driver.click(
        list, [next] { g_driver.after(400, next); },
        wxPoint(item.x + item.width / 2, item.y + item.height / 2));
  };
}

// The next request the screens post, started as the request thread would.
Step posted() {
  return [](Next next) {
    g_driver.when([] { return g_walk->doubles->updater->requests().size() > g_walk->requestsSeen; },
                  [next] {
                    ++g_walk->requestsSeen;
                    g_walk->doubles->updater->lastRequest()->start();
                    g_driver.after(200, next);
                  },
                  "no request was posted");
  };
}

// What the engine says made the unpacking of a package fail on a full disk.
constexpr wchar_t kFullDiskCause[] = L"bin/a.dll: No space left on device";

Step request(std::string what, std::function<void(ScriptedRequest&)> act) {
  return [what, act](Next next) {
    g_driver.step("engine: " + what);
    act(*g_walk->doubles->updater->lastRequest());
    g_driver.after(300, next);
  };
}

std::shared_ptr<tessaband::sorvo::SoftInfo> softInfo(const std::string& version) {
  nlohmann::json list = nlohmann::json::array();
  list.push_back({{"basic_soft_info", {{"software_id", "TB-SOFT-0001"}, {"version", version}}}});
  return tessaband::sorvo::SoftInfo::parseList(list).at(0);
}

Step offer(const std::string& version) {
  return request("offers " + version, [version](ScriptedRequest& r) {
    r.complete(hw::SoftInfoResult{softInfo(version), std::make_shared<tessaband::sorvo::SoftExtInfo>()});
  });
}

Step failWith(const std::string& what, const hw::error::Message& message) {
  return request("fails with " + what, [message](ScriptedRequest& r) {
    r.fail(hw::result::code::check_update_fail(),
           hw::error::ErrorDetails(hw::error::code::unspecified(), message, L"", L""));
  });
}

Step progress(std::uint32_t percent, std::wstring downloaded = L"", std::wstring total = L"") {
  return request("at " + std::to_string(percent),
                 [=](ScriptedRequest& r) { r.progress(percent, downloaded, total); });
}

// The shown text of a control against an expected text.
Step expectLabel(const std::wstring& panel, const char* control, std::function<std::wstring()> expected,
                 const std::string& what) {
  return [=](Next next) {
    wxWindow* window = Driver::control(panel, control);
    const std::wstring shown = window ? window->GetLabel().ToStdWstring() : L"";
    g_driver.report(std::string("label ") + what + " " +
                    (shown == expected() ? "ok" : "differs: " + u8(shown)));
    next();
  };
}

Step aboutDirection() {
  return [](Next next) {
    wxWindow* about = Driver::control(L"about", "about_lisence_text");
    if (!about) g_driver.fail("no about text");
    g_driver.report(std::string("about ") +
                    (about->GetLayoutDirection() == wxLayout_RightToLeft ? "rtl" : "ltr"));
    next();
  };
}

// The five pages of the main dialog, each checked.
void visitPages(Steps& s) {
  s.push_back(screen(L"available_program", "available_program"));
  const std::vector<std::pair<std::wstring, std::string>> pages = {
      {L"update_settings", "update_settings"},
      {L"updatable_drivers_notification", "updatable_drivers_notification"},
      {L"log_transmission", "log_transmission"},
      {L"about", "about"}};
  for (std::size_t i = 0; i < pages.size(); ++i) {
    s.push_back(page(static_cast<int>(i + 1)));
    s.push_back(screen(pages[i].first, pages[i].second));
  }
  s.push_back(aboutDirection());
  s.push_back(page(0));
}

// A check from the main dialog, shown at 40 %.
void startCheck(Steps& s, bool screenshot) {
  s.push_back(click(L"available_program", "available_program_check_update_btn"));
  s.push_back(posted());
  s.push_back(progress(40));
  if (screenshot) {
    s.push_back(screen(L"check_update", "check_update"));
  } else {
    s.push_back([](Next next) { g_driver.whenShown(L"check_update", next); });
  }
}

// The update information of a newer product, with a wording that lays a test text over the
// updatable list's message.
void prepareUpdate() {
  const fs::path info = g_walk->work / "ext_info";
  fs::create_directories(info / "wording");
  nlohmann::json overlay = {{"updatable_program_message", "Overlaid test wording"}};
  std::ofstream(info / "wording" / (u8(g_walk->wording->getLanguage()) + ".json")) << overlay.dump();
  g_walk->doubles->updater->extractedPath = (info / "ubek.json").wstring();
  g_walk->doubles->programs->updatable = {std::make_shared<hw::ProgramInfo>(
      L"$Tessaband", L"1.0.0.0", L"", L"Tessaband_description", L"2.0.0.0", 1)};
}

// The shown text of a control: a text field's value, any other control's label.
std::wstring shownText(const std::wstring& panel, const char* control) {
  wxWindow* window = Driver::control(panel, control);
  if (auto* field = dynamic_cast<wxTextCtrl*>(window)) return field->GetValue().ToStdWstring();
  return window ? window->GetLabel().ToStdWstring() : std::wstring();
}

Step type(const std::wstring& panel, const char* control, std::string text) {
  return [panel, control, text](Next next) {
    g_driver.typeInto(Driver::control(panel, control), wxString::FromUTF8(text.c_str()),
                      [next] { g_driver.after(300, next); });
  };
}

Step whenShownOnly(const std::wstring& panel) {
  return [panel](Next next) { g_driver.whenShown(panel, next); };
}

// The status of the last request: 1 running, 2 paused, 4 interrupted.
Step requestStatus(const std::string& what) {
  return [what](Next next) {
    g_driver.report("request " + what + " " +
                    std::to_string(g_walk->doubles->updater->lastRequest()->status()));
    next();
  };
}

bool settingWritten() {
  for (const auto& entry : g_walk->doubles->journal->entries()) {
    if (entry.rfind("repository.writeAutoUpdateSetting", 0) == 0) return true;
  }
  return false;
}

// The answers a user gives to the dialogs, in one run: a download cancelled after a "no" (5), a
// retry after a network error (6), the proxy's credentials, refused twice, then given up (7), and
// a change of mode whose registration fails once (9).
void answers(Steps& s) {
  const std::wstring main = L"maindialog_button_panel";
  // 5: the splash finds an update; its download is cancelled.
  s.push_back([](Next next) {
    prepareUpdate();
    next();
  });
  s.push_back(posted());
  s.push_back(offer("2.0.0.0"));
  s.push_back(whenShownOnly(L"updatable_program"));
  s.push_back(click(L"updatable_program", "update"));
  s.push_back(posted());
  s.push_back(progress(21, L"1.0", L"12.8"));
  s.push_back(whenShownOnly(L"download_installer"));
  s.push_back(click(L"download_installer", "cancel"));
  s.push_back(screen(L"cancel_dialog", "download_cancel_question"));
  s.push_back(requestStatus("asked"));
  s.push_back(click(L"cancel_dialog", "negative_button"));
  s.push_back(gone(L"cancel_dialog"));
  s.push_back(requestStatus("after no"));
  s.push_back(progress(60, L"7.7", L"12.8"));
  s.push_back(screen(L"download_installer", "download_resumed"));
  s.push_back(click(L"download_installer", "cancel"));
  s.push_back(whenShownOnly(L"cancel_dialog"));
  s.push_back(click(L"cancel_dialog", "positive_button"));
  s.push_back(gone(L"download_installer"));
  s.push_back(requestStatus("after yes"));
  s.push_back(screen(L"available_program", "available_after_cancel"));
  s.push_back(expectLabel(
      L"available_program", "available_program_check_update_message",
      [] { return g_walk->wording->getLangDB()->lookup(L"available_program_check_update_message", {}); },
      "check message"));

  // 6: no network, then a retry that finds nothing newer.
  startCheck(s, false);
  s.push_back(failWith("no network", hw::error::message::cant_connect_network()));
  s.push_back(screen(L"try_again_error", "check_try_again_error"));
  s.push_back(click(L"try_again_error", "positive_button"));
  s.push_back(gone(L"try_again_error"));
  s.push_back(posted());
  s.push_back(offer("1.0.0.0"));
  s.push_back(screen(L"latest_tessaband", "latest_after_retry"));
  s.push_back(click(L"latest_tessaband", "positive_button"));
  s.push_back(gone(L"latest_tessaband"));

  // 7: the proxy refuses; the credentials go with the retry; a second refusal asks again.
  const std::wstring proxy = L"proxy_authentication_dialog";
  startCheck(s, false);
  s.push_back([](Next next) {
    g_walk->doubles->proxySetting->setProxyUrl(L"http://proxy.example:8080");
    next();
  });
  s.push_back(failWith("a proxy refusal", hw::error::message::proxy_authentication_required()));
  s.push_back(screen(proxy, "proxy_first"));
  s.push_back([proxy](Next next) {
    const std::wstring message = shownText(proxy, "proxy_authentication_message");
    g_driver.report(
        std::string("proxy names the server ") +
        (message.find(L"http://proxy.example:8080") != std::wstring::npos ? "yes" : "no: " + u8(message)));
    next();
  });
  s.push_back(type(proxy, "proxy_authentication_userid", kWalkUserId));
  s.push_back(type(proxy, "proxy_authentication_password", kWalkPassword));
  s.push_back(click(proxy, "positive_button"));
  s.push_back(gone(proxy));
  s.push_back([](Next next) {
    g_driver.when([] { return g_walk->doubles->updater->requests().size() > g_walk->requestsSeen; },
                  [next] {
                    const auto& setting = *g_walk->doubles->proxySetting;
                    g_driver.report("retry user " + u8(setting.getUserId()));
                    g_driver.report(std::string("retry password ") +
                                    (u8(setting.getPassword()) == kWalkPassword ? "typed" : "other"));
                    next();
                  },
                  "the proxy answer started no retry");
  });
  s.push_back(posted());
  s.push_back(failWith("a second proxy refusal", hw::error::message::proxy_authentication_required()));
  s.push_back(screen(proxy, "proxy_second"));
  s.push_back(expectLabel(
      proxy, "proxy_authentication_message",
      [] {
        return g_walk->wording->getLangDB()->lookup(L"proxy_authentication_second_message",
                                                    {{L"$proxysever", L"http://proxy.example:8080"}});
      },
      "second proxy message"));
  s.push_back([proxy](Next next) {
    g_driver.report(std::string("password field ") +
                    (shownText(proxy, "proxy_authentication_password").empty() ? "empty" : "filled"));
    next();
  });
  s.push_back(click(proxy, "negative_button"));
  s.push_back(screen(L"cancel_dialog", "proxy_cancel_question"));
  s.push_back(click(L"cancel_dialog", "positive_button"));
  s.push_back(gone(proxy));
  s.push_back(gone(L"check_update"));
  s.push_back(say("the proxy dialog closed"));

  // 9: a change of mode whose registration finds no network once.
  s.push_back(page(1));
  s.push_back(screen(L"update_settings", "update_settings"));
  s.push_back(click(L"update_settings", "update_settings_auto_update_notify"));
  s.push_back([](Next next) {
    g_walk->doubles->updater->registerCode = hw::result::code::set_autoupdate_setting_fail();
    g_walk->doubles->updater->registerDetails = hw::error::ErrorDetails(
        hw::error::code::unspecified(), hw::error::message::cant_connect_network(), L"", L"");
    next();
  });
  s.push_back(click(main, "ok"));
  s.push_back(screen(L"try_again_error", "settings_try_again_error"));
  s.push_back([](Next next) {
    g_driver.report(std::string("setting written before the retry ") + (settingWritten() ? "yes" : "no"));
    g_walk->doubles->updater->registerCode = hw::result::code::succes();
    g_walk->doubles->updater->registerDetails.reset();
    next();
  });
  s.push_back(click(L"try_again_error", "positive_button"));
}

std::shared_ptr<Steps> scenario(const std::string& name) {
  auto steps = std::make_shared<Steps>();
  Steps& s = *steps;
  const std::wstring main = L"maindialog_button_panel";
  if (name == "tour") {
    // The splash after an update stays half a second.
    s.push_back(screen(L"launch_program", "launch_program", 150));
    s.push_back(screen(L"updated_program", "updated_program"));
    s.push_back(click(L"updated_program", "ok"));
    visitPages(s);
    startCheck(s, true);
    s.push_back(offer("1.0.0.0"));
    s.push_back(screen(L"latest_tessaband", "latest_tessaband"));
    s.push_back(click(L"latest_tessaband", "positive_button"));
    s.push_back(gone(L"latest_tessaband"));
    startCheck(s, false);
    s.push_back(failWith("the forced update", hw::error::message::server_is_need_update_version()));
    s.push_back(screen(L"forcibly_update_program", "forcibly_update_program"));
    s.push_back(click(L"forcibly_update_program", "negative_button"));
    s.push_back(gone(L"forcibly_update_program"));
    s.push_back([](Next next) {
      prepareUpdate();
      next();
    });
    startCheck(s, false);
    s.push_back(offer("2.0.0.0"));
    s.push_back(screen(L"updatable_program", "updatable_program"));
    s.push_back(click(L"updatable_program", "update"));
    s.push_back(posted());
    s.push_back(progress(21, L"3.4", L"12.8"));
    s.push_back(screen(L"download_installer", "download_installer"));
    s.push_back(click(L"download_installer", "cancel"));
    s.push_back(screen(L"cancel_dialog", "cancel_dialog"));
    s.push_back(click(L"cancel_dialog", "negative_button"));
    s.push_back(gone(L"cancel_dialog"));
    s.push_back(failWith("no network", hw::error::message::cant_connect_network()));
    s.push_back(screen(L"try_again_error", "try_again_error"));
    s.push_back(click(L"try_again_error", "negative_button"));
    s.push_back([](Next next) { g_driver.whenShown(L"cancel_dialog", next); });
    s.push_back(click(L"cancel_dialog", "positive_button"));
    s.push_back(gone(L"download_installer"));
    startCheck(s, false);
    s.push_back(failWith("an unknown error", hw::error::message::unspecified_error()));
    s.push_back(screen(L"cant_try_again_error", "cant_try_again_error"));
    s.push_back(click(L"cant_try_again_error", "positive_button"));
    s.push_back(gone(L"check_update"));
    startCheck(s, false);
    // The engine notes the proxy that refused the request.
    s.push_back([](Next next) {
      g_walk->doubles->proxySetting->setProxyUrl(L"http://proxy.example:8080");
      next();
    });
    s.push_back(failWith("a proxy refusal", hw::error::message::proxy_authentication_required()));
    s.push_back(screen(L"proxy_authentication_dialog", "proxy_authentication_dialog"));
    s.push_back(click(L"proxy_authentication_dialog", "negative_button"));
    s.push_back([](Next next) { g_driver.whenShown(L"cancel_dialog", next); });
    s.push_back(click(L"cancel_dialog", "positive_button"));
    s.push_back(gone(L"check_update"));
    s.push_back(click(main, "cancel"));
  } else if (name == "launch") {
    s.push_back(posted());
    s.push_back(progress(50));
    s.push_back(screen(L"launch_program", "launch_program"));
    s.push_back(offer("1.0.0.0"));
    s.push_back(gone(L"launch_program"));
    visitPages(s);
    s.push_back(click(main, "ok"));
  } else if (name == "latest") {
    s.push_back(posted());
    s.push_back(offer("1.0.0.0"));
    s.push_back(screen(L"available_program", "available_program"));
    startCheck(s, true);
    s.push_back(offer("1.0.0.0"));
    s.push_back(screen(L"latest_tessaband", "latest_tessaband"));
    s.push_back(click(L"latest_tessaband", "positive_button"));
    s.push_back(gone(L"latest_tessaband"));
    s.push_back(say("back on the main dialog"));
    s.push_back(click(main, "cancel"));
  } else if (name == "update") {
    s.push_back(posted());
    s.push_back(offer("1.0.0.0"));
    s.push_back(screen(L"available_program", "available_program"));
    s.push_back([](Next next) {
      prepareUpdate();
      next();
    });
    startCheck(s, false);
    s.push_back(offer("2.0.0.0"));
    s.push_back(screen(L"updatable_program", "updatable_program"));
    s.push_back(expectLabel(
        L"updatable_program", "updatable_program_message",
        [] { return std::wstring(L"Overlaid test wording"); }, "overlaid"));
    s.push_back(click(L"updatable_program", "update"));
    s.push_back(posted());
    s.push_back([](Next next) {
      const std::wstring installed = g_walk->wording->getLangDB()->lookup(L"updatable_program_message", {});
      g_driver.report(std::string("label restored ") +
                      (installed != L"Overlaid test wording" ? "ok" : "differs"));
      next();
    });
    for (const auto& [percent, downloaded, total] :
         std::vector<std::tuple<std::uint32_t, std::wstring, std::wstring>>{
             {20, L"", L""}, {21, L"0.4", L"12.8"}, {99, L"12.7", L"12.8"}, {100, L"", L""}}) {
      s.push_back(progress(percent, downloaded, total));
      s.push_back(screen(L"download_installer", "download_" + std::to_string(percent)));
    }
    s.push_back(request("completes", [](ScriptedRequest& r) {
      r.complete(
          std::wstring(L"/var/lib/tessaband/ProgramData/MARVU_TSB/_temp/mtessman/installer/setup.exe"));
    }));
  } else if (name == "forced") {
    s.push_back(posted());
    s.push_back(offer("1.0.0.0"));
    s.push_back(screen(L"available_program", "available_program"));
    startCheck(s, false);
    s.push_back(failWith("the forced update", hw::error::message::server_is_need_update_version()));
    s.push_back(screen(L"forcibly_update_program", "forcibly_update_program"));
    // Only the forced update opened: no error dialog came after it.
    s.push_back([](Next next) {
      g_driver.after(1000, [next] {
        for (const wchar_t* error :
             {L"try_again_error", L"cant_try_again_error", L"proxy_authentication_dialog"}) {
          if (Driver::panel(error)) g_driver.report("also shown " + u8(error));
        }
        g_driver.report(std::string("check closed ") + (Driver::panel(L"check_update") ? "no" : "yes"));
        next();
      });
    });
    s.push_back(click(L"forcibly_update_program", "positive_button"));
    s.push_back(posted());
    s.push_back(progress(21, L"1.0", L"12.8"));
    s.push_back(screen(L"download_installer", "download_installer"));
    s.push_back(click(L"download_installer", "cancel"));
    s.push_back([](Next next) { g_driver.whenShown(L"cancel_dialog", next); });
    s.push_back(click(L"cancel_dialog", "positive_button"));
    s.push_back(gone(L"download_installer"));
    s.push_back(say("back on the main dialog"));
    s.push_back(click(main, "cancel"));
  } else if (name == "launchfail") {
    s.push_back(posted());
    s.push_back(offer("1.0.0.0"));
    s.push_back(screen(L"available_program", "available_program"));
    s.push_back([](Next next) {
      prepareUpdate();
      g_walk->doubles->installer->runResult = false;
      next();
    });
    startCheck(s, false);
    s.push_back(offer("2.0.0.0"));
    s.push_back(screen(L"updatable_program", "updatable_program"));
    s.push_back(click(L"updatable_program", "update"));
    s.push_back(posted());
    s.push_back(
        request("completes", [](ScriptedRequest& r) { r.complete(std::wstring(L"/opt/setup.exe")); }));
    s.push_back(screen(L"cant_try_again_error", "cant_try_again_error"));
    s.push_back([](Next next) {
      wxWindow* message = Driver::control(L"cant_try_again_error", "common_message");
      wxWindow* details = Driver::control(L"cant_try_again_error", "common_details");
      const auto db = g_walk->wording->getLangDB();
      const wxString shown = message ? message->GetLabel() : wxString();
      g_driver.report(std::string("message ") + (shown == wxString(db->lookup(L"launch_installer_fail", {}))
                                                     ? "launch_installer_fail"
                                                     : "other"));
      const wxString code = details ? details->GetLabel() : wxString();
      g_driver.report(std::string("code ") + (code.Contains("(1007)") ? "(1007)" : "missing"));
      next();
    });
    s.push_back(click(L"cant_try_again_error", "positive_button"));
    s.push_back(gone(L"download_installer"));
    s.push_back(say("back on the main dialog"));
    s.push_back(click(main, "cancel"));
  } else if (name == "diskfull") {
    s.push_back(posted());
    s.push_back(offer("1.0.0.0"));
    s.push_back(screen(L"available_program", "available_program"));
    s.push_back([](Next next) {
      prepareUpdate();
      next();
    });
    startCheck(s, false);
    s.push_back(offer("2.0.0.0"));
    s.push_back(screen(L"updatable_program", "updatable_program"));
    s.push_back(click(L"updatable_program", "update"));
    s.push_back(posted());
    s.push_back(progress(21, L"1.0", L"12.8"));
    s.push_back(request("fails: the disk is full", [](ScriptedRequest& r) {
      r.fail(hw::result::code::launch_installer_fail(),
             hw::error::ErrorDetails(hw::error::code::extract_zip_failed(), L"source_zip_path=installer.zip")
                 .withCause(kFullDiskCause));
    }));
    s.push_back(screen(L"cant_try_again_error", "cant_try_again_error_disk_full"));
    s.push_back([](Next next) {
      wxWindow* details = Driver::control(L"cant_try_again_error", "common_details");
      const wxString code = details ? details->GetLabel() : wxString();
      g_driver.report(std::string("code ") + (code.Contains(wxString(L"(1002: ") + kFullDiskCause + L")")
                                                  ? "with its cause"
                                                  : "missing"));
      next();
    });
    s.push_back(click(L"cant_try_again_error", "positive_button"));
    s.push_back(gone(L"download_installer"));
    s.push_back(say("back on the main dialog"));
    s.push_back(click(main, "cancel"));
  } else if (name == "answers") {
    answers(s);
  } else {
    g_driver.fail("unknown scenario " + name);
  }
  return steps;
}

// ---- the program ----

// The production factory, and the walk's start once the tree exists.
std::shared_ptr<tessaband::flowui::AppInfo> walkFactory(
    const std::shared_ptr<hw::ModelAPI>& model, const std::shared_ptr<DESTINATION::Destination>& destination,
    const std::shared_ptr<LangDB>& wording) {
  auto appInfo = hw::createGUIAppInfo(model, destination, wording);
  if (!appInfo) return appInfo;
  g_walk->tree = appInfo->getDialogInfo();
  g_driver.after(150000, [] { g_driver.fail("the walk did not end"); });
  wxTheApp->CallAfter([] { run(scenario(g_walk->scenario)); });
  return appInfo;
}

// The application of the main program; at its end the walk's timers go, while the
// toolkit still runs.
class WalkApp : public hw::GUIApp {
 public:
  int OnExit() override {
    g_driver.stop();
    g_driver.step("the main loop ended");
    return GUIApp::OnExit();
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string pluginJson;
  Walk walk;
  g_walk = &walk;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--report") g_driver.setReport(std::atoi(argv[i + 1]));
    if (option == "--test") g_driver.setTest(argv[i + 1]);
    if (option == "--scenario") walk.scenario = argv[i + 1];
    if (option == "--plugin-json") pluginJson = argv[i + 1];
    if (option == "--work") walk.work = argv[i + 1];
    if (option == "--stderr" && !std::freopen(argv[i + 1], "w", stderr)) return 2;
  }
  const char* lang = std::getenv("LANG");
  const std::string tag = lang ? std::string(lang).substr(0, std::string(lang).find_first_of("_.@")) : "en";
  g_driver.setLanguage(tag);

  // As the program's set-up: the destination, the wording, the title font's language, the model.
  walk.destination = DESTINATION::Destination::create(StringUtl::fromUtf8(pluginJson));
  walk.wording = LangDBManager::createLangDBManager(walk.destination);
  if (!walk.destination || !walk.wording || !walk.wording->getLangDB()) {
    g_driver.report("failed: no destination or wording");
    return 2;
  }
  tessaband::flowui::g_isNotJapanese = walk.wording->getLanguage() == L"japanese" ? 0 : 1;
  walk.doubles->wording = walk.wording;
  if (walk.scenario == "tour") {
    walk.doubles->repository->setNumber(hw::Repository::kNotLaunchedSinceLastUpdated, 1);
  }
  // The product's program, with the wording ids of its name and description as the engine gives
  // them, so that the lists show (and the layout check wraps) the texts a user sees.
  walk.doubles->programs->available = {std::make_shared<hw::ProgramInfo>(
      L"$Tessaband", L"1.0.0.0", L"2026/12/01", L"Tessaband_description", L"", 0)};
  walk.doubles->programs->updated = {std::make_shared<hw::ProgramInfo>(
      L"$Tessaband", L"1.0.0.0", L"2026/12/01", L"Tessaband_description", L"1.0.0.0", 0)};
  walk.model = walk.doubles->createModel(new tessaband::test::FakeFramework());
  if (!walk.model) {
    g_driver.report("failed: no model");
    return 2;
  }

  hw::GUIApp::setAppInfoFactory(walkFactory);
  std::unique_ptr<hw::GUIApp> app(new WalkApp());
  // The toolkit's locale, as the program's entry sets it: the interface language and country, once
  // the application object is made and before the toolkit starts.
  const wxString name =
      wxString(UILanguage::getUILanguageIsoName()) + "_" + UILanguage::getUILanguageIsoCountry();
  const wxLanguageInfo* info = wxLocale::FindLanguageInfo(name);
  walk.locale = std::make_unique<wxLocale>();
  {
    wxLogNull quiet;
    if (!info || !walk.locale->Init(info->Language)) {
      g_driver.report(std::string("failed: the locale ") + (lang ? lang : "(none)") +
                      " is not installed; run scripts/install-deps.sh");
      return 4;
    }
  }

  app->m_langDB = walk.wording->getLangDB();
  app->m_destination = walk.destination;
  std::shared_ptr<hw::ModelAPI> model = std::move(walk.model);
  const bool ended = hw::SetupHelper::runGui(app, std::move(model), argc > 0 ? 1 : 0, argv);
  g_driver.report(std::string("exit ") + (ended ? "0" : "1"));
  for (const auto& entry : walk.doubles->journal->entries()) g_driver.report("engine " + entry);
  return ended ? 0 : 1;
}
