/*
 * Answers Office questions by scanning the small constant tables of its header; the views it
 * returns point at string literals, so they outlive the argument.
 */
#include "catalogue/office_products.h"

#include <algorithm>
#include <string>

#include "text/ascii.h"
#include "text/conversions.h"

namespace pelko {

std::optional<std::string_view> officeNameOfID(std::string_view id) {
  for (const auto& product : officeProductIDs) {
    if (product.ID == id) return product.Name;
  }
  return std::nullopt;
}

std::optional<std::string_view> officeIDOfName(std::string_view name) {
  for (const auto& product : officeProductIDs) {
    if (product.Name == name) return product.ID;
  }
  return std::nullopt;
}

bool isOfficeFilterName(std::string_view normalizedName) {
  return std::find(officeNames.begin(), officeNames.end(), normalizedName) != officeNames.end();
}

bool isOfficeCatalogueProduct(std::string_view productName) {
  // A substring search, so "Microsoft Office C2R x64" counts too, whatever its letter case.
  return text::AsciiLowered(text::TrimSpace(productName)).find("microsoft office c2r") != std::string::npos;
}

}  // namespace pelko
