/*
 * Turns the probe's events into output, either one JSON object per line or text for a reader, as
 * json_ selects. Each public event method builds its whole text first and hands it to line(),
 * which is the single place that writes to out_. In JSON mode every event gives exactly one line,
 * while a data message in text mode becomes a title, an optional note of what is missing and a
 * table. Nothing is remembered between calls, so the caller supplies counts and numbers.
 */
#include "output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace rtmsprobe {

namespace {

// Keys and texts here are the probe's own names: no quoting beyond " and \ is needed.
std::string quote(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + '"';
}

// Values are integers and so go out unquoted. An empty list gives {}, which record() relies on
// when it strips the braces.
std::string jsonFields(const Fields& f) {
  std::string s = "{";
  for (size_t i = 0; i < f.size(); ++i) {
    if (i) s += ',';
    s += quote(f[i].first) + ':' + std::to_string(f[i].second);
  }
  return s + '}';
}

std::string textFields(const Fields& f) {
  std::string s;
  for (size_t i = 0; i < f.size(); ++i) {
    if (i) s += ", ";
    s += f[i].first + '=' + std::to_string(f[i].second);
  }
  return s;
}

// Returns the first match, or -1 when the key is absent, so a stored -1 looks the same as a
// missing field.
long long get(const Fields& f, const std::string& key) {
  for (const auto& kv : f)
    if (kv.first == key) return kv.second;
  return -1;
}

// The width is a minimum padded with zeros: 10 with width 4 gives 0x000A.
std::string hex(long long v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*llX", width, v);
  return buf;
}

std::string jsonNames(const std::vector<std::string>& names) {
  std::string s = "[";
  for (size_t i = 0; i < names.size(); ++i) s += (i ? "," : "") + quote(names[i]);
  return s + ']';
}

}  // namespace

void Output::line(const std::string& s) {
  std::fputs(s.c_str(), out_);
  std::fputc('\n', out_);
  // Flushed per line so that a program reading through a pipe sees each event at once, not when
  // the buffer fills.
  std::fflush(out_);
}

void Output::connected(const std::string& host, int port) {
  if (json_)
    line("{\"type\":\"connected\",\"host\":" + quote(host) + ",\"port\":" + std::to_string(port) + "}");
  else
    line("connected to " + host + ":" + std::to_string(port));
}

namespace {

std::string secondsText(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", s);
  return buf;
}

// A failed connect is not a lost connection.
std::string failureText(const std::string& why) {
  // The prefix is 14 characters long and substr(16) also drops the two after it, so "connect
  // failed: timed out" becomes "reconnect failed (timed out)". A text with this prefix must have
  // at least 16 characters, or substr throws.
  if (why.rfind("connect failed", 0) == 0) return "reconnect failed (" + why.substr(16) + ")";
  return "connection lost (" + why + ")";
}

// Rounds to a whole number, so 0.25 seconds is written as 250.
std::string milliseconds(double s) { return std::to_string(std::llround(s * 1000)); }

}  // namespace

void Output::lost(const std::string& why, double retryIn) {
  if (json_)
    line("{\"type\":\"lost\",\"error\":" + quote(why) + ",\"retry_ms\":" + milliseconds(retryIn) + "}");
  else
    line(failureText(why) + ", next attempt in " + secondsText(retryIn) + " s");
}

void Output::repeated(const std::string& why, unsigned count, double seconds) {
  if (json_)
    line("{\"type\":\"repeated\",\"error\":" + quote(why) + ",\"count\":" + std::to_string(count) +
         ",\"ms\":" + milliseconds(seconds) + "}");
  else
    line(failureText(why) + " " + std::to_string(count) + " more time" + (count == 1 ? "" : "s") + " in " +
         secondsText(seconds) + " s, trying less often each time");
}

