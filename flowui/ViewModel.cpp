/*
 * Stores and filters the text values of a dialog's models, evaluates their rules, and finds the
 * models by name. A pass starts in the container, which hands its models a weak reference to
 * itself; a model passes it to its rule, the rule to its condition tree, and the conditions read
 * other models' values back through it. Rules keep their last outcome, and the disabled and hidden
 * queries read only that, so a changed value affects them only after another revalidation. Table
 * models also keep a joined text of their cells, which is rebuilt when cells are set through the
 * table.
 */
#include "flowui/ViewModel.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace tessaband::flowui {

namespace {

// Constructors and setChoices pass rules through here, so the code below can call a rule without
// testing the pointer.
std::shared_ptr<Constraint> orNullConstraint(std::shared_ptr<Constraint> constraint) {
  return constraint ? std::move(constraint) : std::make_shared<NullConstraint>();
}

// The named model's value through the container; false when the container is gone or the model is
// unknown.
bool readModelValue(const ViewModelContainerWeak& models, const std::wstring& modelName,
                    std::wstring& value) {
  // The locked pointer keeps the container alive until the value has been copied out.
  const auto container = models.lock();
  return container && container->getString(modelName, value);
}

// The predefined tests build their positive result here; a default Result, with matched false, is
// their negative one.
Constraint::Result matchedResult(Constraint::ConstraintType type, const std::wstring& message) {
  Constraint::Result result;
  result.matched = true;
  result.type = type;
  result.text = message;
  return result;
}

// An unsigned 32-bit decimal number with an optional sign; "-" wraps modulo 2^32. False for an empty
// text, a sign alone, anything but ASCII digits after the sign, or a magnitude above 2^32 - 1.
bool parseUint32(const std::wstring& text, std::uint32_t& number) {
  // The output is written only on success. For example "+12" gives 12, "-1" gives 4294967295, and
  // "1 2" is refused at the space.
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == L'+' || text[pos] == L'-')) {
    negative = text[pos] == L'-';
    ++pos;
  }
  // Refuses both an empty text and a sign alone, which the loop below would otherwise read as 0.
  if (pos == text.size()) return false;
  std::uint64_t magnitude = 0;
  for (; pos < text.size(); ++pos) {
    const wchar_t c = text[pos];
    if (c < L'0' || c > L'9') return false;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - L'0');
    // Testing after each digit keeps the sum small: at most 2^32 - 1 goes into the next step, and
    // ten times that plus 9 fits easily in 64 bits, so a text of any length cannot overflow.
    if (magnitude > std::numeric_limits<std::uint32_t>::max()) return false;
  }
  const auto value = static_cast<std::uint32_t>(magnitude);
  // Unsigned subtraction from 0 gives the wrap without signed overflow: "-2" becomes 4294967294.
  number = negative ? static_cast<std::uint32_t>(0u - value) : value;
  return true;
}

// Only U+0020 is removed, and only at the ends: "  a b " becomes "a b", while tabs and ideographic
// spaces stay. A text of spaces alone becomes empty.
std::wstring trimSpaces(const std::wstring& text) {
  const auto first = text.find_first_not_of(L' ');
  if (first == std::wstring::npos) return std::wstring();
  const auto last = text.find_last_not_of(L' ');
  return text.substr(first, last - first + 1);
}

// The UTF-16 length of one element (wchar_t holds a code point here), as StringUtl::utf16Length
// counts it.
std::size_t utf16Units(wchar_t c) {
  // Values above U+FFFF take a surrogate pair in UTF-16: U+1F600 counts 2, U+FFFF counts 1. A
  // value beyond U+10FFFF is no code point and counts 1.
  const auto value = static_cast<std::uint32_t>(c);
  return value > 0xFFFFu && value <= 0x10FFFFu ? 2 : 1;
}

}  // namespace

// ---- Constraint ----

Constraint::Constraint(std::shared_ptr<Condition> condition) : m_condition(std::move(condition)) {}

// Reads the stored result, whatever its type. Until check has run, the result is the default one,
// so a new rule disables nothing.
bool Constraint::isDisabled() const { return m_result.matched; }

bool Constraint::isHidden() const { return m_result.matched && m_result.type == Result::Hide; }

