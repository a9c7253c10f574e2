#pragma once
// The shell of a walk tool (a program that walks screens of its own with real input, for a GUI
// end-to-end test): the report lines, the timed script on the GUI thread, the application that
// sets the locale of LANG, starts the walk and ends it, and the program's entry.
//
//   walk_tool --report <fd> --test <suite test name> [--stderr <file>]
//
// Every step writes a line "step: ..." to the report descriptor, a failure "failed: ..." and ends
// the program with code 3; a locale that the toolkit cannot set ends it with code 4, a walk that
// does not end within its time with code 3. The walk is a class with `bool start()` (false: the
// flow did not start) and `void end()`, made on the GUI thread; a tool without its layouts (the XRC
// path that ModuleUtl::initXrcPath found is empty) starts none:
//
//   int main(int argc, char** argv) { return walk_shell::runWalk<Walk>(argc, argv, !g_xrcPath.empty(),
//   60000); }
//
// Header only; test tools only.
#include <wx/app.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/utils.h>
#include <wx/window.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"

namespace tessaband::test::walk_shell {

// The report descriptor (--report; none: -1) and the test's name (--test), which the screenshots'
// names carry.
inline int g_report = -1;
inline std::string g_test = "Walk";

inline void report(const std::string& line) {
  const std::string text = line + "\n";
  if (g_report >= 0) tessaband::platform::files::writeAll(g_report, text.data(), text.size());
}

inline void step(const std::string& line) { report("step: " + line); }

[[noreturn]] inline void fail(const std::string& why) {
  report("failed: " + why);
  std::_Exit(3);
}

// "en", "ja", "ar": the language part of LANG.
inline std::string languageTag() {
  const char* lang = std::getenv("LANG");
  std::string tag = lang ? lang : "";
  return tag.substr(0, tag.find_first_of("_.@"));
}

// Timed steps on the GUI thread: each waits, then runs; a condition is polled until it holds; and
// the input of a user, through the X server, as such steps.
class Script {
 public:
  // The timer is owned by the list alone (its handler holds no reference to it), so the timers
  // still waiting at the program's end are freed with the list.
  void after(int ms, std::function<void()> action) {
    auto timer = std::make_shared<wxTimer>();
    wxTimer* own = timer.get();
    timer->Bind(wxEVT_TIMER, [this, own, action](wxTimerEvent&) {
      action();
      wxTheApp->CallAfter([this, own] { release(own); });
    });
    m_timers.push_back(timer);
    timer->StartOnce(ms);
  }
  // Polls every 50 ms, at most 10 s, then fails the walk with the reason.
  void when(std::function<bool()> condition, std::function<void()> action, std::string reason,
            int left = 200) {
    if (condition()) {
      action();
      return;
    }
    if (left == 0) fail(reason);
    after(50, [this, condition, action, reason, left] { when(condition, action, reason, left - 1); });
  }
  void stop() {
    for (auto& timer : m_timers) timer->Stop();
    m_timers.clear();
  }

  // A left click in the middle of the window (or at the offset), through the X server, once the
  // window has its place on the screen (a page just shown may not have it yet) and the pointer has
  // arrived there.
  void click(wxWindow* window, std::function<void()> then = nullptr, wxPoint offset = wxDefaultPosition) {
    if (!window) fail("a control to click is missing");
    const auto target = [window, offset] {
      const wxSize size = window->GetSize();
      const wxPoint at = offset == wxDefaultPosition ? wxPoint(size.x / 2, size.y / 2) : offset;
      return window->ClientToScreen(at);
    };
    const wxRect screen(wxPoint(0, 0), wxGetDisplaySize());
    const std::string name(window->GetName().utf8_str());
    when([target, screen, window] { return window->IsShownOnScreen() && screen.Contains(target()); },
         [this, target, then, name] {
           const wxPoint point = target();
           wxUIActionSimulator().MouseMove(point);
           when([point] { return wxGetMousePosition() == point; },
                [this, then] {
                  after(100, [then] {
                    wxUIActionSimulator().MouseClick();
                    if (then) then();
                  });
                },
                "the pointer did not arrive over " + name);
         },
         "no place on the screen for " + name);
  }

  // Clicks into the field and types once it has the focus.
  void typeInto(wxWindow* field, const wxString& text, std::function<void()> then) {
    click(field, [this, field, text, then] {
      when([field] { return wxWindow::FindFocus() == field; },
           [this, text, then] {
             after(100, [text, then] {
               wxUIActionSimulator().Text(text.utf8_str());
               if (then) then();
             });
           },
           "the field did not take the focus");
    });
  }

 private:
  void release(const wxTimer* timer) {
    for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
      if (it->get() == timer) {
        m_timers.erase(it);
        return;
      }
    }
  }
  std::vector<std::shared_ptr<wxTimer>> m_timers;
};

// The application: the locale of LANG, the walk, and its watchdog of `limitMs`.
template <typename Walk>
class WalkApp : public wxApp {
 public:
  WalkApp(bool layoutsFound, int limitMs) : m_layoutsFound(layoutsFound), m_limitMs(limitMs) {}

  bool OnInit() override {
    if (!m_layoutsFound) return false;
    {
      wxLogNull quiet;
      if (!m_locale.Init(wxLANGUAGE_DEFAULT, wxLOCALE_LOAD_DEFAULT)) {
        const char* lang = std::getenv("LANG");
        report(std::string("failed: the locale ") + (lang ? lang : "(none)") +
               " is not installed; run scripts/install-deps.sh");
        std::_Exit(4);
      }
    }
    m_walk = std::make_unique<Walk>();
    if (!m_walk->start()) {
      report("failed: the flow did not start");
      return false;
    }
    m_watchdog.Bind(wxEVT_TIMER, [](wxTimerEvent&) { fail("the walk did not end"); });
    m_watchdog.StartOnce(m_limitMs);
    return true;
  }
  int OnExit() override {
    m_watchdog.Stop();
    if (m_walk) m_walk->end();
    step("the main loop ended");
    return 0;
  }

 private:
  bool m_layoutsFound;
  int m_limitMs;
  wxLocale m_locale;
  std::unique_ptr<Walk> m_walk;
  wxTimer m_watchdog;
};

// The program's entry: reads --report, --test and --stderr, then runs the walk's application.
template <typename Walk>
int runWalk(int argc, char** argv, bool layoutsFound, int limitMs) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--report") == 0) g_report = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--test") == 0) g_test = argv[i + 1];
    if (std::strcmp(argv[i], "--stderr") == 0) {
      if (!std::freopen(argv[i + 1], "w", stderr)) return 2;
    }
  }
  int wxArgc = 1;
  char* wxArgv[] = {argv[0], nullptr};
  wxApp::SetInstance(new WalkApp<Walk>(layoutsFound, limitMs));
  return wxEntry(wxArgc, wxArgv);
}

}  // namespace tessaband::test::walk_shell