void Output::record(const std::string& type, const Fields& fields) {
  if (json_) {
    std::string body = jsonFields(fields);
    // The fields join the same object as the type: {"id":3} loses its outer braces and yields
    // {"type":"info","id":3} for type info. Without fields the comma is left out too, as a
    // trailing one would be invalid JSON.
    line("{\"type\":" + quote(type) + (fields.empty() ? "" : "," + body.substr(1, body.size() - 2)) + "}");
    return;
  }
  // Text mode only notes that the answer came; the fields of a class record appear in JSON alone.
  if (type == "class") {
    line("class: answered");
  } else if (type == "self") {
    // Name the result bits that are set; their meaning is the sensor maker's.
    std::string bits;
    // Whatever is not an id, the result or an MCU, DSP or FPGA field counts as a result bit, and
    // is named if nonzero. The loop below must keep the same list of exceptions, or a field would
    // be printed twice or lost.
    for (const auto& kv : fields) {
      if (kv.first == "id" || kv.first == "result" || kv.first.rfind("MCU", 0) == 0 ||
          kv.first.rfind("DSP", 0) == 0 || kv.first.rfind("FPGA", 0) == 0)
        continue;
      if (kv.second) bits += (bits.empty() ? "" : ", ") + kv.first;
    }
    Fields rest;
    for (const auto& kv : fields)
      if (kv.first == "id" || kv.first.rfind("MCU", 0) == 0 || kv.first.rfind("DSP", 0) == 0 ||
          kv.first.rfind("FPGA", 0) == 0)
        rest.push_back(kv);
    line("self-test: result=" + hex(get(fields, "result"), 4) + " (bits set: " + (bits.empty() ? "none" : bits) +
         "), " + textFields(rest));
  } else {
    line(type + ": " + textFields(fields));
  }
}

void Output::message(unsigned count, int number, const Fields* head, const Columns& columns,
                     const std::vector<std::string>& missing) {
  if (json_) {
    std::string s = "{\"type\":\"data\",\"number\":" + std::to_string(number);
    if (head) s += ",\"head\":" + jsonFields(*head);
    s += ",\"vectors\":{";
    // A flag, not the index, decides the comma, because absent columns are skipped and the first
    // one written need not be the first in the list.
    bool first = true;
    for (const Column& c : columns) {
      if (!c.present) continue;
      if (!first) s += ',';
      first = false;
      s += quote(c.name) + ":[";
      for (size_t k = 0; k < c.values.size(); ++k) {
        if (k) s += ',';
        s += std::to_string(c.values[k]);
      }
      s += ']';
    }
    line(s + "},\"missing\":" + jsonNames(missing) + "}");
    return;
  }
  std::string title = "message " + std::to_string(count) + ": number=" + std::to_string(number);
  if (head) {
    char when[64];
    // The year field holds two digits: 24, 3 and 9 for year, month and day print as 2024-03-09.
    std::snprintf(when, sizeof when, "20%02lld-%02lld-%02lld %02lld:%02lld:%02lld", get(*head, "year"),
                  get(*head, "month"), get(*head, "day"), get(*head, "hour"), get(*head, "minute"),
                  get(*head, "seconds"));
    Fields rest;
    // Leaves out what the title already shows, so a new head field appears here without further
    // changes.
    for (const auto& kv : *head) {
      static const char* const shown[] = {"year", "month", "day", "hour", "minute", "seconds", "number", "status"};
      bool skip = false;
      for (const char* k : shown) skip = skip || kv.first == k;
      if (!skip) rest.push_back(kv);
    }
    title += std::string(", ") + when + ", status=" + hex(get(*head, "status"), 2) + ", " + textFields(rest);
  }
  line(title);
  if (!missing.empty()) {
    std::string m;
    for (const std::string& name : missing) m += (m.empty() ? "" : ", ") + name;
    line("  missing: " + m + " (shown as -)");
  }
  std::string header = "  zone";
  // The longest column sets the number of rows; shorter or absent ones are filled with a dash.
  size_t zones = 0;
  for (const Column& c : columns) {
    char col[32];
    // The width of 9 matches the cells below, which keeps names above their values. Names too long
    // for the buffer are cut.
    std::snprintf(col, sizeof col, " %9s", c.name.c_str());
    header += col;
    zones = std::max(zones, c.values.size());
  }
  line(header);
  for (size_t z = 0; z < zones; ++z) {
    char cell[32];
    // Zones are numbered from 1 in the table, while the index into the values starts at 0.
    std::snprintf(cell, sizeof cell, "  %4zu", z + 1);
    std::string row = cell;
    for (const Column& c : columns) {
      if (c.present && z < c.values.size())
        std::snprintf(cell, sizeof cell, " %9lld", c.values[z]);
      else
        std::snprintf(cell, sizeof cell, " %9s", "-");
      row += cell;
    }
    line(row);
  }
}

void Output::incomplete(int number, const std::vector<std::string>& missing) {
  if (json_) {
    line("{\"type\":\"incomplete\",\"number\":" + std::to_string(number) + ",\"missing\":" + jsonNames(missing) +
         "}");
    return;
  }
  std::string s;
  for (const std::string& m : missing) s += (s.empty() ? "" : ", ") + m;
  line("incomplete message, number=" + std::to_string(number) + ", missing: " + s + " (not shown)");
}

}  // namespace rtmsprobe
