#pragma once
// The notifier's icon in the task bar's notification area (a wxTaskBarIcon: a status icon in the
// desktop's XEmbed tray) with its balloon, the settings of both, and the interface through which
// the icon reports what the user did. GUI thread only, except the icon-shown flag.
#include <wx/taskbar.h>

#include <cstdint>
#include <memory>
#include <string>

#include "plugins/notifier/Balloon.h"

class LangDB;

namespace tessaband::taskbarui {

// Set while an icon is shown with its balloon; cleared when the balloon times out, when the icon is
// clicked and when it is destroyed. Read by the request threads.
bool isIconShown();
void setIconShown(bool shown);

class TaskBarIconInfo {
 public:
  TaskBarIconInfo(std::wstring iconName, std::uint32_t balloonTimeout, std::int32_t balloonIconKind)
      : m_iconName(std::move(iconName)),
        m_balloonTimeout(balloonTimeout),
        m_balloonIconKind(balloonIconKind) {}
  virtual ~TaskBarIconInfo() = default;

  const std::wstring& getIconName() const { return m_iconName; }
  std::uint32_t getBalloonTimeout() const { return m_balloonTimeout; }
  std::int32_t getBalloonIconKind() const { return m_balloonIconKind; }

 private:
  std::wstring m_iconName;         // the icon's name in the program's resources
  std::uint32_t m_balloonTimeout;  // milliseconds
  std::int32_t m_balloonIconKind;  // 0 information, 1 warning, 2 error, other: no picture
};

class TaskBarIcon;

// What the user did with an icon; the base does nothing.
class TaskBarEventHandler {
 public:
  virtual ~TaskBarEventHandler() = default;
  virtual void onBalloonTimeout(TaskBarIcon* icon);
  virtual void onBalloonClick(TaskBarIcon* icon);
  virtual void onLeftButtonDown(TaskBarIcon* icon);
};

class TaskBarIcon : public wxTaskBarIcon {
 public:
  // Null for an empty name, a missing handler, info or wording, or when construction fails.
  static TaskBarIcon* create(const std::wstring& name, std::shared_ptr<TaskBarEventHandler> handler,
                             std::shared_ptr<TaskBarIconInfo> info, std::shared_ptr<LangDB> wording,
                             bool showTooltip);
  // Removes the icon and closes its balloon; clears the icon-shown flag when it is set.
  ~TaskBarIcon() override;

  // Puts the icon into the task bar and shows its balloon: the wording of the name followed by
  // "_title" and "_message". False, with nothing left on the screen, when either fails.
  bool show();
  // Takes the icon out of the task bar and its balloon off the screen (the object stays).
  void removeFromTaskBar();

  const std::wstring& getName() const { return m_name; }
  bool isBalloonOpen() const { return m_balloon.isOpen(); }

 private:
  TaskBarIcon(std::wstring name, std::shared_ptr<TaskBarEventHandler> handler,
              std::shared_ptr<TaskBarIconInfo> info, std::shared_ptr<LangDB> wording, bool showTooltip);
  void onBalloonTimeoutEvent(wxTaskBarIconEvent& event);
  void onBalloonClickEvent(wxTaskBarIconEvent& event);
  void onLeftButtonDownEvent(wxTaskBarIconEvent& event);

  std::wstring m_name;
  std::shared_ptr<TaskBarEventHandler> m_handler;
  std::shared_ptr<TaskBarIconInfo> m_info;
  std::shared_ptr<LangDB> m_wording;
  bool m_showTooltip;
  Balloon m_balloon;
};

}  // namespace tessaband::taskbarui
