// platformctl registry: reads and writes the registry store of the machine.
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctl/commands.h"
#include "platform/registry.h"

namespace tessaband::platform::ctl {

namespace {

namespace reg = tessaband::platform::registry;

// Reads, writes, lists and deletes registry entries from the command line. registryCommand picks a
// handler by the first word; the handler checks the argument count, turns KEY into a hive and a
// path with parseKey, calls the registry store and ends with an exit code. Data goes two opposite
// ways: set turns text into bytes, while get and list turn bytes back into text through render, so
// a change to one side needs its match on the other. No state is kept between calls.
const char kUsage[] =
    "  platformctl registry get KEY [VALUE]\n"
    "  platformctl registry set KEY VALUE --type TYPE DATA...\n"
    "  platformctl registry list KEY\n"
    "  platformctl registry delete KEY [VALUE]\n"
    "    KEY is HIVE\\PATH, HIVE one of HKLM, HKEY_LOCAL_MACHINE, HKCU, HKEY_CURRENT_USER\n"
    "    (HKCU is the hive of the calling account). VALUE \"\" is the key's default value; get\n"
    "    without VALUE reads it, delete without VALUE deletes the key with everything below it.\n"
    "    TYPE and DATA:\n"
    "      REG_SZ, REG_EXPAND_SZ  one text argument (stored as UTF-16LE without a NUL)\n"
    "      REG_DWORD, REG_QWORD   a decimal number or 0x followed by hex digits\n"
    "      REG_BINARY, REG_NONE   hex bytes, optionally separated by ' ', ',' or ':' (\"\" = none)\n"
    "      REG_MULTI_SZ           one argument per item (none for an empty list)\n"
    "    get prints TYPE<TAB>DATA; list prints \"key<TAB>NAME\" for every sub-key, then\n"
    "    \"value<TAB>NAME<TAB>TYPE<TAB>DATA\" for every value. DATA is printed in the form above\n"
    "    (REG_MULTI_SZ: the items separated by tabs; binary data as lower-case hex without\n"
    "    separators; a number of the wrong size as hex bytes).\n"
    "    Errors (unknown hive or type, missing key or value, bad data) exit with 1.";

// A KEY argument taken apart; an empty path stands for the root key of the hive.
struct KeyName {
  reg::Hive hive;
  std::string path;
};

// Splits at the first backslash only: HKLM\A\B gives the hive HKLM and the path A\B. Fills error
// only when it returns nothing.
std::optional<KeyName> parseKey(const std::string& text, std::string& error) {
  std::size_t slash = text.find('\\');
  std::string hive = text.substr(0, slash);
  auto h = reg::parseHive(hive);
  if (!h) {
    error = "unknown hive '" + hive + "'";
    return std::nullopt;
  }
  // Without a backslash, slash is npos and the whole text was taken as the hive. slash + 1 would
  // then wrap to 0 and give the hive's name as the path, so that case needs its own empty path.
  return KeyName{*h, slash == std::string::npos ? std::string() : text.substr(slash + 1)};
}

// Writes the high half of a byte first, so 0x3F gives "3f". No bytes give an empty string, which
// parseHex accepts again.
std::string hex(const std::vector<std::uint8_t>& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Pairs up digits: pending holds the high half of a byte until its second digit comes, and -1
// means that none is waiting. "0a,FF" gives the bytes 10 and 255. Empty text succeeds with no
// bytes, so callers must test the optional and not the vector's size.
std::optional<std::vector<std::uint8_t>> parseHex(const std::string& text) {
  std::vector<std::uint8_t> out;
  int pending = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c == ' ' || c == ',' || c == ':') {
      if (pending >= 0) return std::nullopt;  // a separator inside a byte
      continue;
    } else
      return std::nullopt;
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(pending * 16 + v));
      pending = -1;
    }
  }
  // An odd number of digits leaves a half byte over: "abc" fails here instead of losing its c.
  if (pending >= 0) return std::nullopt;
  return out;
}

