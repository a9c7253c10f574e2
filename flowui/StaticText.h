#pragma once
// The text components: StaticText shows its model's value (its wording when the model is
// translated), ErrorMessageText a message and, on a new line in parentheses, a detail text, and
// DynamicText its model's wording with placeholders filled from other models.
//
// The label is the window with the XRC id of the XRC name when it is a wxStaticText; a window of
// another class counts as missing. The label is set only when the text changes, and no size
// changes: the layout gives every static text wxST_NO_AUTORESIZE, so that a long text wraps inside
// its rectangle instead of growing over its neighbours. Values are never logged.
#include <wx/font.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "flowui/Component.h"

class wxStaticText;

namespace tessaband::flowui {

class StaticText : public StringComponent {
 public:
  // Empty when a name is empty or the wording source or the model is missing.
  static std::shared_ptr<Component> create(const std::wstring& xrcName, const std::wstring& name,
                                           std::shared_ptr<LangDB> wording,
                                           std::shared_ptr<StringModel> model, const wxFont& font);

  StaticText(const std::wstring& xrcName, const std::wstring& name, std::shared_ptr<LangDB> wording,
             std::shared_ptr<StringModel> model, const wxFont& font);

  void bind(wxWindow* window) override;
  // The translated value as the label, when it differs from the label shown.
  void update(wxWindow* window) override;
  void onPreShow(wxWindow* window) override;
  void onPostShow(wxWindow* window) override;
  void onHide(wxWindow* window) override;
  // The component's own font on every control of the control set.
  void applyFont(wxWindow* window, const std::string& xrcNameUtf8) override;
  // Black text on a white panel whose text colour is not black.
  void applyColor(wxWindow* window, const std::string& xrcNameUtf8) override;

  const wxFont& getFont() const { return m_font; }

 protected:
  // The label follows from the model's value and the wording.
  std::optional<std::wstring> refreshState() override;
  wxStaticText* findText(wxWindow* window, const std::string& xrcNameUtf8) const;
  // Sets the label when it differs from the shown one.
  static void showText(wxStaticText* text, const std::wstring& label);

  wxFont m_font;
};

class ErrorMessageText : public StaticText {
 public:
  // Empty as StaticText::create, and when the detail model is missing.
  static std::shared_ptr<Component> create(const std::wstring& xrcName, const std::wstring& name,
                                           std::shared_ptr<LangDB> wording,
                                           std::shared_ptr<StringModel> model,
                                           std::shared_ptr<ViewModel> detailModel, const wxFont& font);

  ErrorMessageText(const std::wstring& xrcName, const std::wstring& name, std::shared_ptr<LangDB> wording,
                   std::shared_ptr<StringModel> model, std::shared_ptr<ViewModel> detailModel,
                   const wxFont& font);

  // The message's wording, then, with a detail, a line break and the detail in parentheses. When
  // either model cannot be read the label stays.
  void update(wxWindow* window) override;

  const std::shared_ptr<ViewModel>& getDetailModel() const { return m_detailModel; }

 protected:
  // With the detail's value.
  std::optional<std::wstring> refreshState() override;

 private:
  std::shared_ptr<ViewModel> m_detailModel;
};

class DynamicText : public StaticText {
 public:
  // Placeholder (such as "$progress") to the item whose model fills it.
  using PlaceholderMap = std::map<std::wstring, std::wstring>;

  // Empty as StaticText::create, and when the container is missing.
  static std::shared_ptr<Component> create(const std::wstring& xrcName, const std::wstring& name,
                                           std::shared_ptr<LangDB> wording,
                                           std::shared_ptr<StringModel> model, const wxFont& font,
                                           std::shared_ptr<ViewModelContainer> models,
                                           const PlaceholderMap& placeholders);

  DynamicText(const std::wstring& xrcName, const std::wstring& name, std::shared_ptr<LangDB> wording,
              std::shared_ptr<StringModel> model, const wxFont& font,
              std::shared_ptr<ViewModelContainer> models, PlaceholderMap placeholders);

  // Every item named in the placeholder map gets an empty, untranslated text model when the
  // container has none, so that each placeholder has a model before the first refresh.
  void bind(wxWindow* window) override;
  // As StaticText, with each placeholder replaced by its item's value (translated when that model
  // is); an item whose value cannot be read leaves its placeholder as it stands.
  void update(wxWindow* window) override;

  const PlaceholderMap& getPlaceholders() const { return m_placeholders; }

 protected:
  // With the placeholders' items and their values.
  std::optional<std::wstring> refreshState() override;

 private:
  std::shared_ptr<ViewModelContainer> m_models;
  PlaceholderMap m_placeholders;
};

}  // namespace tessaband::flowui
