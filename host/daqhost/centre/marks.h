// The archives' "sent up to" marks, kept in the archive file (table centre_sent: the archive's
// name and the time in microseconds up to which its values reached the broker), so that a
// station restarted during an outage, even killed, still sends what it had not sent.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>

namespace daqcentre {

class MarkStore {
public:
    // Opens the table in `file` (creating it). std::runtime_error when it cannot.
    explicit MarkStore(const std::string& file);
    ~MarkStore();
    std::map<std::string, int64_t> load();
    // Writes the marks in one transaction; false (with `err`) when it fails.
    bool save(const std::map<std::string, int64_t>& marks, std::string& err);

private:
    sqlite3* mDb = nullptr;
};

}  // namespace daqcentre
