#pragma once
// The views of a dialog's frames. A frame view owns the panel views of one frame, knows the current
// one and carries out the window side of the flow's operations on them: FlowFrameView shows one
// panel at a time inside a host panel of the layout, ListBookFrameView shows its panels as the pages
// of a list book. Everything here runs on the GUI thread.
// wx/weakref.h uses std::is_base_of without including its header.
#include <type_traits>

#include <wx/weakref.h>
#include <wx/window.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/StringUtl.h"
#include "flowui/CustomControls.h"
#include "flowui/Declarations.h"
#include "flowui/PanelView.h"
#include "flowui/UIConstants.h"

class LangDB;
class wxBookCtrlEvent;

namespace tessaband::flowui {

class FrameViewIF {
 public:
  using PanelMap = std::map<std::wstring, std::shared_ptr<PanelView>, StringUtl::Utf16Less>;

  FrameViewIF() = default;
  virtual ~FrameViewIF() = default;
  FrameViewIF(const FrameViewIF&) = delete;
  FrameViewIF& operator=(const FrameViewIF&) = delete;

  // Creates the frame's windows inside the dialog window `parent`.
  virtual bool build(wxWindow* parent) = 0;
  // Shows the current panel with the parameter; `windowHandle` is the dialog's native handle.
  virtual void show(const std::wstring& parameter, void* windowHandle) = 0;
  // Switches to the target panel with the parameter.
  virtual void switchTo(const std::wstring& target, const std::wstring& parameter, void* windowHandle) = 0;
  // Current panel: transition or popup complete.
  virtual void notifyTransitionComplete();
  // Named panel: every component reads its model again.
  virtual void refreshPanel(const std::wstring& name);
  // Named panel: model notification, controller notification.
  virtual void deliverModelNotification(const std::wstring& name);
  virtual void deliverControllerNotification(const std::wstring& name);
  // Current panel: closing.
  virtual void notifyClosing();
  // Current panel: a value event whose item id is `itemId`.
  virtual void sendItemEvent(const std::wstring& itemId);
  // Current panel: to its controller's window-message entry.
  virtual void receiveWindowMessage(const MSWindowProcEventPtr& event);
  // Adds the panel under the name (not for an empty panel or name; an existing name keeps its
  // panel); with `makeCurrent` it becomes the current one.
  virtual void addPanel(const std::wstring& name, const std::shared_ptr<PanelView>& panel,
                        bool makeCurrent) = 0;
  // The frame's window: the host panel or the book; null before build.
  virtual wxWindow* getWindow() const = 0;
  // Current panel: the first component that can take the focus gets it.
  virtual bool focusFirstComponent();

  const std::shared_ptr<PanelView>& getCurrent() const { return m_current; }
  const PanelMap& getPanels() const { return m_panels; }

 protected:
  std::shared_ptr<PanelView> findPanel(const std::wstring& name) const;

  std::shared_ptr<PanelView> m_current;
  PanelMap m_panels;
};

// One panel at a time inside the host panel whose XRC name is the frame id.
class FlowFrameView : public FrameViewIF {
 public:
  explicit FlowFrameView(std::wstring id);

  bool build(wxWindow* parent) override;
  void show(const std::wstring& parameter, void* windowHandle) override;
  void switchTo(const std::wstring& target, const std::wstring& parameter, void* windowHandle) override;
  void addPanel(const std::wstring& name, const std::shared_ptr<PanelView>& panel, bool makeCurrent) override;
  wxWindow* getWindow() const override;

  const std::wstring& getCurrentName() const { return m_currentName; }

 private:
  std::wstring m_id;
  std::string m_idUtf8;
  std::wstring m_currentName;
  wxWeakRef<wxWindow> m_host;
};

// The panels as the pages of a list book attached to the placeholder whose XRC name is the frame id.
class ListBookFrameView : public FrameViewIF {
 public:
  ListBookFrameView(std::wstring id, std::shared_ptr<LangDB> wording,
                    std::shared_ptr<const ComponentColor> listColor,
                    std::shared_ptr<const ComponentColor> bookColor, std::uint32_t columnWidth,
                    std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);
  ~ListBookFrameView() override;