// Holding the container locked during the evaluation means that the conditions, which each lock it
// again, all find it alive.
bool Constraint::check(const ViewModelContainerWeak& models) {
  const auto container = models.lock();
  if (container && m_condition) m_result = m_condition->evaluate(models);
  return m_result.matched;
}

NullConstraint::NullConstraint() : Constraint(nullptr) {}

bool NullConstraint::isDisabled() const { return false; }

// Stores nothing, so m_result stays at its default and the inherited isHidden answers false
// without an override of its own.
bool NullConstraint::check(const ViewModelContainerWeak&) { return false; }

// ---- Condition ----

Condition::Condition(std::wstring modelName, std::wstring operand, ConditionFunction function,
                     Constraint::ConstraintType type, std::wstring message)
    : m_modelName(std::move(modelName)),
      m_operand(std::move(operand)),
      m_type(type),
      m_message(std::move(message)),
      m_function(std::move(function)) {}

// Works as "(own test and and-branch) or or-branch", skipping branches that cannot matter. Say A
// (Disable) has and-branch B and or-branch C (Hide): if A holds and B fails, C is evaluated, and
// if it holds the result is Hide with C's text. A node without a function counts as not holding,
// so its or-branch decides alone.
Constraint::Result Condition::evaluate(const ViewModelContainerWeak& models) const {
  Constraint::Result result;
  if (m_function) result = m_function(models, m_modelName, m_operand, m_type, m_message);
  // Only the flag is taken from the and-branch; assigning its whole result would lose this node's
  // type and text.
  if (result.matched && m_andCondition) result.matched = m_andCondition->evaluate(models).matched;
  if (!result.matched && m_orCondition) result = m_orCondition->evaluate(models);
  return result;
}

Constraint::Result equalCondition(const ViewModelContainerWeak& models, const std::wstring& modelName,
                                  const std::wstring& operand, Constraint::ConstraintType type,
                                  const std::wstring& message) {
  std::wstring value;
  if (readModelValue(models, modelName, value) && value == operand) return matchedResult(type, message);
  return Constraint::Result();
}

// Not the exact negation of equalCondition: for an unknown model or a container that is gone,
// neither of the two matches.
Constraint::Result notEqualCondition(const ViewModelContainerWeak& models, const std::wstring& modelName,
                                     const std::wstring& operand, Constraint::ConstraintType type,
                                     const std::wstring& message) {
  std::wstring value;
  if (readModelValue(models, modelName, value) && value != operand) return matchedResult(type, message);
  return Constraint::Result();
}

// Compares as numbers, not as text: "9" is at most "10", although it sorts after it as text. A
// value of "-1" reads as 4294967295 and so does not match a limit of "10".
Constraint::Result atMostCondition(const ViewModelContainerWeak& models, const std::wstring& modelName,
                                   const std::wstring& operand, Constraint::ConstraintType type,
                                   const std::wstring& message) {
  std::wstring value;
  std::uint32_t number = 0;
  std::uint32_t limit = 0;
  if (readModelValue(models, modelName, value) && parseUint32(value, number) && parseUint32(operand, limit) &&
      number <= limit)
    return matchedResult(type, message);
  return Constraint::Result();
}

// Only the value is trimmed. An operand that itself starts or ends with a space can therefore
// never match.
Constraint::Result trimmedEqualCondition(const ViewModelContainerWeak& models, const std::wstring& modelName,
                                         const std::wstring& operand, Constraint::ConstraintType type,
                                         const std::wstring& message) {
  std::wstring value;
  if (readModelValue(models, modelName, value) && trimSpaces(value) == operand)
    return matchedResult(type, message);
  return Constraint::Result();
}

// Needs no model, but Constraint::check still calls it only while the container is alive.
Constraint::Result alwaysCondition(const ViewModelContainerWeak&, const std::wstring&, const std::wstring&,
                                   Constraint::ConstraintType type, const std::wstring& message) {
  return matchedResult(type, message);
}

// ---- ViewModel ----

ViewModel::ViewModel(std::uint32_t kind, std::wstring name, std::wstring value, bool translated,
                     std::shared_ptr<Constraint> constraint)
    : m_kind(kind),
      m_name(std::move(name)),
      m_value(std::move(value)),
      m_constraint(orNullConstraint(std::move(constraint))),
      m_translated(translated) {}

