#pragma once

// The fixed table of Windows operating-system names and their ids.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace pelko {

// OS name (compared exactly) to OS id; 86 rows, id 83 has two names.
const std::map<std::string, std::int64_t, std::less<>>& OSInfoMap();

// OS id to OS name. An id with two names stands for the first one listed, so id 83 is
// always "Windows Server 2019".
const std::map<std::int64_t, std::string>& OSIDToNameMap();

}  // namespace pelko
