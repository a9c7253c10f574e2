#pragma once
// A picture over a text model that holds the name of an embedded picture. The picture is the
// window with the XRC id of the XRC name when it is a wxStaticBitmap; a window of another class
// counts as missing. A name only ever keys the program's embedded pictures: a path or a name
// outside that table shows nothing and the picture stays as it was.
//
// An empty name hides the picture; from then on it stays hidden, also when a name follows. The
// picture gets the magenta mask of the panel's pictures (maskStaticBitmaps), which reaches only
// direct children of the panel window, so a layout puts pictures directly on their panel.
#include <memory>
#include <string>

#include "flowui/Component.h"

class wxStaticBitmap;

namespace tessaband::flowui {

class StaticBitmap : public StringComponent {
 public:
  // Empty when a name is empty or the wording source or the model is missing.
  static std::shared_ptr<Component> create(const std::wstring& xrcName, const std::wstring& name,
                                           std::shared_ptr<LangDB> wording,
                                           std::shared_ptr<StringModel> model);

  using StringComponent::StringComponent;

  // Shows the picture that the model names.
  void bind(wxWindow* window) override;
  // Shows the picture again only when the model names another one.
  void update(wxWindow* window) override;
  void onPreShow(wxWindow* window) override;
  void onPostShow(wxWindow* window) override;
  void onHide(wxWindow* window) override;
  // Pictures keep their colours.
  void applyColor(wxWindow* window, const std::string& xrcNameUtf8) override;

  // The name of the picture last put on the control; empty until one is.
  const std::wstring& getShownName() const { return m_shownName; }

 private:
  wxStaticBitmap* findPicture(wxWindow* window) const;
  // Hides the picture for an empty name, or puts the named picture on it.
  void show(wxWindow* window, wxStaticBitmap* picture, const std::wstring& name);

  std::wstring m_shownName;
  bool m_hiddenForEmptyName = false;
};

}  // namespace tessaband::flowui
