#pragma once
// Pieces of the flow tree over the test layouts (layouts/flow.xrc) that the in-process flow tests
// and the walking program both build, and their wording. `panel` makes the panel info of a panel of
// the layouts.
#include <functional>
#include <memory>
#include <string>

#include "flowui/Declarations.h"
#include "flowui/FrameViews.h"
#include "wording/LangDB.h"

namespace tessaband::flowui::test {

using PanelMaker = std::function<PanelInfo(const std::wstring& name)>;

// The dialogs' titles and the list book's page names.
inline LangDB::Table layoutWording() {
  return {{L"root_dialog", L"Flow root"},
          {L"screen_dialog", L"Flow screen"},
          {L"popup_dialog", L"Flow popup"},
          {L"page_a", L"Page A"},
          {L"page_b", L"Page B"}};
}

// The popup dialog: its one frame with its one panel.
inline DialogInfo layoutPopupDialog(const std::shared_ptr<ViewModelContainer>& models,
                                    const PanelMaker& panel) {
  DialogInfo popup(ID(L"popup_dialog"), models, L"popup_closing");
  popup.appendFrameInfo(FrameInfo(L"popup_frame", L"popup_panel", new FlowFrameViewFactory(L"popup_frame"))
                            .appendPanelInfo(panel(L"popup_panel")));
  return popup;
}

// The screen dialog's list book with its pages a and b.
inline FrameInfo layoutScreenBook(const PanelMaker& panel) {
  FrameInfo book(L"screen_book", L"page_a",
                 new ListBookFrameViewFactory(L"screen_book", std::make_shared<ComponentColor>(250, 250, 210),
                                              std::make_shared<DefaultComponentColor>()));
  book.appendPanelInfo(panel(L"page_a")).appendPanelInfo(panel(L"page_b"));
  return book;
}

}  // namespace tessaband::flowui::test
