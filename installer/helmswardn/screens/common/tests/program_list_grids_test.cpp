// The program grids' settings and initial tables, and the settings builder.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/StringUtl.h"
#include "flowui/Declarations.h"
#include "flowui/GridComponent.h"
#include "installer/helmswardn/screens/common/GridInfoBuilder.h"
#include "installer/helmswardn/screens/common/ProgramListGrids.h"
#include "wording/LangDB.h"

namespace {

using namespace tessaband::flowui;
namespace hw = tessaband::helmswardn;

// Checks the grids that three append functions add to a panel, and the settings records that
// GridInfoBuilder makes. The grid test runs one body over a table of cases: each case gets a fresh
// model container and panel, the grid is read back from the panel, and its table is looked up in
// the container under the same item name. The builder tests read a record built with nothing set,
// then two records built from one configured builder. Both colour helpers return false for a null
// pointer and compare the exact dynamic type, so a plain colour and a default one never pass for
// each other.
bool isExactly(const std::shared_ptr<ComponentColor>& color, int red, int green, int blue) {
  if (!color) return false;
  const ComponentColor& object = *color;
  return typeid(object) == typeid(ComponentColor) && color->m_red == red && color->m_green == green &&
         color->m_blue == blue;
}

// Only the type decides here; the red, green and blue values of a default colour are not looked
// at.
bool isDefault(const std::shared_ptr<ComponentColor>& color) {
  if (!color) return false;
  const ComponentColor& object = *color;
  return typeid(object) == typeid(DefaultComponentColor);
}

TEST(ProgramListGrids, EachGridHasItsColumnsWidthsColoursAndNoRows) {
  struct Case {
    const char* test;
    // A plain function pointer, so each append function must keep this exact signature to fit the
    // table.
    PanelInfo& (*append)(PanelInfo&);
    std::wstring item;
    std::vector<std::wstring> columns;
    // One width per column, in column order. Each case adds up to the same total, for example 120
    // + 70 + 120 + 214 = 524, so a changed width needs a matching change in another column to keep
    // the three grids equally wide.
    std::vector<int> widths;
    // One flag per column, in column order: {true, false, false, true} marks the name and the
    // description of the first grid.
    std::vector<bool> translatedCells;
  };
  const std::vector<Case> cases = {
      {"available",
       hw::appendAvailableProgramList,
       L"available_program_list",
       {L"program_list_name", L"program_list_version", L"program_list_update_date",
        L"program_list_description"},
       {120, 70, 120, 214},
       {true, false, false, true}},
      {"updatable",
       hw::appendUpdatableProgramList,
       L"updatable_program_list",
       {L"program_list_name", L"program_list_update_state", L"program_list_new_version",
        L"program_list_description"},
       {120, 120, 70, 214},
       {true, true, false, true}},
      {"updated",
       hw::appendUpdatedProgramList,
       L"updated_program_list",
       {L"program_list_name", L"program_list_new_version", L"program_list_update_date",
        L"program_list_description"},
       {120, 70, 120, 214},
       {true, true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.test);
    // The test keeps its own pointer to the container it hands to the panel, because the table
    // model is found there and not through the grid.
    auto models = std::make_shared<ViewModelContainer>();
    PanelInfo panel(ID(L"panel"), models, nullptr, LangDB::create({}, {}));
    // Comparing addresses proves that the function returns the panel it was given, not a copy, so
    // calls can be chained.
    EXPECT_EQ(&c.append(panel), &panel);
    // An assertion rather than an expectation, since the next line indexes the first component and
    // would read past the end of an empty list.
    ASSERT_EQ(panel.getComponents().size(), 1u);
    auto grid = std::dynamic_pointer_cast<GridComponent>(panel.getComponents()[0]);
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->getName(), c.item);
    EXPECT_EQ(grid->getXrcName(), c.item);
    ASSERT_EQ(panel.getHandlerFactories().size(), 1u);

    const auto& settings = *grid->getSettings();
    EXPECT_EQ(settings.size->columnWidths, c.widths);
    EXPECT_EQ(settings.size->columnLabelHeight, 36u);
    EXPECT_EQ(settings.size->minimumRowCount, 16u);
    EXPECT_FALSE(settings.size->resizable);
    EXPECT_TRUE(settings.readOnly);
    EXPECT_TRUE(isExactly(settings.color->labelTextColor, 255, 255, 255));
    EXPECT_TRUE(isExactly(settings.color->labelBackgroundColor, 74, 75, 76));
    EXPECT_TRUE(isExactly(settings.color->oddRowColor, 228, 228, 228));
    EXPECT_TRUE(isExactly(settings.color->evenRowColor, 255, 255, 255));
    // Four flags, one per column: every column label is translated, whereas the cells differ from
    // grid to grid.
    EXPECT_EQ(settings.wording->translatedLabels, std::vector<bool>(4, true));
    EXPECT_EQ(settings.wording->translatedCells, c.translatedCells);

    std::shared_ptr<ViewModel> model;
    // The model comes back through the out parameter, so a failed lookup has to stop the case
    // before the cast below.
    ASSERT_TRUE(models->getModel(c.item, model));
    auto table = std::dynamic_pointer_cast<ModelTableModel>(model);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->getColumns(), c.columns);
    EXPECT_TRUE(table->getRows().empty());
    // The cast gives null for any constraint of another type, and also when the table has no
    // constraint at all.
    EXPECT_NE(dynamic_cast<const NullConstraint*>(table->getConstraint().get()), nullptr);
  }
}

