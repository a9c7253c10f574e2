#pragma once
// The models behind the items of a screen, their rules, and the container that holds a dialog's
// models by name.
//
// A model keeps its item's value as text, a rule (`Constraint`) that can disable or hide the item or
// replace its value, whether the value is a wording id, and free attributes. Models never notify
// anyone: the screen follows a change when the controller asks for a view update.
//
// Lengths and orders are those of UTF-16 code units (StringUtl::utf16Length, StringUtl::Utf16Less).
// Nothing here is locked: models, rules and containers are used on the GUI thread.
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/StringUtl.h"

namespace tessaband::flowui {

class ViewModelContainer;
using ViewModelContainerWeak = std::weak_ptr<ViewModelContainer>;

// A rule of a model: it evaluates a tree of conditions and keeps the result of its last evaluation.
class Constraint;
class Condition;

class Constraint {
 public:
  struct Result {
    // What a rule does when it applies.
    enum ConstraintType : std::uint32_t {
      Disable = 0,  // the item is disabled
      Hide = 1,     // the item is hidden (and disabled)
      Replace = 2,  // at revalidation the value becomes the result's text (and the item is disabled)
    };

    bool matched = false;  // the condition tree holds, so the rule applies
    ConstraintType type = Disable;
    std::wstring text;  // the rule's text (the new value for Replace)
  };
  using ConstraintType = Result::ConstraintType;

  // A rule over the root of a condition tree; an empty condition never evaluates.
  explicit Constraint(std::shared_ptr<Condition> condition);

  virtual bool isDisabled() const;
  virtual bool isHidden() const;
  // Evaluates the tree when the container is alive and a condition is set, storing the result;
  // otherwise the previous result stays. Returns the stored result's matched flag.
  virtual bool check(const ViewModelContainerWeak& models);
  virtual ~Constraint() = default;

  Result getResult() const { return m_result; }

 protected:
  std::shared_ptr<Condition> m_condition;
  Result m_result;
};

// The rule of a model without one: accepts everything, never evaluates, never disables or hides.
class NullConstraint : public Constraint {
 public:
  NullConstraint();
  bool isDisabled() const override;
  bool check(const ViewModelContainerWeak& models) override;
};

// The test of one condition node: (container, model name, operand, type, message) -> result.
using ConditionFunction = std::function<Constraint::Result(
    const ViewModelContainerWeak& models, const std::wstring& modelName, const std::wstring& operand,
    Constraint::ConstraintType type, const std::wstring& message)>;

// One node of a condition tree.
class Condition {
 public:
  Condition(std::wstring modelName, std::wstring operand, ConditionFunction function,
            Constraint::ConstraintType type, std::wstring message);

  // The branch that must hold too, and the branch tried when this node (with its and-branch) does
  // not hold.
  void setAndCondition(std::shared_ptr<Condition> condition) { m_andCondition = std::move(condition); }
  void setOrCondition(std::shared_ptr<Condition> condition) { m_orCondition = std::move(condition); }

  // The node's own test; when it holds and an and-branch exists, that must hold as well (type and
  // text stay this node's); when the result does not hold and an or-branch exists, the whole
  // result becomes the or-branch's.
  Constraint::Result evaluate(const ViewModelContainerWeak& models) const;

  const std::wstring& getModelName() const { return m_modelName; }
  const std::wstring& getOperand() const { return m_operand; }
  Constraint::ConstraintType getType() const { return m_type; }
  const std::wstring& getMessage() const { return m_message; }

 private:
  std::wstring m_modelName;
  std::wstring m_operand;
  Constraint::ConstraintType m_type;
  std::wstring m_message;
  ConditionFunction m_function;  // may be empty
  std::shared_ptr<Condition> m_andCondition;
  std::shared_ptr<Condition> m_orCondition;
};

// The predefined tests. Each reads the named model's value through the container; with the
// container gone or the model unknown the result is the default one (not matched). When the test
// holds the result is {true, type, message}. Plain functions, so that no static initialiser is
// involved; each converts to a ConditionFunction.
//   equalCondition         value == operand (code units, case counts)
//   notEqualCondition      value != operand
//   atMostCondition        value <= operand, both read as unsigned 32-bit decimal numbers with an
//                          optional leading "+" or "-" ("-" wraps modulo 2^32); not a number: no
//   trimmedEqualCondition  value without leading and trailing U+0020 == operand
//   alwaysCondition        holds, without reading the model
Constraint::Result equalCondition(const ViewModelContainerWeak& models, const std::wstring& modelName,
                                  const std::wstring& operand, Constraint::ConstraintType type,
                                  const std::wstring& message);
Constraint::Result notEqualCondition(const ViewModelContainerWeak& models, const std::wstring& modelName,
                                     const std::wstring& operand, Constraint::ConstraintType type,
                                     const std::wstring& message);
Constraint::Result atMostCondition(const ViewModelContainerWeak& models, const std::wstring& modelName,
                                   const std::wstring& operand, Constraint::ConstraintType type,
                                   const std::wstring& message);
Constraint::Result trimmedEqualCondition(const ViewModelContainerWeak& models, const std::wstring& modelName,
                                         const std::wstring& operand, Constraint::ConstraintType type,
                                         const std::wstring& message);
Constraint::Result alwaysCondition(const ViewModelContainerWeak& models, const std::wstring& modelName,
                                   const std::wstring& operand, Constraint::ConstraintType type,
                                   const std::wstring& message);

// Base of every model.
class ViewModel {
 public:
  // Model kinds.
  enum Kind : std::uint32_t {
    KIND_SINGLE_SELECT_LIST = 0,
    KIND_STRING = 2,
    KIND_MODEL_TABLE = 4,
  };
  using AttributeMap = std::map<std::wstring, std::wstring, StringUtl::Utf16Less>;