  bool build(wxWindow* parent) override;
  void show(const std::wstring& parameter, void* windowHandle) override;
  void switchTo(const std::wstring& target, const std::wstring& parameter, void* windowHandle) override;
  void addPanel(const std::wstring& name, const std::shared_ptr<PanelView>& panel, bool makeCurrent) override;
  wxWindow* getWindow() const override;

  // The page of each panel that has one: pages are numbered as they are added, so a panel whose
  // window could not be made takes no number and the later ones keep their places.
  const std::map<std::wstring, std::uint64_t, StringUtl::Utf16Less>& getPageIndex() const {
    return m_pageIndex;
  }

 private:
  void onPageChanging(wxBookCtrlEvent& event);
  void onPageChanged(wxBookCtrlEvent& event);
  std::shared_ptr<PanelView> panelOfPage(int page) const;

  std::wstring m_id;
  std::string m_idUtf8;
  std::shared_ptr<LangDB> m_wording;
  wxWeakRef<ProcessEnterKeyListbookImpl> m_book;
  std::map<std::wstring, std::uint64_t, StringUtl::Utf16Less> m_pageIndex;
  std::map<std::wstring, std::wstring, StringUtl::Utf16Less> m_pageTitles;
  std::uint32_t m_columnWidth;
  std::shared_ptr<const ComponentColor> m_listColor;
  std::shared_ptr<const ComponentColor> m_bookColor;
  std::vector<std::wstring> m_names;
  std::uint32_t m_x;
  std::uint32_t m_y;
  std::uint32_t m_width;
  std::uint32_t m_height;
};

class FlowFrameViewFactory : public FrameViewFactoryIF {
 public:
  explicit FlowFrameViewFactory(std::wstring id) : m_id(std::move(id)) {}
  // A FlowFrameView for the id; null for an empty id. The wording source is not used.
  std::shared_ptr<FrameViewIF> create(const std::shared_ptr<LangDB>& langDB) override;

 private:
  std::wstring m_id;
};

class ListBookFrameViewFactory : public FrameViewFactoryIF {
 public:
  static constexpr std::uint32_t kColumnWidth = 189;
  static constexpr std::uint32_t kX = 0;
  static constexpr std::uint32_t kY = 0;
  static constexpr std::uint32_t kWidth = 786;
  static constexpr std::uint32_t kHeight = 472;

  ListBookFrameViewFactory(std::wstring id, std::shared_ptr<const ComponentColor> listColor,
                           std::shared_ptr<const ComponentColor> bookColor)
      : m_id(std::move(id)), m_listColor(std::move(listColor)), m_bookColor(std::move(bookColor)) {}
  // A ListBookFrameView with the fixed geometry; null for an empty id, without wording source or
  // without list colour.
  std::shared_ptr<FrameViewIF> create(const std::shared_ptr<LangDB>& langDB) override;

  const std::shared_ptr<const ComponentColor>& getListColor() const { return m_listColor; }
  const std::shared_ptr<const ComponentColor>& getBookColor() const { return m_bookColor; }

 private:
  std::wstring m_id;
  std::shared_ptr<const ComponentColor> m_listColor;
  std::shared_ptr<const ComponentColor> m_bookColor;
};

// One lock of drawing: the top-level window above `window` is frozen for the object's life. Only
// what this object froze is thawed; a window without top-level ancestor freezes nothing.
class ScopedLockWindowUpdate {
 public:
  explicit ScopedLockWindowUpdate(wxWindow* window);
  ~ScopedLockWindowUpdate();
  ScopedLockWindowUpdate(const ScopedLockWindowUpdate&) = delete;
  ScopedLockWindowUpdate& operator=(const ScopedLockWindowUpdate&) = delete;

  bool locked() const { return m_frozen.get() != nullptr; }

 private:
  wxWeakRef<wxWindow> m_frozen;
};

}  // namespace tessaband::flowui