std::wstring ViewModel::getName() const { return m_name; }
bool ViewModel::setReservedValue1(const std::any&) { return false; }
bool ViewModel::setReservedValue2(const std::any&) { return false; }
bool ViewModel::setStrings(const std::vector<std::wstring>&) { return false; }
bool ViewModel::setReservedValue3(const std::any&) { return false; }

// Takes the value without asking acceptsValue; models with restrictions override this method.
bool ViewModel::setString(const std::wstring& value) {
  m_value = value;
  return true;
}

bool ViewModel::getReservedValue1(std::any&) const { return false; }
bool ViewModel::getReservedValue2(std::any&) const { return false; }

bool ViewModel::getString(std::wstring& value) const {
  value = m_value;
  return true;
}

// The rule must be checked first, since getResult returns only what the last check stored. The
// replacement is written straight to m_value, so a StringModel's character filter and length limit
// do not apply to the rule's text.
void ViewModel::revalidate(const ViewModelContainerWeak& models) {
  m_constraint->check(models);
  const Constraint::Result result = m_constraint->getResult();
  if (result.matched && result.type == Constraint::Result::Replace && acceptsValue(result.text))
    m_value = result.text;
}

bool ViewModel::acceptsValue(std::wstring) const { return true; }
// A model without a choice list reports any choice as disabled, and below as hidden.
// ModelTableModel::isCellDisabled passes this answer on when it is asked about a value in such a
// cell.
bool ViewModel::isChoiceDisabled(const std::wstring&) const { return true; }
bool ViewModel::isDisabled() const { return m_constraint->isDisabled(); }
bool ViewModel::isChoiceHidden(const std::wstring&) const { return true; }
bool ViewModel::isHidden() const { return m_constraint->isHidden(); }
bool ViewModel::isTranslated() const { return m_translated; }

// An unknown key leaves the caller's string unchanged, so a default can be put there beforehand.
bool ViewModel::getAttribute(const std::wstring& key, std::wstring& value) const {
  const auto it = m_attributes.find(key);
  if (it == m_attributes.end()) return false;
  value = it->second;
  return true;
}

bool ViewModel::setAttribute(const std::wstring& key, const std::wstring& value) {
  m_attributes[key] = value;
  return true;
}

// ---- StringModel ----

bool isCharacterInClass(std::uint32_t characterClass, wchar_t c) {
  // Plain ASCII ranges, independent of the locale: full-width digits and accented letters count as
  // neither digit nor letter.
  const bool digit = c >= L'0' && c <= L'9';
  const bool letter = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
  switch (characterClass) {
    case 0:
      return digit;
    case 1:
      return letter;
    case 2:
      return digit || letter;
    case 3:
      // Differs from class 4 only in "/": "a/b" stays whole here and becomes "ab" there.
      return c != L',' && c != L'\\';
    case 4:
      return c != L'/' && c != L'\\' && c != L',';
    default:
      return true;
  }
}

StringModel::StringModel(std::wstring name, std::wstring initialValue, bool translated,
                         std::uint64_t maximumLength, std::shared_ptr<Constraint> constraint)
    : ViewModel(KIND_STRING, std::move(name), initialValue, translated, std::move(constraint)),
      m_maximumLength(maximumLength) {
  // The class and minimum length still have their defaults (any character, 0), so the length limit
  // alone can change the initial value here.
  StringModel::setString(initialValue);
}

// The minimum length is tested on the value as given, before filtering; the maximum applies to
// what the filter leaves, so dropped characters do not use it up. With class 0 and a maximum of 3,
// "1a2b34" is filtered to "1234" and stored as "123".
bool StringModel::setString(const std::wstring& value) {
  std::wstring copy = value;
  if (!acceptsValue(copy)) return false;
  if (StringUtl::utf16Length(copy) < m_minimumLength) return false;
  copy.erase(std::remove_if(copy.begin(), copy.end(),
                            [this](wchar_t c) { return !isCharacterInClass(m_characterClass, c); }),
             copy.end());
  if (m_maximumLength != 0) {
    std::uint64_t units = 0;
    std::size_t kept = 0;
    for (; kept < copy.size(); ++kept) {
      // Counts UTF-16 units but cuts between whole elements. With a maximum of 3, "ab" followed by
      // U+1F600 counts 1, 2, 4; the loop stops at the third element and "ab" is kept.
      units += utf16Units(copy[kept]);
      if (units > m_maximumLength) break;
    }
    copy.resize(kept);
  }
  m_value = std::move(copy);
  return true;
}

