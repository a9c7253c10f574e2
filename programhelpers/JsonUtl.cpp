/*
 * Loads JSON files and takes typed values out of them, turning exceptions into fallback results.
 * File text arrives through LockedFile or, for settings, through the platform's own reader, and
 * both kinds go to BoundedJson::parse. The getters test a value's type before they convert it, so
 * a wrong type yields the fallback without a throw. The wide getters build on the narrow ones.
 */
#include "programhelpers/JsonUtl.h"

#include <cfloat>
#include <cmath>

#include "common/BoundedJson.h"
#include "common/LockedFile.h"
#include "common/Logging.h"
#include "common/StringUtl.h"
#include "platform/protected_file.h"

namespace JsonUtl {

std::string readFileContent(const std::wstring& path) {
  try {
    std::vector<char> buffer;
    if (!LockedFile::readAll(path, buffer)) return std::string();
    return std::string(buffer.begin(), buffer.end());
  } catch (...) {
    return std::string();
  }
}

bool readJsonFile(const std::wstring& path, Value& out) {
  try {
    if (!LockedFile::exists(path)) return false;
    std::string why;
    Value parsed = BoundedJson::parse(readFileContent(path), &why);
    // Discarded is a state of its own, distinct from JSON null, so a null value is not refused
    // here.
    if (parsed.is_discarded()) {
      if (!why.empty())
        TB_LOG_ERROR(L"JSON file " << path << L" refused: " << tessaband::logging::widen(why));
      return false;
    }
    // Assigned only after a complete parse, so on a false return the caller's value is unchanged.
    // readJsonFileObject() relies on this.
    out = std::move(parsed);
    return true;
  } catch (...) {
    return false;
  }
}

Value readSettingsFile(const std::wstring& path) {
  try {
    std::string narrow;
    if (path.empty() || !StringUtl::tryToUtf8(path, narrow)) return Value();
    std::string text;
    std::string why;
    if (!tessaband::platform::readOwnSettingsFile(narrow, text, why)) {
      // An absent file is not logged. The test matches the reader's exact wording, so changing
      // that text on one side alone would log an error for each absent file.
      if (why != "does not exist")
        TB_LOG_ERROR(L"settings file " << path << L" not read: it " << tessaband::logging::widen(why));
      return Value();
    }
    Value parsed = BoundedJson::parse(text, &why);
    if (parsed.is_discarded()) {
      if (!why.empty())
        TB_LOG_ERROR(L"settings file " << path << L" refused: " << tessaband::logging::widen(why));
      return Value();
    }
    return parsed;
  } catch (...) {
    return Value();
  }
}

Value readJsonFileObject(const std::wstring& path) {
  Value value;  // left null when the read fails
  readJsonFile(path, value);
  return value;
}

Object getObject(const Value& value) {
  Object object;
  try {
    if (!value.is_object()) return object;
    for (auto it = value.begin(); it != value.end(); ++it) object.emplace(it.key(), it.value());
  } catch (...) {
    // Drops the members copied before the failure, so the caller gets the whole object or an empty
    // one.
    object.clear();
  }
  return object;
}

Array getArray(const Value& value) {
  try {
    if (!value.is_array()) return Array();
    return Array(value.begin(), value.end());
  } catch (...) {
    return Array();
  }
}

std::string getString(const Value& value) {
  try {
    return value.is_string() ? value.get<std::string>() : std::string();
  } catch (...) {
    return std::string();
  }
}

std::string getStringMember(const Value& value, const std::string& key) {
  try {
    if (!value.is_object()) return std::string();
    auto it = value.find(key);
    return it == value.end() ? std::string() : getString(*it);
  } catch (...) {
    return std::string();
  }
}

std::wstring getWString(const Value& value) {
  try {
    return StringUtl::fromUtf8(getString(value));
  } catch (...) {
    return std::wstring();
  }
}

std::wstring getWStringMember(const Value& value, const std::string& key) {
  try {
    return StringUtl::fromUtf8(getStringMember(value, key));
  } catch (...) {
    return std::wstring();
  }
}

int getIntegerMember(const Value& value, const std::string& key) {
  try {
    if (!value.is_object()) return -1;
    auto it = value.find(key);
    if (it == value.end() || !it->is_number()) return -1;
    const double number = it->get<double>();
    // The negated form also refuses NaN, for which both comparisons are false. The range has to be
    // checked before the cast below, which is undefined for a value that does not fit an int.
    if (!(number > -2147483649.0 && number < 2147483648.0)) return -1;
    const double integral = std::trunc(number);
    // Kept apart because the ratio below would divide by zero; -0.9 ends here as 0 too.
    if (integral == 0.0) return 0;
    // The deviation is measured relative to the whole part: 7.0 gives a ratio of 1 and returns 7,
    // while 7.5 gives 7.5 / 7 - 1, about 0.071, and returns -1.
    if (std::fabs(number / integral - 1.0) > DBL_EPSILON) return -1;
    return static_cast<int>(integral);
  } catch (...) {
    return -1;
  }
}

}  // namespace JsonUtl
