#include "catalogue/release_date.h"

#include "utils/conversions.h"

namespace pelko {

ReleaseEpoch releaseEpoch(const PatchDetail& record) {
  auto epoch = utils::DateToEpoch(record.ReleaseDate);
  if (!epoch) return ReleaseEpoch{0, std::move(epoch.error())};
  return ReleaseEpoch{*epoch, std::nullopt};
}

}  // namespace pelko