// ---- SingleSelectListModel ----

SingleSelectListModel::SingleSelectListModel(std::wstring name, std::wstring initialValue,
                                             std::vector<Choice> choices,
                                             std::shared_ptr<Constraint> constraint)
    : ViewModel(KIND_SINGLE_SELECT_LIST, std::move(name), initialValue, true, std::move(constraint)) {
  // Must come before setString below, because acceptsValue calls the rule of the choice it finds.
  for (auto& choice : choices) choice.constraint = orNullConstraint(std::move(choice.constraint));
  m_choices = std::move(choices);
  // The base constructor has already stored the initial value, so it remains if both attempts are
  // refused. With choices "a" and "b", an initial "x" becomes "a"; with no choices it stays "x".
  if (!SingleSelectListModel::setString(initialValue) && !m_choices.empty())
    SingleSelectListModel::setString(m_choices.front().value);
}

// Returns the first match, so of two choices with the same value only the first one's rule counts.
// The pointer goes into m_choices and is invalid once setChoices replaces the list.
const SingleSelectListModel::Choice* SingleSelectListModel::findChoice(const std::wstring& value) const {
  for (const auto& choice : m_choices)
    if (choice.value == value) return &choice;
  return nullptr;
}

bool SingleSelectListModel::setString(const std::wstring& value) {
  if (!acceptsValue(value)) return false;
  m_value = value;
  return true;
}

// The results of the choices' rules are kept in the rules themselves. Until the next call,
// setString accepts or refuses values by these results, even if the models they were read from
// have changed since.
void SingleSelectListModel::revalidate(const ViewModelContainerWeak& models) {
  m_constraint->check(models);
  for (auto& choice : m_choices) choice.constraint->check(models);
  const Constraint::Result result = m_constraint->getResult();
  if (result.matched && result.type == Constraint::Result::Replace && acceptsValue(result.text))
    m_value = result.text;
}

bool SingleSelectListModel::acceptsValue(std::wstring value) const {
  // The hasChoice test cannot be left out: isChoiceDisabled answers false for an unknown value,
  // which would then be accepted.
  return hasChoice(value) && !isDisabled() && !isChoiceDisabled(value);
}

bool SingleSelectListModel::isChoiceDisabled(const std::wstring& value) const {
  const Choice* choice = findChoice(value);
  return choice && choice->constraint->isDisabled();
}

bool SingleSelectListModel::isChoiceHidden(const std::wstring& value) const {
  const Choice* choice = findChoice(value);
  return choice && choice->constraint->isHidden();
}

bool SingleSelectListModel::hasChoice(const std::wstring& value) const {
  return findChoice(value) != nullptr;
}

// Works on a copy because missing rules must be filled in and the caller's list is const. Choice
// texts stored earlier are kept, also for values that are no longer choices.
bool SingleSelectListModel::setChoices(const std::vector<Choice>& choices) {
  std::vector<Choice> copy = choices;
  for (auto& choice : copy) choice.constraint = orNullConstraint(std::move(choice.constraint));
  m_choices = std::move(copy);
  return true;
}

bool SingleSelectListModel::setChoiceText(const std::wstring& value, const std::wstring& text) {
  if (!hasChoice(value)) return false;
  // Unlike an assignment, emplace leaves an existing entry alone, so the first text set for a
  // value wins.
  m_choiceTexts.emplace(value, text);
  return true;
}

bool SingleSelectListModel::getChoiceText(const std::wstring& value, std::wstring& text) const {
  const auto it = m_choiceTexts.find(value);
  if (it == m_choiceTexts.end()) return false;
  text = it->second;
  return true;
}

// ---- ModelTableModel ----

ModelTableModel::ModelTableModel(std::wstring name, Table table, std::shared_ptr<Constraint> constraint)
    : ViewModel(KIND_MODEL_TABLE, std::move(name), rowsToString(table.rows), true, std::move(constraint)),
      m_columns(std::move(table.columns)),
      m_rows(std::move(table.rows)) {}