TEST(GridInfoBuilder, DefaultsLeaveTheToolkitsLook) {
  const auto info = hw::GridInfoBuilder().build();
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->size->columnWidths.empty());
  EXPECT_EQ(info->size->columnLabelHeight, 0u);
  // The row minimum starts at 1, unlike the label height, which starts at 0.
  EXPECT_EQ(info->size->minimumRowCount, 1u);
  EXPECT_FALSE(info->size->resizable);
  EXPECT_TRUE(info->readOnly);
  for (const auto& color : {info->color->labelTextColor, info->color->labelBackgroundColor,
                            info->color->oddRowColor, info->color->evenRowColor}) {
    EXPECT_TRUE(isDefault(color));
    // A default colour object is present but does not count as applied, so code that sets colours
    // can test for it without a null check.
    EXPECT_FALSE(isAppliedColor(color));
  }
  EXPECT_TRUE(info->wording->translatedLabels.empty());
  EXPECT_TRUE(info->wording->translatedCells.empty());
}

TEST(GridInfoBuilder, SettersChainAndBuildsShareTheColoursButNotTheRecords) {
  auto text = std::make_shared<ComponentColor>(1, 2, 3);
  // A default colour passed in explicitly, to show below that it is the type, not the call of the
  // setter, that makes a colour count as applied.
  auto odd = std::make_shared<DefaultComponentColor>();
  hw::GridInfoBuilder builder;
  // Label background and even row colour are left unset on purpose of the later checks, which need
  // two colours that come from the builder itself.
  hw::GridInfoBuilder& same = builder.setColumnWidths({10, 20})
                                  .setColumnLabelHeight(5)
                                  .setMinimumRowCount(3)
                                  .setResizable(true)
                                  .setLabelTextColor(text)
                                  .setOddRowColor(odd)
                                  .setTranslatedLabels({true, false})
                                  .setTranslatedCells({false, true})
                                  .setReadOnly(false);
  EXPECT_EQ(&same, &builder);
  const auto first = builder.build();
  const auto second = builder.build();
  // Each build makes a new outer record and new size, colour and wording records, so changing the
  // sizes of one leaves the other alone. The colour objects inside are the same pointers, so a
  // change to one of those would show in both.
  EXPECT_NE(first, second);
  EXPECT_NE(first->size, second->size);
  EXPECT_NE(first->color, second->color);
  EXPECT_NE(first->wording, second->wording);
  EXPECT_EQ(first->color->labelTextColor, text);
  EXPECT_EQ(second->color->labelTextColor, text);
  EXPECT_EQ(first->color->oddRowColor, odd);
  // The colours the builder made itself are shared by both records too.
  EXPECT_EQ(first->color->labelBackgroundColor, second->color->labelBackgroundColor);
  EXPECT_EQ(first->color->evenRowColor, second->color->evenRowColor);
  EXPECT_TRUE(isAppliedColor(first->color->labelTextColor));
  EXPECT_FALSE(isAppliedColor(first->color->oddRowColor));
  EXPECT_EQ(first->size->columnWidths, (std::vector<int>{10, 20}));
  EXPECT_EQ(first->size->columnLabelHeight, 5u);
  EXPECT_EQ(first->size->minimumRowCount, 3u);
  EXPECT_TRUE(first->size->resizable);
  EXPECT_FALSE(first->readOnly);
  EXPECT_EQ(first->wording->translatedLabels, (std::vector<bool>{true, false}));
  EXPECT_EQ(first->wording->translatedCells, (std::vector<bool>{false, true}));
}

}  // namespace
