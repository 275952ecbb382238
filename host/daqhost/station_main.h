// Pieces of the station program.
#pragma once

#include <string>
#include <vector>

#include "oscada/tsys.h"

namespace daqhost {

// Loads every module file of `dir` (sorted by name); a file that fails is reported and skipped.
// Returns the number of DAQ modules added.
int loadModules(const std::string& dir);

// Adds a module's part of the embedded default station when the station has never held that
// module; true when something was added.
bool applyDefaults(OSCADA::TTypeDAQ& tp);

// Prints what the station runs: every controller's status and its parameters' stored fields.
void printSummary(std::ostream& out);

}  // namespace daqhost
