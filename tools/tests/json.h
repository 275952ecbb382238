// A minimal JSON reader for the tools' line output: objects, arrays, strings,
// integers, true/false/null. Enough to compare what two programs printed.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace toolstest {

struct Json {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool b = false;
  long long n = 0;
  std::string s;
  std::vector<Json> a;
  std::map<std::string, Json> o;

  bool has(const std::string& k) const { return kind == Object && o.count(k); }
  const Json& operator[](const std::string& k) const;
  bool operator==(const Json& other) const;
  bool operator!=(const Json& other) const { return !(*this == other); }
  std::string dump() const;
};

// Parses one JSON text; false (with a reason in error) when it is not valid.
bool parseJson(const std::string& text, Json& out, std::string& error);

// Parses every non-empty line; a line that does not parse is a test failure reported
// by the caller through error.
bool parseJsonLines(const std::string& text, std::vector<Json>& out, std::string& error);

}  // namespace toolstest
