#pragma once

// The fixed table of Windows operating-system names and their ids.

#include <cstdint>
#include <map>
#include <string>

namespace pelko {

// OS id to OS name. An id with two names stands for the first one listed, so id 83 is
// always "Windows Server 2019".
const std::map<std::int64_t, std::string>& OSIDToNameMap();

}  // namespace pelko
