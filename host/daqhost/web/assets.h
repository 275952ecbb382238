// The web pages' style sheet and script, built into the station so nothing comes from outside.
#pragma once

#include <string>

namespace daqweb {

// The file under /static/ named by `path`: false when there is none.
bool staticAsset(const std::string& path, std::string& type, std::string& body);

}  // namespace daqweb
