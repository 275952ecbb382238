/*
 * Turns JSON text into Json trees and back, for tests that compare what programs printed.
 * parseJson runs a recursive-descent Parser over one text; parseJsonLines calls it for each line.
 * The Parser's methods share one read position: each consumes what it recognises from there, and a
 * false return ends the whole parse, with the position left for the error message. Lookup,
 * comparison and dump work on the finished tree.
 */
#include "json.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace toolstest {

namespace {

class Parser {
 public:
  explicit Parser(const std::string& t) : t_(t) {}

  bool parse(Json& out, std::string& error) {
    // After the value only white space may follow: "1 2" reads the 1, skips to offset 2 and fails
    // there.
    if (!value(out) || (skip(), pos_ != t_.size())) {
      error = "bad JSON at offset " + std::to_string(pos_) + ": " + t_;
      return false;
    }
    return true;
  }

 private:
  void skip() {
    while (pos_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[pos_]))) ++pos_;
  }
  // Skips white space first, and that skip stays even when c is not found, so callers can try
  // another character next.
  bool eat(char c) {
    skip();
    if (pos_ < t_.size() && t_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool word(const char* w) {
    const std::string s(w);
    if (t_.compare(pos_, s.size(), s) != 0) return false;
    pos_ += s.size();
    return true;
  }
  bool string(std::string& out) {
    // The opening quote; members call skip() before this, and eat would skip white space anyway.
    if (!eat('"')) return false;
    while (pos_ < t_.size() && t_[pos_] != '"') {
      char c = t_[pos_++];
      if (c == '\\') {
        if (pos_ >= t_.size()) return false;
        char e = t_[pos_++];
        if (e == 'u') {
          if (pos_ + 4 > t_.size()) return false;
          out += static_cast<char>(std::strtol(t_.substr(pos_, 4).c_str(), nullptr, 16));
          pos_ += 4;
        } else {
          out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        }
      } else {
        out += c;
      }
    }
    // The loop also stops at the end of the text, where this fails, so an unterminated string is
    // an error.
    return eat('"');
  }
  // Expects v to be freshly made: null returns without touching it, and false sets only the kind,
  // relying on the defaults.
  bool value(Json& v) {
    skip();
    if (pos_ >= t_.size()) return false;
    const char c = t_[pos_];
    if (c == '{') {
      ++pos_;
      v.kind = Json::Object;
      // The empty object is handled first because the loop demands a member on each pass. That
      // also rejects a trailing comma, as the array branch does: "[1,]" fails at the ']'.
      if (eat('}')) return true;
      do {
        std::string k;
        Json item;
        skip();
        if (!string(k) || !eat(':') || !value(item)) return false;
        // A repeated key overwrites the earlier value.
        v.o[k] = std::move(item);
      } while (eat(','));
      return eat('}');
    }
    if (c == '[') {
      ++pos_;
      v.kind = Json::Array;
      if (eat(']')) return true;
      do {
        Json item;
        if (!value(item)) return false;
        v.a.push_back(std::move(item));
      } while (eat(','));
      return eat(']');
    }
    if (c == '"') {
      v.kind = Json::String;
      return string(v.s);
    }
    if (word("true")) {
      v.kind = Json::Bool;
      v.b = true;
      return true;
    }
    if (word("false")) {
      v.kind = Json::Bool;
      return true;
    }
    if (word("null")) return true;
    char* end = nullptr;
    // Integers only: on "1.5" it stops at the dot, and the leftover ".5" makes the caller fail.
    v.n = std::strtoll(t_.c_str() + pos_, &end, 10);
    if (end == t_.c_str() + pos_) return false;
    v.kind = Json::Number;
    pos_ = static_cast<size_t>(end - t_.c_str());
    return true;
  }

  // A reference, so the text must outlive the Parser; parseJson uses it only within one
  // expression.
  const std::string& t_;
  size_t pos_ = 0;
};

}  // namespace

// A missing key, or a value that is no object, gives a shared null value. Lookups can therefore be
// chained, as in j["head"]["number"], without testing each step.
const Json& Json::operator[](const std::string& k) const {
  static const Json none;
  if (kind != Object) return none;
  auto it = o.find(k);
  return it == o.end() ? none : it->second;
}

bool Json::operator==(const Json& x) const {
  if (kind != x.kind) return false;
  switch (kind) {
    case Null: return true;
    case Bool: return b == x.b;
    case Number: return n == x.n;
    case String: return s == x.s;
    case Array: return a == x.a;
    case Object: return o == x.o;
  }
  return false;
}

// Members come out in key order, because o is a sorted map, and without spaces. Two equal objects
// thus give the same text whatever order they were printed in.
std::string Json::dump() const {
  std::ostringstream out;
  switch (kind) {
    case Null: out << "null"; break;
    case Bool: out << (b ? "true" : "false"); break;
    case Number: out << n; break;
    case String: out << '"' << s << '"'; break;
    case Array:
      out << '[';
      for (size_t i = 0; i < a.size(); ++i) out << (i ? "," : "") << a[i].dump();
      out << ']';
      break;
    case Object: {
      out << '{';
      bool first = true;
      for (const auto& kv : o) {
        out << (first ? "" : ",") << '"' << kv.first << "\":" << kv.second.dump();
        first = false;
      }
      out << '}';
      break;
    }
  }
  return out.str();
}

bool parseJson(const std::string& text, Json& out, std::string& error) {
  // Clears what an earlier parse left, which value() would otherwise keep or add to.
  out = Json{};
  return Parser(text).parse(out, error);
}

// Appends to out and stops at the first bad line; the lines parsed before it remain there.
bool parseJsonLines(const std::string& text, std::vector<Json>& out, std::string& error) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    Json j;
    if (!parseJson(line, j, error)) return false;
    out.push_back(std::move(j));
  }
  return true;
}

}  // namespace toolstest
