/*
 * Collects the settings of a grid and turns them into the GridInfo_S_ structure that the grid
 * component defines. Each setter stores one value and returns the builder, so calls can be chained
 * in any order; build then sorts the stored values into size, colour and wording parts. Values are
 * passed on unchecked.
 */
#include "installer/helmswardn/screens/common/GridInfoBuilder.h"

#include <utility>

namespace tessaband::helmswardn {

using flowui::GridComponent;

// Each colour starts with a default object of its own, so build passes no null colour for one that
// was never set.
GridInfoBuilder::GridInfoBuilder()
    : m_labelTextColor(std::make_shared<flowui::DefaultComponentColor>()),
      m_labelBackgroundColor(std::make_shared<flowui::DefaultComponentColor>()),
      m_oddRowColor(std::make_shared<flowui::DefaultComponentColor>()),
      m_evenRowColor(std::make_shared<flowui::DefaultComponentColor>()) {}

// Replaces the whole list; a second call does not append to the first.
GridInfoBuilder& GridInfoBuilder::setColumnWidths(std::vector<int> widths) {
  m_columnWidths = std::move(widths);
  return *this;
}

GridInfoBuilder& GridInfoBuilder::setColumnLabelHeight(std::uint32_t height) {
  m_columnLabelHeight = height;
  return *this;
}

GridInfoBuilder& GridInfoBuilder::setMinimumRowCount(std::uint32_t count) {
  m_minimumRowCount = count;
  return *this;
}

GridInfoBuilder& GridInfoBuilder::setResizable(bool resizable) {
  m_resizable = resizable;
  return *this;
}

// A null pointer would replace the default colour and reach the grid's structure as it is; the
// same holds for the other colour setters.
GridInfoBuilder& GridInfoBuilder::setLabelTextColor(ColorPtr color) {
  m_labelTextColor = std::move(color);
  return *this;
}

GridInfoBuilder& GridInfoBuilder::setLabelBackgroundColor(ColorPtr color) {
  m_labelBackgroundColor = std::move(color);
  return *this;
}

GridInfoBuilder& GridInfoBuilder::setOddRowColor(ColorPtr color) {
  m_oddRowColor = std::move(color);
  return *this;
}

GridInfoBuilder& GridInfoBuilder::setEvenRowColor(ColorPtr color) {
  m_evenRowColor = std::move(color);
  return *this;
}

GridInfoBuilder& GridInfoBuilder::setTranslatedLabels(std::vector<bool> translated) {
  m_translatedLabels = std::move(translated);
  return *this;
}

GridInfoBuilder& GridInfoBuilder::setTranslatedCells(std::vector<bool> translated) {
  m_translatedCells = std::move(translated);
  return *this;
}

GridInfoBuilder& GridInfoBuilder::setReadOnly(bool readOnly) {
  m_readOnly = readOnly;
  return *this;
}

// Makes new structures on each call and leaves the builder unchanged, so it can be adjusted and
// used again. The colour objects themselves are shared between the results, not copied.
std::shared_ptr<GridComponent::GridInfo_S_> GridInfoBuilder::build() const {
  auto size = std::make_shared<GridComponent::GridSize_S_>();
  size->columnWidths = m_columnWidths;
  size->columnLabelHeight = m_columnLabelHeight;
  size->minimumRowCount = m_minimumRowCount;
  size->resizable = m_resizable;

  auto color = std::make_shared<GridComponent::GridColor_S_>();
  color->labelTextColor = m_labelTextColor;
  color->labelBackgroundColor = m_labelBackgroundColor;
  color->oddRowColor = m_oddRowColor;
  color->evenRowColor = m_evenRowColor;

  auto wording = std::make_shared<GridComponent::GridWording_S_>();
  wording->translatedLabels = m_translatedLabels;
  wording->translatedCells = m_translatedCells;

  // The finished parts are moved in, which leaves the returned structure as their only owner.
  auto info = std::make_shared<GridComponent::GridInfo_S_>();
  info->size = std::move(size);
  info->color = std::move(color);
  info->wording = std::move(wording);
  info->readOnly = m_readOnly;
  return info;
}

}  // namespace tessaband::helmswardn