const ModelTableModel::Cell* ModelTableModel::findCell(std::uint64_t row, std::uint64_t column) const {
  // The width is taken from the row itself, because rows given to the constructor are not brought
  // to the column count and may differ in length. The row test must come first, as the second test
  // indexes with it.
  if (row >= m_rows.size() || column >= m_rows[row].size()) return nullptr;
  return &m_rows[row][column];
}

bool ModelTableModel::setString(const std::wstring& value) { return setTableStrings(stringToTable(value)); }

// Cell models receive the same container as the table, so their conditions can name models held
// there.
void ModelTableModel::revalidate(const ViewModelContainerWeak& models) {
  ViewModel::revalidate(models);
  for (auto& row : m_rows)
    for (auto& cell : row)
      if (cell.model) cell.model->revalidate(models);
}

bool ModelTableModel::setCellString(std::uint64_t row, std::uint64_t column, const std::wstring& value) {
  const Cell* cell = findCell(row, column);
  if (!cell || !cell->model) return false;
  const bool accepted = cell->model->setString(value);
  // Rebuilt from the cells and not from the given string, because a cell model may store something
  // other than what it was given, such as a filtered or shortened text.
  if (accepted) m_value = rowsToString(m_rows);
  return accepted;
}

// A refusal does not stop the walk or undo cells already set. On a table of two by two cells with
// models, "1:2;3" sets three cells and leaves the last one as it was; surplus strings are ignored.
// Cells without a model are skipped and do not count as refusals.
bool ModelTableModel::setTableStrings(const std::vector<std::vector<std::wstring>>& strings) {
  bool allAccepted = true;
  const std::size_t rowCount = std::min(strings.size(), m_rows.size());
  for (std::size_t r = 0; r < rowCount; ++r) {
    const std::size_t cellCount = std::min(strings[r].size(), m_rows[r].size());
    for (std::size_t c = 0; c < cellCount; ++c) {
      const auto& model = m_rows[r][c].model;
      if (model && !model->setString(strings[r][c])) allAccepted = false;
    }
  }
  // Needed even after a refusal, since other cells may have taken their strings.
  m_value = rowsToString(m_rows);
  return allAccepted;
}

bool ModelTableModel::setRows(std::vector<Row> rows) {
  // Added cells have an empty text and no model, so they can be read but setCellString refuses
  // them.
  for (auto& row : rows) row.resize(m_columns.size());
  m_rows = std::move(rows);
  m_value = rowsToString(m_rows);
  return true;
}

// Asks the cell itself, whereas getTableStrings splits the stored table text.
bool ModelTableModel::getCellString(std::uint64_t row, std::uint64_t column, std::wstring& value) const {
  const Cell* cell = findCell(row, column);
  if (!cell) return false;
  if (cell->model) return cell->model->getString(value);
  value = cell->text;
  return true;
}

bool ModelTableModel::getTableStrings(std::vector<std::vector<std::wstring>>& strings) const {
  // The separators are not escaped, so a cell whose text is "a:b" comes back as two cells. Callers
  // that need the original cells can use getRows or getCellString.
  strings = stringToTable(m_value);
  return true;
}

bool ModelTableModel::isCellDisabled(std::uint64_t row, std::uint64_t column,
                                     const std::wstring& value) const {
  const Cell* cell = findCell(row, column);
  if (!cell || !cell->model) return false;
  // An empty value asks about the cell as a whole, any other about that one choice of its model.
  return value.empty() ? cell->model->isDisabled() : cell->model->isChoiceDisabled(value);
}

// Separators go between items and never after the last: rows {a, b} and {c} give "a:b;c". A cell's
// model takes precedence over its own text.
std::wstring ModelTableModel::rowsToString(const std::vector<Row>& rows) {
  std::wstring text;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r) text += L';';
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      if (c) text += L':';
      const Cell& cell = rows[r][c];
      if (cell.model) {
        std::wstring value;
        if (cell.model->getString(value)) text += value;
      } else {
        text += cell.text;
      }
    }
  }
  return text;
}