// Accepts values from 0 to max, in decimal or after 0x. Signs, blanks and trailing characters are
// refused.
std::optional<std::uint64_t> parseNumber(const std::string& text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  std::size_t i = 0;
  int base = 10;
  // The length must be above 2, so a bare "0x" stays decimal and fails on its x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  for (; i < text.size(); ++i) {
    char c = text[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    // Tests before multiplying, so value can't wrap even when max is the largest 64-bit number.
    // With max 4294967295 and value 429496729, the digit 5 passes, as (max - 5) / 10 is 429496729;
    // the digit 6 gives 429496728 and is refused.
    if (value > (max - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  return value;
}

// Lowest byte first, whatever the byte order of the host: 0x12345678 in 4 bytes gives 78 56 34 12.
// render puts numbers together in the same order.
std::vector<std::uint8_t> littleEndian(std::uint64_t v, int bytes) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
  return out;
}

std::string render(const reg::Value& v) {
  switch (v.type) {
    case reg::REG_SZ:
    case reg::REG_EXPAND_SZ: {
      std::string text = reg::decodeString(v.data);
      // set stores strings without a NUL, but stored data may still end in one; a single one is
      // dropped to keep it out of the output.
      if (!text.empty() && text.back() == '\0') text.pop_back();
      return text;
    }
    case reg::REG_DWORD:
    case reg::REG_QWORD: {
      std::size_t size = v.type == reg::REG_DWORD ? 4 : 8;
      // The store can hold a number type with data of another length. Showing the bytes avoids
      // reading past the end of short data or dropping part of long data.
      if (v.data.size() != size) return hex(v.data);
      std::uint64_t n = 0;
      // The bytes 01 02 00 00 give 1 + 2 * 256 = 513. The cast comes before the shift because a
      // byte promoted to int can't be shifted by up to 56 bits.
      for (std::size_t i = 0; i < size; ++i) n |= static_cast<std::uint64_t>(v.data[i]) << (8 * i);
      return std::to_string(n);
    }
    case reg::REG_MULTI_SZ: {
      std::string out;
      auto items = reg::decodeMultiString(v.data);
      for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "\t" : "") + items[i];
      return out;
    }
    default:
      return hex(v.data);
  }
}

// Words a store status for the user; what names the key. Callers handle NotFound themselves first
// where they can say more exactly what is missing.
int failStatus(reg::Status s, const std::string& what) {
  switch (s) {
    case reg::Status::NotFound:
      return fail(what + " not found");
    case reg::Status::AccessDenied:
      return fail("access denied: " + what);
    case reg::Status::InvalidArgument:
      return fail("invalid name: " + what);
    default:
      return fail("registry store failed: " + what);
  }
}

// args[0] is the sub-command itself, so KEY is args[1]. Without VALUE the name is empty, which
// reads the key's default value.
int get(const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() > 3) return usageError("registry get: wrong number of arguments");
  std::string error;
  auto key = parseKey(args[1], error);
  if (!key) return fail(error);
  std::string name = args.size() == 3 ? args[2] : std::string();
  reg::Value v;
  reg::Status s = reg::getValue(key->hive, key->path, name, v);
  // The status is the same for a missing key and a missing value, so the key is looked up on its
  // own to choose the message.
  if (s == reg::Status::NotFound) {
    if (reg::openKey(key->hive, key->path, false) == reg::Status::NotFound)
      return fail("key '" + args[1] + "' not found");
    return fail("value '" + name + "' not found in '" + args[1] + "'");
  }
  if (s != reg::Status::Ok) return failStatus(s, args[1]);
  std::cout << reg::typeName(v.type) << "\t" << render(v) << "\n";
  return kExitOk;
}

