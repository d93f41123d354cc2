#pragma once

// Microsoft Office click-to-run products: the catalogue serves them all under one product
// name ("microsoft office c2r") and tells the releases apart by product id (signature).

#include <array>
#include <optional>
#include <string_view>

namespace pelko {

// One Office release: its lower-case name and its product id in decimal text.
struct OfficeProduct {
  std::string_view Name;
  std::string_view ID;
};

// The Office product table, looked up both ways by exact text.
inline constexpr std::array<OfficeProduct, 5> officeProductIDs{{
    {"microsoft office 2024", "3894"},
    {"microsoft office 2021", "3676"},
    {"microsoft office 2019", "3242"},
    {"microsoft office 2016", "3244"},
    {"microsoft office 365", "3029"},
}};

// The names a manual filter may give to be treated as Office; Office 365 is not among them.
inline constexpr std::array<std::string_view, 4> officeNames{
    "microsoft office 2024", "microsoft office 2021", "microsoft office 2019", "microsoft office 2016"};

// The one Office product whose records need a matching channel pattern.
inline constexpr std::string_view kOffice365ID = "3029";

// The product name of Office product id `id` (exact text), or nothing.
std::optional<std::string_view> officeNameOfID(std::string_view id);

// The product id of the Office product named `name` (exact text), or nothing.
std::optional<std::string_view> officeIDOfName(std::string_view name);

// Rule O2: a manual filter, its name already normalised, names an Office product.
bool isOfficeFilterName(std::string_view normalizedName);

// Rule O3: a catalogue record's product name is the click-to-run Office product.
bool isOfficeCatalogueProduct(std::string_view productName);

}  // namespace pelko
