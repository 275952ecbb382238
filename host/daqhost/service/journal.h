// Messages to the journal. A service's standard error goes to the journal when the service
// manager says so: JOURNAL_STREAM holds "DEVICE:INODE" of that stream. Each line then starts with
// the syslog priority in angle brackets ("<4>" a warning), which the journal takes as the line's
// priority, so `journalctl -p warning` filters the station's messages; the journal stamps the
// time itself.
#pragma once

#include <string>

namespace daqsvc {

// The syslog priority of a station message level: 0 debug .. 7 emergency become 7 .. 0.
int journalPriority(int level);

// One message as the journal takes it: "<PRIORITY>CATEGORY: TEXT". Line breaks inside the text
// are written as spaces: the journal would make each line a message of its own.
std::string journalLine(int level, const std::string& categ, const std::string& text);

// True when standard error is the stream JOURNAL_STREAM names (the journal's, set up by systemd),
// not merely inherited by a program that redirected it.
bool stderrIsJournal();

// Sends the station's printed messages to standard error as journal lines from now on.
void printToJournal();

// Makes every line written to std::cerr from now on a journal line of priority "error" ("<3>"):
// what the station prints there are the reasons it refuses to start or stops.
void cerrToJournal();

}  // namespace daqsvc