// Joins plain strings in the same format as rowsToString, so stringToTable can read the result; it
// touches no table.
std::wstring ModelTableModel::tableToString(const std::vector<std::vector<std::wstring>>& strings) {
  std::wstring text;
  for (std::size_t r = 0; r < strings.size(); ++r) {
    if (r) text += L';';
    for (std::size_t c = 0; c < strings[r].size(); ++c) {
      if (c) text += L':';
      text += strings[r][c];
    }
  }
  return text;
}

// A ";" closes a row and does not open a new one: "a;" is one row, "a;;b" is three with a single
// empty cell in the middle, and an empty text gives no rows. Row lengths may differ: "a:b;c" gives
// rows of two cells and one.
std::vector<std::vector<std::wstring>> ModelTableModel::stringToTable(const std::wstring& text) {
  std::vector<std::vector<std::wstring>> table;
  std::vector<std::wstring> row;
  std::wstring cell;
  bool pending = false;  // a character followed the last ";"
  for (const wchar_t c : text) {
    if (c == L':') {
      row.push_back(std::move(cell));
      // A moved-from string has an unspecified content, so it is cleared before it collects the
      // next cell; the row below is treated alike.
      cell.clear();
      // Makes a closing ":" count as the start of another cell, so "a:" ends up as "a" and an
      // empty cell.
      pending = true;
    } else if (c == L';') {
      row.push_back(std::move(cell));
      cell.clear();
      table.push_back(std::move(row));
      row.clear();
      pending = false;
    } else {
      cell += c;
      pending = true;
    }
  }
  // Adds the last row when no ";" closed it.
  if (pending) {
    row.push_back(std::move(cell));
    table.push_back(std::move(row));
  }
  return table;
}

// ---- ViewModelContainer ----

const std::shared_ptr<ViewModel>* ViewModelContainer::find(const std::wstring& name) const {
  // Returns a pointer into the map, null when the name is unknown. The stored model itself is
  // never empty, because addModel refuses empty pointers, so callers test only the outer pointer.
  const auto it = m_models.find(name);
  return it == m_models.end() ? nullptr : &it->second;
}

bool ViewModelContainer::setReservedValue2(const std::wstring& name, const std::any& value) {
  const auto* model = find(name);
  if (!model) return false;
  (*model)->setReservedValue2(value);
  return true;
}

bool ViewModelContainer::setStrings(const std::wstring& name, const std::vector<std::wstring>& values) {
  const auto* model = find(name);
  if (!model) return false;
  (*model)->setStrings(values);
  return true;
}

// To learn whether the model took, changed or refused the value, read it back with getString or
// ask the model from getModel.
bool ViewModelContainer::setString(const std::wstring& name, const std::wstring& value) {
  const auto* model = find(name);
  if (!model) return false;
  (*model)->setString(value);
  return true;
}

// Unlike the setters here, this passes the model's own answer on.
bool ViewModelContainer::getReservedValue1(const std::wstring& name, std::any& value) const {
  const auto* model = find(name);
  return model && (*model)->getReservedValue1(value);
}

bool ViewModelContainer::getString(const std::wstring& name, std::wstring& value) const {
  const auto* model = find(name);
  if (!model) return false;
  (*model)->getString(value);
  return true;
}

// The caller shares ownership, so the model outlives the container if the caller keeps the
// pointer. For an unknown name the output stays as it was.
bool ViewModelContainer::getModel(const std::wstring& name, std::shared_ptr<ViewModel>& model) const {
  const auto* found = find(name);
  if (!found) return false;
  model = *found;
  return true;
}

// One pass in name order, without repeating until values settle. If the rule of "a" replaces its
// value, a rule of "b" that reads "a" sees the new value in the same pass; a rule of "a" that
// reads "b" sees a replacement there only at the next call.
void ViewModelContainer::revalidateAll() {
  // Empty when no shared pointer owns the container; the rules could then not lock it and would
  // keep their old results.
  const ViewModelContainerWeak self = weak_from_this();
  for (auto& [name, model] : m_models) model->revalidate(self);
}

bool ViewModelContainer::addModel(const std::shared_ptr<ViewModel>& model) {
  if (!model) return false;
  // The name is read once, here, and serves as the key from then on.
  return m_models.emplace(model->getName(), model).second;
}

}  // namespace tessaband::flowui