// Everything is parsed and checked before setValue runs, so bad input leaves the store as it was.
int set(const std::vector<std::string>& args) {
  // set KEY VALUE --type TYPE DATA...
  if (args.size() < 5 || args[3] != "--type")
    return usageError("registry set: expected KEY VALUE --type TYPE DATA");
  std::string error;
  auto key = parseKey(args[1], error);
  if (!key) return fail(error);
  const std::string& name = args[2];
  auto type = reg::parseTypeName(args[4]);
  if (!type) return fail("unknown type '" + args[4] + "'");
  // Empty when nothing follows TYPE, which REG_MULTI_SZ takes as an empty list.
  std::vector<std::string> data(args.begin() + 5, args.end());
  std::vector<std::uint8_t> bytes;
  if (*type == reg::REG_MULTI_SZ) {
    auto b = reg::encodeMultiString(data);
    if (!b) return fail("bad data for REG_MULTI_SZ (not UTF-8)");
    bytes = std::move(*b);
  } else {
    // An empty string given as "" counts as one argument, so an empty REG_SZ can be stored, while
    // leaving DATA out is a usage error.
    if (data.size() != 1)
      return usageError("registry set: " + reg::typeName(*type) + " takes exactly one DATA argument");
    const std::string& d = data[0];
    switch (*type) {
      case reg::REG_SZ:
      case reg::REG_EXPAND_SZ: {
        auto b = reg::encodeString(d);
        if (!b) return fail("bad data for " + reg::typeName(*type) + " (not UTF-8)");
        bytes = std::move(*b);
        break;
      }
      case reg::REG_DWORD: {
        auto n = parseNumber(d, 0xFFFFFFFFull);
        if (!n) return fail("bad data for REG_DWORD: '" + d + "'");
        bytes = littleEndian(*n, 4);
        break;
      }
      case reg::REG_QWORD: {
        auto n = parseNumber(d, ~0ull);
        if (!n) return fail("bad data for REG_QWORD: '" + d + "'");
        bytes = littleEndian(*n, 8);
        break;
      }
      // REG_BINARY, REG_NONE and other types without a case above take hex bytes, the form in
      // which render prints them.
      default: {
        auto b = parseHex(d);
        if (!b) return fail("bad data for " + reg::typeName(*type) + ": '" + d + "' (hex bytes expected)");
        bytes = std::move(*b);
      }
    }
  }
  reg::Status s = reg::setValue(key->hive, key->path, name, *type, bytes);
  if (s != reg::Status::Ok) return failStatus(s, args[1]);
  return kExitOk;
}

int list(const std::vector<std::string>& args) {
  if (args.size() != 2) return usageError("registry list: wrong number of arguments");
  std::string error;
  auto key = parseKey(args[1], error);
  if (!key) return fail(error);
  std::vector<std::string> keys;
  reg::Status s = reg::listSubKeys(key->hive, key->path, keys);
  if (s == reg::Status::NotFound) return fail("key '" + args[1] + "' not found");
  if (s != reg::Status::Ok) return failStatus(s, args[1]);
  // Both lists are fetched before the first line is printed, so a failure leaves no partial
  // listing on stdout.
  std::vector<reg::Value> values;
  s = reg::listValues(key->hive, key->path, values);
  if (s != reg::Status::Ok) return failStatus(s, args[1]);
  for (const auto& k : keys) std::cout << "key\t" << k << "\n";
  for (const auto& v : values)
    std::cout << "value\t" << v.name << "\t" << reg::typeName(v.type) << "\t" << render(v) << "\n";
  return kExitOk;
}

int remove(const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() > 3) return usageError("registry delete: wrong number of arguments");
  std::string error;
  auto key = parseKey(args[1], error);
  if (!key) return fail(error);
  reg::Status s;
  // The presence of the third word decides, not its content: an empty VALUE deletes one value,
  // whereas leaving it out deletes the whole tree. Testing for an empty name instead would turn
  // the first into the second.
  if (args.size() == 3) {
    s = reg::deleteValue(key->hive, key->path, args[2]);
    if (s == reg::Status::NotFound) {
      if (reg::openKey(key->hive, key->path, false) == reg::Status::NotFound)
        return fail("key '" + args[1] + "' not found");
      return fail("value '" + args[2] + "' not found in '" + args[1] + "'");
    }
  } else {
    s = reg::deleteTree(key->hive, key->path);
    // InvalidArgument covers more than one case. If the key can be opened, its name was valid and
    // the refusal concerns the root; otherwise failStatus reports an invalid name.
    if (s == reg::Status::InvalidArgument && reg::openKey(key->hive, key->path, false) == reg::Status::Ok)
      return fail("refusing to delete the root key of a hive");
    if (s == reg::Status::NotFound) return fail("key '" + args[1] + "' not found");
  }
  if (s != reg::Status::Ok) return failStatus(s, args[1]);
  return kExitOk;
}

int registryCommand(const std::vector<std::string>& args) {
  if (args.empty()) return usageError("registry: missing sub-command");
  const std::string& sub = args[0];
  if (sub == "get") return get(args);
  if (sub == "set") return set(args);
  if (sub == "list") return list(args);
  if (sub == "delete") return remove(args);
  return usageError("registry: unknown sub-command '" + sub + "'");
}

const CommandRegistration kRegistration("registry", kUsage, registryCommand);

}  // namespace

}  // namespace tessaband::platform::ctl
