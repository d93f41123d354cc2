#include "catalogue/office_products.h"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "catalogue/app_lookup.h"

namespace pelko {
namespace {

TEST(OfficeProductsTest, TableLooksUpBothWaysByExactText) {
  struct Case {
    std::string_view id;
    std::optional<std::string_view> name;
  };
  const Case cases[] = {
      {"3894", "microsoft office 2024"}, {"3676", "microsoft office 2021"}, {"3242", "microsoft office 2019"},
      {"3244", "microsoft office 2016"}, {"3029", "microsoft office 365"},  {"1234", std::nullopt},
      {" 3029", std::nullopt},           {"03029", std::nullopt},          {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(officeNameOfID(c.id), c.name) << "id [" << c.id << "]";
    if (c.name) {
      EXPECT_EQ(officeIDOfName(*c.name), c.id);
    }
  }
  EXPECT_EQ(officeIDOfName("Microsoft Office 2021"), std::nullopt) << "names are compared exactly";
  EXPECT_EQ(officeIDOfName("microsoft office 2021 "), std::nullopt);
}

TEST(OfficeProductsTest, RuleO2OfficeFilterNames) {
  struct Case {
    std::string_view filterName;
    bool office;
  };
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
