// How the probe prints what it read: plain text for a technician, or one JSON object
// per line (--json) for scripts.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace rtmsprobe {

using Fields = std::vector<std::pair<std::string, long long>>;
using Vectors = std::vector<std::pair<std::string, std::vector<long long>>>;

class Output {
 public:
  Output(std::FILE* out, bool json) : out_(out), json_(json) {}

  void connected(const std::string& host, int port);
  void lost(const std::string& why);
  // A decoded record: "setup", "self", "info"; "class" carries no fields.
  void record(const std::string& type, const Fields& fields);
  void message(unsigned count, const Fields& head, const Vectors& vectors);
  void incomplete(int number, const std::vector<std::string>& missing);

 private:
  void line(const std::string& s);

  std::FILE* out_;
  bool json_;
};

}  // namespace rtmsprobe
