// `daqhost ctl history`: an attribute's archived values from a running station, raw or in steps,
// as a table, CSV or JSON, with ISO 8601 times in the station's zone or in UTC.
//
// One request per attribute: <get node="DAQ" path="/serv/hist" arch="NODE.ATTR" beg="US" end="US"
// [step="US"]/> (the archive is found by name, also when its attribute is gone). The reply's
// text holds a row a line, fields separated by tabs: "TIME<tab>VALUE" ("TIME" alone: written
// unset), or with rows="steps" "TIME<tab>COUNT<tab>MEAN<tab>MIN<tab>MAX<tab>LAST" ("TIME<tab>0":
// nothing arrived in the step); in a text value backslash, line feed, tab and carriage return
// are written \\, \n, \t, \r.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "oscada/xml.h"

// `history ARGS...` (argv[0] is "history"); exit codes as ctlMain: 1 also for input that cannot
// be used (a time that cannot be read, a range that ends before it starts, a step that is not
// positive).
int ctlHistory(int argc, char** argv, const std::string& socketPath, const std::string& user,
               std::ostream& out, std::ostream& err);

namespace ctlhist {

// A time as an operator types it: ISO 8601 ("2026-03-01", "2026-03-01T06:30", "…:15.250",
// with "Z" or "+02:00", else the station's zone), "now", "now-2h" or "-2h" (s, m, h, d, w), or
// "@SECONDS" since 1970. False when it cannot be read.
bool parseTime(const std::string& s, int64_t nowUs, int64_t& us);
// ISO 8601 with the zone's offset ("2026-03-01T06:30:00+01:00"), or UTC ("…Z"); microseconds
// shown when there are any.
std::string isoTime(int64_t us, bool utc);

enum class Format { Table, Csv, Json };
// The replies of the attributes `attrs` (same order) as one text: one row per time (raw) or
// per step, a column per attribute value or statistic; nothing where nothing arrived.
std::string render(const std::vector<OSCADA::XMLNode>& replies, const std::vector<std::string>& attrs,
                   Format fmt, bool utc);

}  // namespace ctlhist
