/*
 * Pins down how Office is recognised in three places: the lookup between catalogue ids and release
 * names, the names in filters, and the product names of catalogue records. They differ in
 * strictness, and the tables show where a blank, a letter's case or an added word changes the
 * answer.
 */
#include "catalogue/office_products.h"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "catalogue/app_lookup.h"

namespace pelko {
namespace {

// A catalogue signature or a filter name is an Office release only as its exact text.
TEST(OfficeProductsTest, IdsAndNamesAreComparedAsExactText) {
  EXPECT_EQ(officeNameOfID("3676"), "microsoft office 2021");
  EXPECT_EQ(officeIDOfName("microsoft office 2021"), "3676");
  // Ids are text and not numbers, so a leading zero or an outer blank makes an id unknown.
  for (std::string_view id : {"1234", " 3029", "03029", "3029 ", ""}) {
    EXPECT_EQ(officeNameOfID(id), std::nullopt) << "id [" << id << "]";
  }
  for (std::string_view name : {"Microsoft Office 2021", "microsoft office 2021 ", "microsoft office", ""}) {
    EXPECT_EQ(officeIDOfName(name), std::nullopt) << "name [" << name << "]";
  }
}

TEST(OfficeProductsTest, RuleO2OfficeFilterNames) {
  struct Case {
    std::string_view filterName;
    bool office;
  };
  // Normalising drops (x64) and 32-bit before the exact comparison, but a double blank inside the
  // name still makes it fail.
  const Case cases[] = {
      {"Microsoft Office 2021 (x64)", true},  // normalised first
      {"microsoft office 2024", true},
      {"Microsoft Office 2016 32-bit", true},
      {"Microsoft Office 365", false},        // Office 365 is an ordinary product here
      {"LibreOffice", false},
      {"microsoft office 2021 pro", false},
      {"microsoft  office 2019", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isOfficeFilterName(normalizeName(c.filterName)), c.office) << c.filterName;
  }
}

TEST(OfficeProductsTest, RuleO3ClickToRunRecords) {
  struct Case {
    std::string_view productName;
    bool office;
  };
  // These names go in unnormalised: case, outer blanks and words after C2R do not matter, while a
  // second blank before C2R does.
  const Case cases[] = {
      {"Microsoft Office C2R", true},
      {"  MICROSOFT OFFICE C2R Retail ", true},
      {"Microsoft Office C2R (x64)", true},
      {"Microsoft Office 2021", false},
      {"Microsoft Office  C2R", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOfficeCatalogueProduct(c.productName), c.office) << c.productName;
}

}  // namespace
}  // namespace pelko
