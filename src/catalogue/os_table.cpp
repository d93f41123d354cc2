/*
 * Holds the fixed table of operating-system ids and names and serves it as a map from id to name.
 * The rows are compile-time constants; the map is built from them on the first call and shared by
 * every later one. Row order matters only where an id is repeated, because the map keeps the row
 * it meets first.
 */
#include "catalogue/os_table.h"

#include <array>
#include <string_view>
#include <utility>

namespace pelko {
namespace {

// The lookup of system patches normalises a row's name and compares it with the catalogue's OS
// entries, so rewording a name can change which records a filter takes. The array's size is
// written out by hand: a new row needs a larger number, and a number too large would add rows with
// id 0 and an empty name.
struct OSRow {
  std::int64_t id;
  std::string_view name;
};

// In the order the ids were assigned. Where an id appears twice, the first row names it.
constexpr std::array<OSRow, 86> kOSRows{{
    {1, "Windows XP"},
    {2, "Windows XP Home"},
    {3, "Windows XP Pro"},
    {4, "Windows XP Media Center"},
    {5, "Windows XP Tablet PC"},
    {6, "Windows Server 2003"},
    {7, "Windows Server 2003 Web"},
    {8, "Windows Server 2003 Standard"},
    {9, "Windows Server 2003 Enterprise"},
    {10, "Windows Server 2003 Datacenter"},
    {11, "Windows Server 2003 R2"},
    {12, "Windows Server 2003 Web R2"},
    {13, "Windows Server 2003 Standard R2"},
    {14, "Windows Server 2003 Enterprise R2"},
    {15, "Windows Server 2003 Datacenter R2"},
    {16, "Windows Vista"},
    {17, "Windows Vista Home Basic"},
    {18, "Windows Vista Home Premium"},
    {19, "Windows Vista Pro"},
    {20, "Windows Vista Ultimate"},
    {21, "Windows Vista Business"},
    {22, "Windows Vista Enterprise"},
    {23, "Windows Vista Media Center"},
    {24, "Windows Server 2008"},
    {25, "Windows Server 2008 Web"},
    {26, "Windows Server 2008 Standard"},
    {27, "Windows Server 2008 Enterprise"},
    {28, "Windows Server 2008 Datacenter"},
    {29, "Windows Server 2008 HPC"},
    {30, "Windows 7"},
    {31, "Windows 7 Starter"},
    {32, "Windows 7 Home Premium"},
    {33, "Windows 7 Pro"},
    {34, "Windows 7 Ultimate"},
    {35, "Windows 7 Business"},
    {36, "Windows 7 Enterprise"},
    {37, "Windows Server 2008 R2"},
    {38, "Windows Server 2008 R2 Web"},
    {39, "Windows Server 2008 R2 Standard"},
    {40, "Windows Server 2008 R2 Enterprise"},
    {41, "Windows Server 2008 R2 Datacenter"},
    {42, "Windows Server 2008 R2 HPC"},
    {43, "Windows 8"},
    {44, "Windows 8 Pro"},
    {45, "Windows 8 Ultimate"},
    {46, "Windows 8 Busines"},
    {47, "Windows 8 Enterprise"},
    {48, "Windows Server 2012"},
    {49, "Windows Server 2012 Standard"},
    {50, "Windows Server 2012 Datacenter"},
    {51, "Windows 8.1"},
    {52, "Windows 8.1 Pro"},
    {53, "Windows 8.1 Ultimate"},
    {54, "Windows 8.1 Business"},
    {55, "Windows 8.1 Enterprise"},
    {56, "Windows Server 2012 R2"},
    {57, "Windows Server 2012 R2 Standard"},
    {58, "Windows Server 2012 R2 Datacenter"},
    {59, "Windows 10"},
    {60, "Windows 10 Pro"},
    {61, "Windows 10 Enterprise"},
    {62, "Windows 10 Education"},
    {63, "Windows Server 2016"},
    {64, "Windows Server 2016 Standard"},
    {65, "Windows Server 2016 Datacenter"},
    {66, "Windows Server 2008 R2 Foundation"},
    {67, "Windows Server 2012 Foundation"},
    {68, "Windows Server 2012 Essentials"},
    {69, "Windows Server 2012 R2 Foundation"},
    {70, "Windows Server 2012 R2 Essentials"},
    {71, "Windows Server 2016 Essentials"},
    {72, "Windows Server 2019 Essentials"},
    {73, "Windows Server 2019 Standard"},
    {74, "Windows Server 2019 Datacenter"},
    {75, "Windows Server 2008 R2 Essentials"},
    {76, "Windows 11"},
    {77, "Windows 11 Pro"},
    {78, "Windows 11 Home"},
    {79, "Windows 11 Education"},
    {80, "Windows Server 2022"},
    {81, "Windows 11 Enterprise"},
    {82, "Windows 10 Home"},
    {83, "Windows Server 2019"},
    {83, "Windows Server 2025 Datacenter"},
    {84, "Windows Server 2025 Standard"},
    {85, "Windows Server 2025"},
}};

}  // namespace

// The map is made once, even when several threads make the first call together, and the reference
// stays valid until static objects are destroyed. An id without a row is simply absent, so look it
// up with find and handle the miss.
const std::map<std::int64_t, std::string>& OSIDToNameMap() {
  // A reverse map that let a later row win would make id 83's name depend on the walk
  // order; taking the first row keeps a lookup's answer the same on every run.
  static const std::map<std::int64_t, std::string> map = [] {
    std::map<std::int64_t, std::string> m;
    // emplace leaves an existing key alone: id 83 stays "Windows Server 2019" when its second row
    // arrives, so the 86 rows give 85 entries. It also builds the std::string from the view, a
    // conversion that has to be explicit.
    for (const auto& row : kOSRows) m.emplace(row.id, row.name);
    return m;
  }();
  return map;
}

}  // namespace pelko