  // Stores the value unchanged; an empty constraint is replaced by a NullConstraint.
  ViewModel(std::uint32_t kind, std::wstring name, std::wstring value, bool translated,
            std::shared_ptr<Constraint> constraint);

  virtual std::wstring getName() const;
  // Values of kinds that no model supports: every model refuses them.
  virtual bool setReservedValue1(const std::any& value);
  virtual bool setReservedValue2(const std::any& value);
  // A list of values: no model takes one.
  virtual bool setStrings(const std::vector<std::wstring>& values);
  virtual bool setReservedValue3(const std::any& value);
  // Stores the value; true when stored.
  virtual bool setString(const std::wstring& value);
  virtual bool getReservedValue1(std::any& value) const;
  virtual bool getReservedValue2(std::any& value) const;
  virtual bool getString(std::wstring& value) const;
  // Re-evaluates the rule with the container; a matched Replace result whose text acceptsValue
  // takes becomes the value (no other check on that path).
  virtual void revalidate(const ViewModelContainerWeak& models);
  virtual bool acceptsValue(std::wstring value) const;
  virtual bool isChoiceDisabled(const std::wstring& value) const;
  virtual bool isDisabled() const;
  virtual bool isChoiceHidden(const std::wstring& value) const;
  virtual bool isHidden() const;
  // The value is a wording id whose text the components show.
  virtual bool isTranslated() const;
  virtual bool getAttribute(const std::wstring& key, std::wstring& value) const;
  virtual bool setAttribute(const std::wstring& key, const std::wstring& value);
  virtual ~ViewModel() = default;

  std::uint32_t getKind() const { return m_kind; }
  const std::shared_ptr<Constraint>& getConstraint() const { return m_constraint; }

 protected:
  std::uint32_t m_kind;
  std::wstring m_name;
  std::wstring m_value;
  std::shared_ptr<Constraint> m_constraint;  // never empty
  bool m_translated;
  AttributeMap m_attributes;
};

// The character classes of string models:
//   0 ASCII digits, 1 ASCII letters, 2 ASCII letters and digits,
//   3 everything but "," and "\", 4 everything but "/", "\" and ",", 5 and any other: everything.
// True when a value of the class may hold the character. The text field shares this test.
bool isCharacterInClass(std::uint32_t characterClass, wchar_t character);

// One free text (kind 2).
class StringModel : public ViewModel {
 public:
  static constexpr std::uint32_t kCharacterClassAny = 5;

  // maximumLength in UTF-16 code units, 0 for no limit; the initial value goes through setString.
  StringModel(std::wstring name, std::wstring initialValue, bool translated, std::uint64_t maximumLength,
              std::shared_ptr<Constraint> constraint);

  // Refuses a value shorter than the minimum length (the value stays); otherwise drops every
  // character that the character class does not keep, cuts the rest to the maximum length without
  // splitting a surrogate pair, and stores it.
  bool setString(const std::wstring& value) override;

  std::uint64_t getMaximumLength() const { return m_maximumLength; }
  std::uint32_t getCharacterClass() const { return m_characterClass; }
  std::uint64_t getMinimumLength() const { return m_minimumLength; }

 protected:
  std::uint64_t m_maximumLength;
  std::uint32_t m_characterClass = kCharacterClassAny;
  std::uint64_t m_minimumLength = 0;
};

// One value out of a list of choices (kind 0, always translated).
class SingleSelectListModel : public ViewModel {
 public:
  struct Choice {
    std::wstring value;
    std::shared_ptr<Constraint> constraint;  // a NullConstraint when the choice has no rule
  };
  using ChoiceTextMap = std::map<std::wstring, std::wstring, StringUtl::Utf16Less>;

  // The initial value when it is accepted, else the first choice when that is accepted, else the
  // initial value unchecked.
  SingleSelectListModel(std::wstring name, std::wstring initialValue, std::vector<Choice> choices,
                        std::shared_ptr<Constraint> constraint);

