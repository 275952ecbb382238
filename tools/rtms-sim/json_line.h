// A small writer for one-line JSON objects (the simulator's log format).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rtmssim {

// Text goes straight into out_ as the calls come. closers_ and first_ grow and shrink together,
// one entry per open object or array. Inside an object the caller must give each key() exactly one
// value.
class JsonLine {
 public:
  JsonLine() { begin('{'); }

  JsonLine& key(const std::string& k) {
    comma();
    quote(k);
    out_ += ':';
    afterKey_ = true;
    return *this;
  }
  JsonLine& num(long long v) {
    comma();
    out_ += std::to_string(v);
    return *this;
  }
  JsonLine& boolean(bool v) {
    comma();
    out_ += v ? "true" : "false";
    return *this;
  }
  JsonLine& str(const std::string& v) {
    comma();
    quote(v);
    return *this;
  }
  JsonLine& beginObject() {
    // Must run before begin(): the comma belongs to the enclosing level, whose first_ entry is
    // still on top.
    comma();
    begin('{');
    return *this;
  }
  JsonLine& beginArray() {
    comma();
    begin('[');
    return *this;
  }
  // Needs an open level, as back() and pop_back() on an empty vector are undefined.
  JsonLine& end() {
    out_ += closers_.back();
    closers_.pop_back();
    first_.pop_back();
    return *this;
  }
  template <typename T>
  JsonLine& numbers(const std::vector<T>& v) {
    beginArray();
    for (const T& x : v) num(static_cast<long long>(x));
    return end();
  }
  // Shorthands for a member.
  JsonLine& field(const std::string& k, long long v) { return key(k).num(v); }
  JsonLine& field(const std::string& k, const std::string& v) { return key(k).str(v); }
  JsonLine& flag(const std::string& k, bool v) { return key(k).boolean(v); }

  // The finished line (closes what is still open).
  std::string text() {
    while (!closers_.empty()) end();
    // The outermost object is closed by now, so no member may be added afterwards; calling text()
    // again returns the same line.
    return out_;
  }

 private:
  void begin(char c) {
    out_ += c;
    closers_.push_back(c == '{' ? '}' : ']');
    first_.push_back(true);
  }
  // Runs before every key and value. After {"a": the flag set by key() suppresses the comma before
  // 1; the next key finds first_ false and gets one, giving {"a":1,"b":2}.
  void comma() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
  void quote(const std::string& s) {
    out_ += '"';
    // Unsigned, so bytes from 0x80 up do not turn negative and fall into the control-character
    // branch; they pass through unchanged.
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
        out_ += '\\';
        out_ += static_cast<char>(c);
      } else if (c < 0x20) {
        static const char hex[] = "0123456789abcdef";
        out_ += "\\u00";
        out_ += hex[c >> 4];
        out_ += hex[c & 15];
      } else {
        out_ += static_cast<char>(c);
      }
    }
    out_ += '"';
  }

  std::string out_;
  std::vector<char> closers_;
  std::vector<bool> first_;
  bool afterKey_ = false;
};

inline std::string hexBytes(const uint8_t* p, size_t n) {
  static const char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += hex[p[i] >> 4];
    s += hex[p[i] & 15];
  }
  return s;
}

}  // namespace rtmssim
