// `daqhost ctl history`: an attribute's archived values from a running station, raw or in steps,
// as a table, CSV or JSON, with ISO 8601 times in the station's zone or in UTC.
//
// One request a page for every attribute of the list: <get node="DAQ" path="/serv/hist" beg="US"
// end="US" limit="ROWS" [step="US" agg="natural|stats"]><a id="NODE.ATTR or pattern"/>...</get>
// (an archive is found by name, also when its attribute is gone). The reply holds a child
// <a id tp agg> per archive, whose text holds a row a line, fields separated by tabs:
// "TIME<tab>VALUE" ("TIME" alone: written unset), with rows="steps" and agg="stats"
// "TIME<tab>COUNT<tab>MEAN<tab>MIN<tab>MAX<tab>LAST", with a natural aggregate (agg "sum",
// "mean", "wmean" the mean weighted by the zone's VOLUME, "last")
// "TIME<tab>COUNT<tab>VALUE<tab>QUALITY<tab>LAST" ("TIME<tab>0": nothing arrived in the step);
// in a text value backslash, line feed, tab and carriage return are written \\, \n, \t, \r.
// `next` on the reply is the time the next page starts from.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "oscada/xml.h"

// `history ARGS...` (argv[0] is "history"); exit codes as ctlMain: 1 also for input that cannot
// be used (a time that cannot be read, a range that ends before it starts, a step that is not
// positive).
int ctlHistory(int argc, char** argv, const std::string& socketPath, const std::string& user,
               std::ostream& out, std::ostream& err);

namespace ctlhist {

// The one-request exchange the command uses: to a running station's socket, or straight into
// an archive file of a stopped one (`daqhost history --archive FILE`). Unreachable (or any
// other exception) means the station could not be asked: exit code 3.
struct Unreachable : std::runtime_error {
    using std::runtime_error::runtime_error;
};
using Send = std::function<OSCADA::XMLNode(const OSCADA::XMLNode&)>;

}  // namespace ctlhist

int ctlHistory(int argc, char** argv, const ctlhist::Send& send, const std::string& user, std::ostream& out,
               std::ostream& err);

namespace ctlhist {

// A time as an operator types it: ISO 8601 ("2026-03-01", "2026-03-01T06:30", "…:15.250",
// with "Z" or "+02:00", else the station's zone), "now", "now-2h" or "-2h" (s, m, h, d, w),
// "today" or "yesterday" (local midnight), or "@SECONDS" since 1970. False when it cannot be read.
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
