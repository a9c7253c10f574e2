/*
 * Keeps a wxStaticBitmap in step with the picture name held by the model. bind shows the first
 * picture and update looks for later changes; both end in show, which records the name that tells
 * update when nothing is left to do. Exceptions stop inside both methods and do not reach the
 * caller.
 */
#include "flowui/StaticBitmap.h"

#include <wx/statbmp.h>

#include <utility>

#include "flowui/FlowWindows.h"

namespace tessaband::flowui {

std::shared_ptr<Component> StaticBitmap::create(const std::wstring& xrcName, const std::wstring& name,
                                                std::shared_ptr<LangDB> wording,
                                                std::shared_ptr<StringModel> model) {
  return createChecked<StaticBitmap>(xrcName, name, std::move(wording), std::move(model));
}

wxStaticBitmap* StaticBitmap::findPicture(wxWindow* window) const {
  return dynamic_cast<wxStaticBitmap*>(findControlByXrcId(window, m_xrcNameUtf8));
}

void StaticBitmap::show(wxWindow* window, wxStaticBitmap* picture, const std::wstring& name) {
  if (name.empty()) {
    m_hiddenForEmptyName = true;
    picture->Hide();
    return;
  }
  const wxBitmapBundle bundle = maskedPicture(name);
  // A name without a picture returns before m_shownName changes, so a later update still sees a
  // difference and tries it again.
  if (!bundle.IsOk()) return;
  picture->SetBitmap(bundle);
  // Runs after SetBitmap so that the mask reaches the new picture too.
  maskStaticBitmaps(window);
  m_shownName = name;
}

void StaticBitmap::bind(wxWindow* window) {
  try {
    wxStaticBitmap* picture = findPicture(window);
    if (!picture) return;
    std::wstring name;
    if (!m_model->getString(name)) return;
    show(window, picture, name);
  } catch (...) {
  }
}

void StaticBitmap::update(wxWindow* window) {
  try {
    wxStaticBitmap* picture = findPicture(window);
    if (!picture) return;
    // The panel's refresh shows every item that its rule does not hide; a picture hidden for an
    // empty name stays hidden.
    if (m_hiddenForEmptyName && picture->IsShown()) picture->Hide();
    // The hiding above comes before this read, so an unreadable or unchanged name cannot skip it.
    std::wstring name;
    if (!m_model->getString(name) || name == m_shownName) return;
    show(window, picture, name);
  } catch (...) {
  }
}

void StaticBitmap::onPreShow(wxWindow* /*window*/) {}

void StaticBitmap::onPostShow(wxWindow* /*window*/) {}

void StaticBitmap::onHide(wxWindow* /*window*/) {}

void StaticBitmap::applyColor(wxWindow* /*window*/, const std::string& /*xrcNameUtf8*/) {}

}  // namespace tessaband::flowui
