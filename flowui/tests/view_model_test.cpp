// Models, rules and the model container. Golden values are written by hand from the rules that the
// models follow.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flowui/ViewModel.h"

namespace tessaband::flowui {
namespace {

using Strings = std::vector<std::wstring>;
using Table = std::vector<Strings>;
using Type = Constraint::ConstraintType;

// A NullConstraint never matches, so models and choices built with it stay enabled and visible.
// Each call makes a new object, so no two of them share rule state.
std::shared_ptr<NullConstraint> none() { return std::make_shared<NullConstraint>(); }

// The order of the values matters to the tests: a list falls back to its first choice when the
// initial value cannot be taken.
std::vector<SingleSelectListModel::Choice> choices(const Strings& values) {
  std::vector<SingleSelectListModel::Choice> result;
  for (const auto& v : values) result.push_back({v, none()});
  return result;
}

// A constraint whose rule already holds (checked once against a live container).
std::shared_ptr<Constraint> heldConstraint(Type type = Constraint::Result::Disable,
                                           const std::wstring& text = L"") {
  // A new constraint starts with an unmatched result, so the always-true condition has no effect
  // until check has run once.
  auto constraint =
      std::make_shared<Constraint>(std::make_shared<Condition>(L"", L"", alwaysCondition, type, text));
  // The container may go away when this function returns, because the constraint keeps its last
  // result. It has to be alive during the check, though: with an expired container the default,
  // unmatched result would stay.
  auto container = std::make_shared<ViewModelContainer>();
  constraint->check(container);
  return constraint;
}

// EXPECT does not stop the test, so a model that refuses to give its value is reported here and
// the caller goes on with whatever the string holds, normally the empty text.
std::wstring valueOf(const ViewModel& model) {
  std::wstring value;
  EXPECT_TRUE(model.getString(value));
  return value;
}

// A string model whose class and minimum length the declarations never set.
class ClassModel : public StringModel {
 public:
  // The base constructor runs first, with its default class and minimum. The empty initial value
  // is therefore never tested against the values set in the body.
  ClassModel(std::uint32_t characterClass, std::uint64_t minimumLength, std::uint64_t maximumLength)
      : StringModel(L"m", L"", false, maximumLength, none()) {
    m_characterClass = characterClass;
    m_minimumLength = minimumLength;
  }
};

// Both the answer and the value afterwards are checked, since a refusal has to leave the old value
// in place. The factory gives each case a fresh model, so no case depends on an earlier one.
TEST(ViewModelTest, SetStringPerModelKind) {
  struct Case {
    const char* what;
    std::function<std::shared_ptr<ViewModel>()> make;
    std::wstring input;
    bool stored;
    std::wstring value;  // afterwards
  };
  // Where wchar_t has 32 bits, as on Linux, this is a single character of the string, yet the
  // maximum counts it as two. With a maximum of 3, "ab" plus the emoji needs 4 units, so the whole
  // emoji goes and "ab" is left; with a maximum of 4 it fits and only the "c" behind it is cut.
  const std::wstring emoji = L"\U0001F600";  // two UTF-16 code units
  const std::vector<Case> cases = {
      {"base model stores anything",
       [] { return std::make_shared<ViewModel>(7, L"m", L"old", false, nullptr); }, L"a,b\\c", true,
       L"a,b\\c"},
      {"string model of the declarations keeps every character",
       [] { return std::make_shared<StringModel>(L"m", L"", false, ~0ull, none()); }, L"a,b\\c/!", true,
       L"a,b\\c/!"},
      {"a maximum cuts", [] { return std::make_shared<StringModel>(L"m", L"", false, 3, none()); }, L"abcdef",
       true, L"abc"},
      {"a maximum of 0 does not", [] { return std::make_shared<StringModel>(L"m", L"", false, 0, none()); },
       std::wstring(300, L'x'), true, std::wstring(300, L'x')},
      {"a cut never splits a surrogate pair",
       [] { return std::make_shared<StringModel>(L"m", L"", false, 3, none()); }, L"ab" + emoji, true, L"ab"},
      {"a pair that fits counts two",
       [] { return std::make_shared<StringModel>(L"m", L"", false, 4, none()); }, L"ab" + emoji + L"c", true,
       L"ab" + emoji},
      {"the initial value is cut too",
       [] { return std::make_shared<StringModel>(L"m", L"abcdef", false, 2, none()); }, L"", true, L""},
      {"list: a choice",
       [] {
         return std::make_shared<SingleSelectListModel>(L"m", L"a", choices({L"a", L"b"}), none());
       },
       L"b", true, L"b"},
      {"list: not a choice keeps the old value",
       [] {
         return std::make_shared<SingleSelectListModel>(L"m", L"a", choices({L"a", L"b"}), none());
       },
       L"c", false, L"a"},
      {"list: a disabled list keeps its value",
       [] {
         // The text offered is a valid choice, so the refusal can come only from the rule of the
         // list itself. The initial value is still taken although that rule already holds.
         return std::make_shared<SingleSelectListModel>(L"m", L"a", choices({L"a", L"b"}), heldConstraint());
       },
       L"b", false, L"a"},
      {"table: cells with models take the text",
       [] {
         // The column names come first, then the rows. A cell with a null model is a fixed text.
         // The input "x:y" is one row of two cells: "x" meets the fixed text and is dropped
         // without counting as a refusal, "y" goes to the string model, and the table reads
         // "fixed:y".
         ModelTableModel::Table t{
             {L"c1", L"c2"},
             {{{L"fixed", nullptr}, {L"", std::make_shared<StringModel>(L"s", L"v", false, 0, none())}}}};
         return std::make_shared<ModelTableModel>(L"m", t, none());
       },
       L"x:y", true, L"fixed:y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto model = c.make();
    EXPECT_EQ(model->setString(c.input), c.stored);
    EXPECT_EQ(valueOf(*model), c.value);
  }
}

TEST(ViewModelTest, StringModelConstructionDefaults) {
  StringModel model(L"name", L"abcdef", true, 2, nullptr);
  // The kind number differs by class: 2 here, 0 for a list and 4 for a table, while the base model
  // takes it as a constructor argument.
  EXPECT_EQ(model.getKind(), 2u);
  EXPECT_EQ(model.getName(), L"name");
  EXPECT_EQ(valueOf(model), L"ab");
  EXPECT_TRUE(model.isTranslated());
  // Class 5 removes nothing, not even a comma or backslash, so a declared string model is limited
  // by its maximum alone.
  EXPECT_EQ(model.getCharacterClass(), 5u);
  EXPECT_EQ(model.getMinimumLength(), 0u);
  EXPECT_EQ(model.getMaximumLength(), 2u);
  ASSERT_NE(model.getConstraint(), nullptr);  // an absent rule is a NullConstraint
  EXPECT_FALSE(model.isDisabled());
}

TEST(ViewModelTest, CharacterClasses) {
  struct Case {
    std::uint32_t characterClass;
    wchar_t character;
    bool kept;
  };
  // The cases build up from narrow to wide: class 1 takes ASCII letters, class 2 letters and
  // digits, class 3 refuses the comma and backslash, and class 4 refuses the slash as well. The
  // number 9 stands for a value above the known classes and filters nothing, like 5.
  const std::vector<Case> cases = {
      {0, L'7', true}, {0, L'a', false}, {0, L'\u0663', false},  // ASCII digits only
      {1, L'Z', true}, {1, L'q', true},  {1, L'1', false},      {1, L'\u00E9', false}, {2, L'a', true},
      {2, L'9', true}, {2, L'-', false}, {3, L'!', true},       {3, L',', false},      {3, L'\\', false},
      {3, L'/', true}, {4, L'/', false}, {4, L'\\', false},     {4, L',', false},      {4, L'!', true},
      {5, L',', true}, {5, L'\\', true}, {9, L'/', true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "class " << c.characterClass << " char "
                                    << static_cast<int>(c.character));
    EXPECT_EQ(isCharacterInClass(c.characterClass, c.character), c.kept);
  }

  // Through setString: removed characters leave their neighbours; a removed character's successor
  // is tested next.
  ClassModel class3(3, 0, 0);
  // The doubled commas and backslashes are deliberate: a loop that erased a character and then
  // stepped on would skip the second of each pair and leave it in the value.
  EXPECT_TRUE(class3.setString(L"a,,b!\\\\c"));
  EXPECT_EQ(valueOf(class3), L"ab!c");
  ClassModel class4(4, 0, 0);
  EXPECT_TRUE(class4.setString(L"C:\\dir/x,y!"));
  EXPECT_EQ(valueOf(class4), L"C:dirxy!");
  // The maximum applies after filtering.
  ClassModel digits(0, 0, 3);
  // Filtering gives "1234" and the cut then "123". Cutting first would keep "a1b" and end with
  // just "1".
  EXPECT_TRUE(digits.setString(L"a1b2c3d4"));
  EXPECT_EQ(valueOf(digits), L"123");
  // A value shorter than the minimum is refused before filtering; the value stays.
  ClassModel minimum(0, 3, 0);
  // ASSERT is used because the refusal below proves something only if "12345" was really stored.
  ASSERT_TRUE(minimum.setString(L"12345"));
  EXPECT_FALSE(minimum.setString(L"12"));
  EXPECT_EQ(valueOf(minimum), L"12345");
  EXPECT_TRUE(minimum.setString(L"a1b"));  // long enough before filtering
  // The stored value can thus be shorter than the minimum: three characters pass the length test,
  // and the filter then leaves one. Code that reads the model must not rely on the minimum length.
  EXPECT_EQ(valueOf(minimum), L"1");
}

TEST(ViewModelTest, ListStartsAtFirstChoiceUnlessDisabled) {
  struct Case {
    const char* what;
    std::wstring initial;
    bool firstDisabled;
    std::wstring value;
  };
  const std::vector<Case> cases = {
      {"a choice is taken", L"b", false, L"b"},
      {"not a choice: the first choice", L"zz", false, L"a"},
      {"not a choice, first choice disabled: the initial value unchecked", L"zz", true, L"zz"},
      {"a disabled choice as initial value: the first choice", L"c", false, L"a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The choice "c" is disabled in every case and "a" only where the case says so. With "a"
    // disabled, the initial "zz" stays even though "b" is free: no later choice is tried, and the
    // list then holds a value that is none of its choices.
    std::vector<SingleSelectListModel::Choice> list = {
        {L"a", c.firstDisabled ? heldConstraint() : none()}, {L"b", none()}, {L"c", heldConstraint()}};
    SingleSelectListModel model(L"m", c.initial, list, none());
    EXPECT_EQ(valueOf(model), c.value);
    EXPECT_EQ(model.getKind(), 0u);
    EXPECT_TRUE(model.isTranslated());
  }
}

TEST(ViewModelTest, ChoiceQueries) {
  // A choice may have a null rule, which counts as enabled and visible. A Hide rule also disables
  // its choice, while a Disable rule does not hide it.
  std::vector<SingleSelectListModel::Choice> list = {
      {L"plain", nullptr}, {L"off", heldConstraint()}, {L"gone", heldConstraint(Constraint::Result::Hide)}};
  SingleSelectListModel model(L"m", L"plain", list, none());
  struct Case {
    std::wstring value;
    bool has, disabled, hidden;
  };
  const std::vector<Case> cases = {
      {L"plain", true, false, false},
      {L"off", true, true, false},
      {L"gone", true, true, true},
      {L"none", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.value.begin(), c.value.end()));
    EXPECT_EQ(model.hasChoice(c.value), c.has);
    EXPECT_EQ(model.isChoiceDisabled(c.value), c.disabled);
    EXPECT_EQ(model.isChoiceHidden(c.value), c.hidden);
  }
  // The base answers true for both choice questions.
  ViewModel base(3, L"b", L"", false, none());
  EXPECT_TRUE(base.isChoiceDisabled(L"x"));
  EXPECT_TRUE(base.isChoiceHidden(L"x"));
}

TEST(ViewModelTest, ReplaceAtRevalidation) {
  auto container = std::make_shared<ViewModelContainer>();
  // A string model takes the text; no other check runs on that path (the maximum is not applied).
  auto text = std::make_shared<StringModel>(
      L"text", L"old", false, 2,
      std::make_shared<Constraint>(
          std::make_shared<Condition>(L"", L"", alwaysCondition, Constraint::Result::Replace, L"new text")));
  // A list offered a text that is no choice keeps its value.
  auto list = std::make_shared<SingleSelectListModel>(
      L"list", L"a", choices({L"a", L"b"}),
      std::make_shared<Constraint>(
          std::make_shared<Condition>(L"", L"", alwaysCondition, Constraint::Result::Replace, L"nope")));
  ASSERT_TRUE(container->addModel(text));
  ASSERT_TRUE(container->addModel(list));
  container->revalidateAll();
  // The eight characters are stored whole although the maximum is 2, so a replacement text can
  // break a limit that setString would enforce.
  EXPECT_EQ(valueOf(*text), L"new text");
  EXPECT_EQ(valueOf(*list), L"a");
  // A rule that holds disables its model whatever its type, so a Replace rule locks the list even
  // when its text was not taken.
  EXPECT_TRUE(list->isDisabled());
}

TEST(ViewModelTest, ChoiceTexts) {
  SingleSelectListModel model(L"m", L"a", choices({L"a", L"b"}), none());
  std::wstring text = L"untouched";
  // A choice has no text of its own until one is set, and a failed read leaves the output variable
  // alone, so a caller can preset a fallback there.
  EXPECT_FALSE(model.getChoiceText(L"a", text));
  EXPECT_EQ(text, L"untouched");
  EXPECT_TRUE(model.setChoiceText(L"a", L"first"));
  // The second call also answers true but changes nothing: the first text of a choice stays. The
  // return value says that the choice exists, not that the text was stored.
  EXPECT_TRUE(model.setChoiceText(L"a", L"second"));
  ASSERT_TRUE(model.getChoiceText(L"a", text));
  EXPECT_EQ(text, L"first");
  EXPECT_FALSE(model.setChoiceText(L"zz", L"text"));
  EXPECT_FALSE(model.getChoiceText(L"zz", text));
}

// A 2 x 2 table: row 0 a fixed text and a string model, row 1 a list model and a fixed text.
struct SmallTable {
  // The two cell models are declared before the table because members are initialised in
  // declaration order and the table's initialiser copies these pointers. Holding them here also
  // lets a test read a cell's model directly.
  std::shared_ptr<StringModel> cell01 = std::make_shared<StringModel>(L"c01", L"s", false, 0, none());
  std::shared_ptr<SingleSelectListModel> cell10 =
      std::make_shared<SingleSelectListModel>(L"c10", L"a", choices({L"a", L"b"}), none());
  ModelTableModel model{
      L"table",
      {{L"col1", L"col2"}, {{{L"t00", nullptr}, {L"", cell01}}, {{L"", cell10}, {L"t11", nullptr}}}},
      none()};
};

TEST(ViewModelTest, TableCells) {
  SmallTable t;
  EXPECT_EQ(t.model.getKind(), 4u);
  // A colon separates the cells of a row and a semicolon separates the rows.
  EXPECT_EQ(valueOf(t.model), L"t00:s;a:t11");  // a new table holds the text of its rows

  struct Case {
    std::uint64_t row, column;
    bool found;
    std::wstring value;
  };
  const std::vector<Case> reads = {
      {0, 0, true, L"t00"},           {0, 1, true, L"s"},     {1, 0, true, L"a"},
      {1, 1, true, L"t11"},           {2, 0, false, L"keep"}, {0, 2, false, L"keep"},
      {~0ull, ~0ull, false, L"keep"},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(testing::Message() << c.row << "," << c.column);
    std::wstring value = L"keep";
    EXPECT_EQ(t.model.getCellString(c.row, c.column, value), c.found);
    EXPECT_EQ(value, c.value);
  }

  EXPECT_FALSE(t.model.setCellString(0, 0, L"x"));  // a fixed text takes nothing
  EXPECT_FALSE(t.model.setCellString(5, 0, L"x"));
  EXPECT_FALSE(t.model.setCellString(1, 0, L"zz"));  // the list refuses
  EXPECT_TRUE(t.model.setCellString(1, 0, L"b"));
  // The table text follows the cell's model: after the accepted write the list cell reads "b",
  // while the three refused writes have left no trace.
  EXPECT_EQ(valueOf(t.model), L"t00:s;b:t11");

  // False is the answer for a cell without a model and for one outside the table alike, so it does
  // not prove that the cell exists or can be written.
  EXPECT_FALSE(t.model.isCellDisabled(0, 0, L""));  // no model
  EXPECT_FALSE(t.model.isCellDisabled(9, 9, L""));
  EXPECT_FALSE(t.model.isCellDisabled(1, 0, L"a"));
}

TEST(ViewModelTest, SetTableStringsWithOneRefusingCell) {
  SmallTable t;
  // The list refuses "zz"; the walk goes on and the string model still takes its text. Extra rows
  // and cells of the argument are ignored, fixed texts stay.
  EXPECT_FALSE(t.model.setTableStrings({{L"x", L"new"}, {L"zz", L"y", L"extra"}, {L"extra row"}}));
  EXPECT_EQ(valueOf(*t.cell01), L"new");
  EXPECT_EQ(valueOf(*t.cell10), L"a");
  EXPECT_EQ(valueOf(t.model), L"t00:new;a:t11");
  // Rows absent from the argument keep their cells and do not count as a failure, and neither does
  // the text offered to the fixed cell.
  EXPECT_TRUE(t.model.setTableStrings({{L"", L"again"}}));
  EXPECT_EQ(valueOf(t.model), L"t00:again;a:t11");
  // setString goes the same way, from the table text.
  EXPECT_TRUE(t.model.setString(L":s2;b"));
  EXPECT_EQ(valueOf(t.model), L"t00:s2;b:t11");
  Table strings;
  EXPECT_TRUE(t.model.getTableStrings(strings));
  EXPECT_EQ(strings, (Table{{L"t00", L"s2"}, {L"b", L"t11"}}));
}

TEST(ViewModelTest, SetRowsBringsRowsToTheColumns) {
  SmallTable t;
  std::vector<ModelTableModel::Row> rows = {{{L"1", nullptr}},
                                            {{L"a", nullptr}, {L"b", nullptr}, {L"c", nullptr}}};
  // The table has two columns, so the one-cell row gets an empty second cell and the three-cell
  // row loses "c", which gives "1:" and "a:b".
  EXPECT_TRUE(t.model.setRows(rows));
  EXPECT_EQ(valueOf(t.model), L"1:;a:b");
}

TEST(ViewModelTest, TableText) {
  struct Case {
    std::wstring text;
    Table table;
  };
  // When read, a semicolon ends a row, so one at the end of the text adds no further row, and ";"
  // alone is one row with one empty cell. A colon separates cells, so "a:" does have an empty
  // second cell. The empty text has no rows at all.
  const std::vector<Case> cases = {
      {L"a:b;c:d", {{L"a", L"b"}, {L"c", L"d"}}},
      {L"a:b;", {{L"a", L"b"}}},
      {L"", {}},
      {L"a", {{L"a"}}},
      {L";", {{L""}}},
      {L"a:", {{L"a", L""}}},
      {L"::;x", {{L"", L"", L""}, {L"x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    EXPECT_EQ(ModelTableModel::stringToTable(c.text), c.table);
  }
  EXPECT_EQ(ModelTableModel::tableToString({{L"a", L"b"}, {L"c"}}), L"a:b;c");
  EXPECT_EQ(ModelTableModel::tableToString({}), L"");
  // No escaping: cell texts holding the separators are split differently when read back.
  const std::wstring text = ModelTableModel::tableToString({{L"x:y", L"z;w"}});
  EXPECT_EQ(text, L"x:y:z;w");
  // One row of two cells comes back as a row of three and a row of one, so cell texts must not
  // hold a colon or semicolon if the table is to survive the round trip.
  EXPECT_EQ(ModelTableModel::stringToTable(text), (Table{{L"x", L"y", L"z"}, {L"w"}}));
}

// The predefined tests against the value of a model "v".
TEST(ViewModelTest, PredefinedConditions) {
  struct Case {
    const char* what;
    ConditionFunction function;
    std::wstring operand;
    std::wstring value;
    bool matched;
  };
  // Numbers are read as unsigned 32-bit values. 4294967296 is refused rather than wrapped to 0 or
  // held at the highest value, as either of those would match the operand 4294967295.
  const std::vector<Case> cases = {
      {"at most: equal", atMostCondition, L"10", L"10", true},
      {"at most: greater", atMostCondition, L"10", L"11", false},
      {"at most: no number", atMostCondition, L"10", L"abc", false},
      {"at most: -1 wraps to 4294967295", atMostCondition, L"10", L"-1", false},
      {"at most: plus sign", atMostCondition, L"10", L"+9", true},
      {"at most: empty", atMostCondition, L"10", L"", false},
      {"at most: above 32 bits", atMostCondition, L"4294967295", L"4294967296", false},
      {"at most: operand no number", atMostCondition, L"ten", L"1", false},
      {"at most: -0", atMostCondition, L"0", L"-0", true},
      {"trimmed: spaces only against empty", trimmedEqualCondition, L"", L"   ", true},
      {"trimmed: a tab is no space", trimmedEqualCondition, L"", L"\t", false},
      {"trimmed: both ends", trimmedEqualCondition, L"a b", L"  a b ", true},
      {"equal: exact", equalCondition, L"Yes", L"Yes", true},
      {"equal: case counts", equalCondition, L"Yes", L"yes", false},
      {"not equal", notEqualCondition, L"Yes", L"yes", true},
      {"not equal: same", notEqualCondition, L"Yes", L"Yes", false},
      {"always", alwaysCondition, L"", L"anything", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto container = std::make_shared<ViewModelContainer>();
    ASSERT_TRUE(container->addModel(std::make_shared<ViewModel>(9, L"v", c.value, false, none())));
    // Hide and "msg" differ from the default result, which is Disable with an empty text, so the
    // checks below can tell whether a test that does not match wrongly passes on the type and text
    // it was given.
    const auto result = c.function(container, L"v", c.operand, Constraint::Result::Hide, L"msg");
    EXPECT_EQ(result.matched, c.matched);
    EXPECT_EQ(result.type, c.matched ? Constraint::Result::Hide : Constraint::Result::Disable);
    EXPECT_EQ(result.text, c.matched ? L"msg" : L"");
  }
  // Unknown model, and a container that is gone: not matched, except the test that reads nothing.
  auto container = std::make_shared<ViewModelContainer>();
  // The missing model is not treated as a value that differs from "x"; otherwise every rule naming
  // an unknown model would hold under this test.
  EXPECT_FALSE(notEqualCondition(container, L"unknown", L"x", Constraint::Result::Disable, L"").matched);
  // The temporary shared pointer is the sole owner, so the container is destroyed at the end of
  // this statement and the weak pointer has expired before its first use.
  std::weak_ptr<ViewModelContainer> gone = std::make_shared<ViewModelContainer>();
  // The operand is empty on purpose: a test that took the unreadable value for an empty text would
  // match here.
  EXPECT_FALSE(trimmedEqualCondition(gone, L"v", L"", Constraint::Result::Disable, L"").matched);
  EXPECT_TRUE(alwaysCondition(gone, L"v", L"", Constraint::Result::Disable, L"").matched);
}

TEST(ViewModelTest, ConditionBranches) {
  auto container = std::make_shared<ViewModelContainer>();
  ASSERT_TRUE(container->addModel(std::make_shared<ViewModel>(9, L"known", L"x", false, none())));
  int andCalls = 0;
  // The count shows whether the and-branch was evaluated at all, which the result alone cannot
  // tell. The generic parameters pass on whatever arguments the condition function type has.
  ConditionFunction countingAlways = [&andCalls](auto&&... args) {
    ++andCalls;
    return alwaysCondition(args...);
  };
  struct Case {
    const char* what;
    std::wstring model;  // model of the root's equality test with operand "x"
    bool andHolds;       // the and-branch holds (through the counting function) or not
    bool withOr;         // an or-branch that always holds, type Replace, text "or"
    bool matched;
    Type type;
    std::wstring text;
    int andCallsExpected;
  };
  const std::vector<Case> cases = {
      {"unknown model: and-branch skipped, or-branch taken", L"unknown", true, true, true,
       Constraint::Result::Replace, L"or", 0},
      {"unknown model without or-branch", L"unknown", true, false, false, Constraint::Result::Disable, L"",
       0},
      {"holds with its and-branch: the node's own type and text", L"known", true, true, true,
       Constraint::Result::Hide, L"root", 1},
      {"and-branch fails: the or-branch decides", L"known", false, true, true, Constraint::Result::Replace,
       L"or", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    andCalls = 0;
    // The root can match only when the model "known" is named, as that one holds "x". Its type and
    // text differ from those of both branches, so the result shows which node supplied it.
    auto root = std::make_shared<Condition>(c.model, L"x", equalCondition, Constraint::Result::Hide, L"root");
    // The failing function is wrapped in ConditionFunction because the conditional operator needs
    // one common type for its two sides. The text "and" appears in no expected result: the
    // and-branch decides whether the root holds but never supplies the outcome.
    root->setAndCondition(std::make_shared<Condition>(
        L"known", L"", c.andHolds ? countingAlways : ConditionFunction([&andCalls](auto&&...) {
          ++andCalls;
          return Constraint::Result();
        }),
        Constraint::Result::Disable, L"and"));
    if (c.withOr)
      root->setOrCondition(
          std::make_shared<Condition>(L"", L"", alwaysCondition, Constraint::Result::Replace, L"or"));
    Constraint constraint(root);
    EXPECT_EQ(constraint.check(container), c.matched);
    const auto result = constraint.getResult();
    EXPECT_EQ(result.matched, c.matched);
    EXPECT_EQ(result.type, c.type);
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(andCalls, c.andCallsExpected);
    // Being disabled depends on the match and not on the type: an unmatched result carries the
    // type Disable and still disables nothing.
    EXPECT_EQ(constraint.isDisabled(), c.matched);
    EXPECT_EQ(constraint.isHidden(), c.matched && c.type == Constraint::Result::Hide);
  }
}

TEST(ViewModelTest, ConstraintKeepsItsLastResult) {
  auto container = std::make_shared<ViewModelContainer>();
  auto model = std::make_shared<ViewModel>(9, L"v", L"on", false, none());
  ASSERT_TRUE(container->addModel(model));
  Constraint constraint(
      std::make_shared<Condition>(L"v", L"on", equalCondition, Constraint::Result::Disable, L""));
  EXPECT_FALSE(constraint.isDisabled());  // a new constraint has the default result
  EXPECT_TRUE(constraint.check(container));
  // Without a container the previous result stays.
  std::weak_ptr<ViewModelContainer> gone = std::make_shared<ViewModelContainer>();
  // The value no longer meets the rule, so a real evaluation would now give false. The true answer
  // from the expired container can only be the kept result, and the next check against the live
  // container brings it up to date.
  model->setString(L"off");
  EXPECT_TRUE(constraint.check(gone));
  EXPECT_FALSE(constraint.check(container));
  // Without a condition nothing is evaluated.
  Constraint empty(nullptr);
  EXPECT_FALSE(empty.check(container));
  NullConstraint null;
  EXPECT_FALSE(null.check(container));
  EXPECT_FALSE(null.isDisabled());
  EXPECT_FALSE(null.isHidden());
}

TEST(ViewModelTest, ContainerOperations) {
  auto container = std::make_shared<ViewModelContainer>();
  auto first = std::make_shared<SingleSelectListModel>(L"list", L"a", choices({L"a", L"b"}), none());
  EXPECT_FALSE(container->addModel(nullptr));
  EXPECT_TRUE(container->addModel(first));
  // Names are unique across model classes: a string model cannot take the name of a list, and the
  // refused model does not replace the first.
  EXPECT_FALSE(container->addModel(std::make_shared<StringModel>(L"list", L"other", false, 0, none())));

  std::shared_ptr<ViewModel> found;
  ASSERT_TRUE(container->getModel(L"list", found));
  EXPECT_EQ(found, first);  // the first model of a name stays

  // True whenever the model exists, whatever the model answers.
  EXPECT_TRUE(container->setString(L"list", L"not a choice"));
  EXPECT_EQ(valueOf(*first), L"a");
  // The list keeps "a" although "b" is one of its choices, so this call does not select a value;
  // setString has to be used for that.
  EXPECT_TRUE(container->setStrings(L"list", {L"b"}));
  EXPECT_EQ(valueOf(*first), L"a");
  EXPECT_TRUE(container->setReservedValue2(L"list", std::any(1)));
  std::any any;
  // Unlike the setters, a getter passes on the model's own refusal, so false here does not mean
  // that the model is missing.
  EXPECT_FALSE(container->getReservedValue1(L"list", any));

  std::wstring value = L"keep";
  // From here to the end of the test this variable hides the helper function of the same name, so
  // models needing a NullConstraint have to be built above this line.
  std::shared_ptr<ViewModel> none;
  // The empty name is handled as just another unknown name. The outputs are checked after the loop
  // to show that neither failed lookup wrote to them.
  for (const std::wstring& name : {std::wstring(L"missing"), std::wstring(L"")}) {
    EXPECT_FALSE(container->setString(name, L"x"));
    EXPECT_FALSE(container->setStrings(name, {L"x"}));
    EXPECT_FALSE(container->setReservedValue2(name, std::any()));
    EXPECT_FALSE(container->getString(name, value));
    EXPECT_FALSE(container->getModel(name, none));
  }
  EXPECT_EQ(value, L"keep");
  EXPECT_EQ(none, nullptr);
}

TEST(ViewModelTest, RevalidateAllFollowsOtherModels) {
  auto container = std::make_shared<ViewModelContainer>();
  auto source = std::make_shared<StringModel>(L"a_source", L"", false, 0, none());
  auto target = std::make_shared<SingleSelectListModel>(
      L"b_target", L"x", choices({L"x", L"y"}),
      std::make_shared<Constraint>(
          std::make_shared<Condition>(L"a_source", L"lock", equalCondition, Constraint::Result::Hide, L"")));
  ASSERT_TRUE(container->addModel(source));
  ASSERT_TRUE(container->addModel(target));
  container->setString(L"a_source", L"lock");
  EXPECT_FALSE(target->isHidden());  // nothing changes before revalidation
  container->revalidateAll();
  EXPECT_TRUE(target->isHidden());
  EXPECT_TRUE(target->isDisabled());
  // "y" is a valid choice, so the refusal comes from the rule, which a Hide result enforces in the
  // same way as a Disable result.
  EXPECT_FALSE(target->setString(L"y"));
  container->setString(L"a_source", L"open");
  // Changing the source is not enough to free the target: its constraint keeps the last result
  // until it is checked again, so this second pass is needed before the list accepts a value.
  container->revalidateAll();
  EXPECT_FALSE(target->isDisabled());
  EXPECT_TRUE(target->setString(L"y"));
}

TEST(ViewModelTest, AttributesAndReservedValues) {
  ViewModel model(9, L"m", L"", false, none());
  std::wstring value = L"keep";
  EXPECT_FALSE(model.getAttribute(L"k", value));
  EXPECT_EQ(value, L"keep");
  EXPECT_TRUE(model.setAttribute(L"k", L"1"));
  // A later attribute value replaces the earlier one, whereas the first text set for a list choice
  // stays.
  EXPECT_TRUE(model.setAttribute(L"k", L"2"));
  ASSERT_TRUE(model.getAttribute(L"k", value));
  EXPECT_EQ(value, L"2");
  std::any any;
  // The base model holds no reserved values and no list of strings, so it refuses all of these
  // calls; storing them is left to derived classes.
  EXPECT_FALSE(model.setReservedValue1(any));
  EXPECT_FALSE(model.setReservedValue2(any));
  EXPECT_FALSE(model.setReservedValue3(any));
  EXPECT_FALSE(model.getReservedValue1(any));
  EXPECT_FALSE(model.getReservedValue2(any));
  EXPECT_FALSE(model.setStrings({L"a"}));
}

}  // namespace
}  // namespace tessaband::flowui