  // Stores the value only when acceptsValue holds.
  bool setString(const std::wstring& value) override;
  // Own rule, then every choice's rule in list order, then the base's Replace step.
  void revalidate(const ViewModelContainerWeak& models) override;
  // A choice, the list not disabled and the choice not disabled.
  bool acceptsValue(std::wstring value) const override;
  // The choice's rule; false for a value that is no choice.
  bool isChoiceDisabled(const std::wstring& value) const override;
  bool isChoiceHidden(const std::wstring& value) const override;

  bool hasChoice(const std::wstring& value) const;
  const std::vector<Choice>& getChoices() const { return m_choices; }
  // Replaces the choices; the current value is not rechecked.
  bool setChoices(const std::vector<Choice>& choices);
  // True for a choice; a text already stored for it is kept.
  bool setChoiceText(const std::wstring& value, const std::wstring& text);
  bool getChoiceText(const std::wstring& value, std::wstring& text) const;

 private:
  const Choice* findChoice(const std::wstring& value) const;

  std::vector<Choice> m_choices;
  ChoiceTextMap m_choiceTexts;
};

// A table of cells (kind 4, always translated). Its value is the table text: cells joined by ":",
// rows joined by ";", no escaping.
class ModelTableModel : public ViewModel {
 public:
  struct Cell {
    std::wstring text;
    std::shared_ptr<ViewModel> model;  // may be empty: the cell shows its own text
  };
  using Row = std::vector<Cell>;
  struct Table {
    std::vector<std::wstring> columns;
    std::vector<Row> rows;
  };

  // The value starts as rowsToString of the rows.
  ModelTableModel(std::wstring name, Table table, std::shared_ptr<Constraint> constraint);

  // setTableStrings of stringToTable of the text.
  bool setString(const std::wstring& value) override;
  // The table's own rule as the base, then every cell model's revalidate.
  void revalidate(const ViewModelContainerWeak& models) override;

  // False out of range or for a cell without model; else the cell model's answer (the value is
  // rebuilt when it accepts).
  bool setCellString(std::uint64_t row, std::uint64_t column, const std::wstring& value);
  // Walks the given strings and the table side by side as far as both reach; every cell model met
  // gets its string. True when every cell model asked accepted.
  bool setTableStrings(const std::vector<std::vector<std::wstring>>& strings);
  // Brings each row to the number of columns (cut, or padded with empty cells) and takes them over.
  bool setRows(std::vector<Row> rows);
  // False out of range (value unchanged); a cell model answers through its getString.
  bool getCellString(std::uint64_t row, std::uint64_t column, std::wstring& value) const;
  bool getTableStrings(std::vector<std::vector<std::wstring>>& strings) const;
  // False out of range or without model; with a value the model's isChoiceDisabled, else isDisabled.
  bool isCellDisabled(std::uint64_t row, std::uint64_t column, const std::wstring& value) const;
  const std::vector<std::wstring>& getColumns() const { return m_columns; }
  const std::vector<Row>& getRows() const { return m_rows; }

  static std::wstring rowsToString(const std::vector<Row>& rows);
  static std::wstring tableToString(const std::vector<std::vector<std::wstring>>& strings);
  static std::vector<std::vector<std::wstring>> stringToTable(const std::wstring& text);

 private:
  const Cell* findCell(std::uint64_t row, std::uint64_t column) const;

  std::vector<std::wstring> m_columns;
  std::vector<Row> m_rows;
};

// The models of one dialog by name. Make it with make_shared: revalidateAll hands the models a weak
// reference to the container itself.
class ViewModelContainer : public std::enable_shared_from_this<ViewModelContainer> {
 public:
  using ModelMap = std::map<std::wstring, std::shared_ptr<ViewModel>, StringUtl::Utf16Less>;

  // Every operation looks the model up by name; without one it returns false and changes nothing.
  virtual bool setReservedValue2(const std::wstring& name, const std::any& value);
  // Forwards to the model; true whenever the model exists.
  virtual bool setStrings(const std::wstring& name, const std::vector<std::wstring>& values);
  // Forwards to the model; true whenever the model exists (the model's own answer is not passed on).
  virtual bool setString(const std::wstring& name, const std::wstring& value);
  virtual bool getReservedValue1(const std::wstring& name, std::any& value) const;
  virtual bool getString(const std::wstring& name, std::wstring& value) const;
  virtual bool getModel(const std::wstring& name, std::shared_ptr<ViewModel>& model) const;
  // Every model, in name order, re-evaluates its rule against this container.
  virtual void revalidateAll();
  virtual ~ViewModelContainer() = default;

  // Adds the model under its name; false for an empty pointer or a name already held (the first
  // model of a name stays).
  bool addModel(const std::shared_ptr<ViewModel>& model);

 private:
  const std::shared_ptr<ViewModel>* find(const std::wstring& name) const;

  ModelMap m_models;
};

}  // namespace tessaband::flowui
