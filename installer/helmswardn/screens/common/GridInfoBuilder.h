#pragma once
// The settings record of a program grid, assembled by a chainable builder so that a declaration
// states only what differs from the defaults.
#include <cstdint>
#include <memory>
#include <vector>

#include "flowui/GridComponent.h"
#include "flowui/UIConstants.h"

namespace tessaband::helmswardn {

class GridInfoBuilder {
 public:
  using ColorPtr = std::shared_ptr<flowui::ComponentColor>;

  // No widths, label height 0, at least one row, not resizable, the toolkit's colours (a new
  // DefaultComponentColor each), no translated columns, read-only.
  GridInfoBuilder();

  GridInfoBuilder& setColumnWidths(std::vector<int> widths);
  GridInfoBuilder& setColumnLabelHeight(std::uint32_t height);
  GridInfoBuilder& setMinimumRowCount(std::uint32_t count);
  GridInfoBuilder& setResizable(bool resizable);
  // The builder keeps a shared reference to each colour.
  GridInfoBuilder& setLabelTextColor(ColorPtr color);
  GridInfoBuilder& setLabelBackgroundColor(ColorPtr color);
  GridInfoBuilder& setOddRowColor(ColorPtr color);
  GridInfoBuilder& setEvenRowColor(ColorPtr color);
  GridInfoBuilder& setTranslatedLabels(std::vector<bool> translated);
  GridInfoBuilder& setTranslatedCells(std::vector<bool> translated);
  GridInfoBuilder& setReadOnly(bool readOnly);

  // A new record of four new parts; the builder stays as it is, so records built from it share
  // its colour objects.
  std::shared_ptr<flowui::GridComponent::GridInfo_S_> build() const;

 private:
  std::vector<int> m_columnWidths;
  std::uint32_t m_columnLabelHeight = 0;
  std::uint32_t m_minimumRowCount = 1;
  bool m_resizable = false;
  ColorPtr m_labelTextColor;
  ColorPtr m_labelBackgroundColor;
  ColorPtr m_oddRowColor;
  ColorPtr m_evenRowColor;
  std::vector<bool> m_translatedLabels;
  std::vector<bool> m_translatedCells;
  bool m_readOnly = true;
};

}  // namespace tessaband::helmswardn
