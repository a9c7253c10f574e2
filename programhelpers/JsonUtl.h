#pragma once
// Reading JSON files and typed access to JSON values. No function throws: failures give false, an
// empty text, a null value or an empty container, and -1 for integers.
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace JsonUtl {

using Value = nlohmann::json;
using Object = std::map<std::string, Value>;
using Array = std::vector<Value>;

// The file's bytes (read under its guard mutex); empty when the read fails or the file is empty.
std::string readFileContent(const std::wstring& path);
// False when the file is missing (nothing is read then) or its whole text does not parse; an empty
// file does not parse.
bool readJsonFile(const std::wstring& path, Value& out);
// The parsed value, or null.
Value readJsonFileObject(const std::wstring& path);

// A settings file in a program's data folder (customization.json), which other accounts may be able
// to write to: read only when it is a regular file of root's (or of this account's, when this is not
// root) that neither group nor others may write, at most 1 MiB, and parsed as readJsonFile parses.
// Null when it is missing, refused (one "[Error]" line) or not JSON.
Value readSettingsFile(const std::wstring& path);

// Copies of the object / array, or empty ones for a value of another type.
Object getObject(const Value& value);
Array getArray(const Value& value);
// The UTF-8 string, or an empty one.
std::string getString(const Value& value);
std::string getStringMember(const Value& value, const std::string& key);
// The same as text; empty when the string is not valid UTF-8.
std::wstring getWString(const Value& value);
std::wstring getWStringMember(const Value& value, const std::string& key);
// The member as int when it is a whole number strictly between -2147483649 and 2147483648;
// otherwise (missing, not a number, fractional, out of range) -1. 0.5 counts as 0.
int getIntegerMember(const Value& value, const std::string& key);

}  // namespace JsonUtl
