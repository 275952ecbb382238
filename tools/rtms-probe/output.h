// How the probe prints what it read: plain text for a technician, or one JSON object
// per line (--json) for scripts.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace rtmsprobe {

using Fields = std::vector<std::pair<std::string, long long>>;

// One data vector of a message as the probe shows it: the values its frame brought in
// this message, or none when the frame was announced and did not come.
struct Column {
  std::string name;
  std::vector<long long> values;  // one per zone, zone 1 first
  bool present = true;
};
using Columns = std::vector<Column>;

class Output {
 public:
  Output(std::FILE* out, bool json) : out_(out), json_(json) {}

  void connected(const std::string& host, int port);
  // A connection failed (refused, or ended); the next attempt comes after retryIn s.
  void lost(const std::string& why, double retryIn);
  // The failure why happened count more times over the last seconds, not shown one by one.
  void repeated(const std::string& why, unsigned count, double seconds);
  // A decoded record: "setup", "self", "info"; "class" carries no fields.
  void record(const std::string& type, const Fields& fields);
  // A data message whose foot arrived. head is null when the head frame did not come;
  // missing names the announced frames that did not come (empty: the message is whole).
  void message(unsigned count, int number, const Fields* head, const Columns& columns,
               const std::vector<std::string>& missing);
  // A message whose foot never came: it is not shown.
  void incomplete(int number, const std::vector<std::string>& missing);

 private:
  void line(const std::string& s);

  std::FILE* out_;
  bool json_;
};

}  // namespace rtmsprobe
