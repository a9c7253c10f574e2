#pragma once
// A frame around a group of controls, captioned with the wording of the item name. When the layout
// has a window of the XRC name, that window is the frame and the component adds nothing; otherwise
// it makes a wxStaticBox on the panel at the declared place, 555 pixels wide. A frame made after
// the controls it surrounds lies beside them in the window order: it covers none of them and clicks
// still reach them. The frame never reads its model.
#include <memory>
#include <string>

#include "flowui/Component.h"

namespace tessaband::flowui {

class GroupBox : public StringComponent {
 public:
  static constexpr int kWidth = 555;

  // Empty when a name is empty or the wording source or the model is missing.
  static std::shared_ptr<Component> create(const std::wstring& xrcName, const std::wstring& name,
                                           std::shared_ptr<LangDB> wording,
                                           std::shared_ptr<StringModel> model, int x, int y, int height);

  GroupBox(const std::wstring& xrcName, const std::wstring& name, std::shared_ptr<LangDB> wording,
           std::shared_ptr<StringModel> model, int x, int y, int height);

  // Makes the frame when the layout lacks it.
  void bind(wxWindow* window) override;
  void update(wxWindow* window) override;
  void onPreShow(wxWindow* window) override;
  void onPostShow(wxWindow* window) override;
  void onHide(wxWindow* window) override;
  void applyColor(wxWindow* window, const std::string& xrcNameUtf8) override;

  int getX() const { return m_x; }
  int getY() const { return m_y; }
  int getWidth() const { return m_width; }
  int getHeight() const { return m_height; }

 private:
  int m_x;
  int m_y;
  int m_width = kWidth;
  int m_height;
};

}  // namespace tessaband::flowui
