#include "sync/resource_fetch.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "crypto/digest.h"
#include "io/atomic_file.h"
#include "io/platform.h"
#include "text/ascii.h"
#include "text/conversions.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;

FetchResult Failed(int statusCode, Fault error, bool digestMismatch = false) {
  return FetchResult{statusCode, std::move(error), digestMismatch};
}

}  // namespace

std::string resourceUrl(const ResourceLocation& location, std::string_view fileName) {
  return fmt::format("{}/tarvin/windows/daily_update_resource/{}{}", location.baseUrl,
                     location.dbDate, fileName);
}

FetchResult fetchReplacing(net::HttpClient& client, const std::string& url, const fs::path& destPath,
                           std::optional<std::string_view> expectedSha256) {
  // The operator cares about the file being refreshed, not the temporary name it streams to,
  // so every text names `destPath`.
  const std::string dest = destPath.string();
  std::optional<io::AtomicFile> file;
  crypto::Hasher hasher = crypto::Hasher::Sha256();
  // A head that ends the exchange before any body: a status other than 200, or no file to write.
  std::optional<Fault> refused;

  net::HttpGetResult got = client.Get(
      url,
      [&](const net::HttpResponseInfo& head) -> Status {
        if (head.statusCode != 200) {
          refused = Fault(fmt::format("bad status downloading {}: {}", url, head.statusText));
          return std::unexpected(*refused);
        }
        // Created as soon as the head says 200, so an empty body still yields an empty file.
        auto created = io::AtomicFile::Create(destPath);
        if (!created) {
          refused = Fault(fmt::format("failed to create file {}", dest),
                                 Fault(fmt::format("open {}: {}", dest, io::SystemReason(created.error()))));
          return std::unexpected(*refused);
        }
        file = std::move(*created);
        return {};
      },
      [&](std::span<const char> data) -> Status {
        const std::string_view piece(data.data(), data.size());
        if (auto written = file->Write(piece); !written) {
          return Fail("write {}: {}", dest, io::SystemReason(written.error()));
        }
        hasher.Update(piece);
        return {};
      });

  const int status = got.response.statusCode;
  if (status == 0) {
    return Failed(0, Fault(fmt::format("failed to download from {}", url),
                                  got.error.value_or(Fault("no response"))));
  }
  if (refused) return Failed(status, *refused);
  if (got.error || !file) {
    return Failed(status, Fault(fmt::format("failed to write to file {}", dest),
                                       got.error.value_or(Fault("no body"))));
  }
  // Buffered bytes that cannot reach the disk are a failed copy like any other write.
  if (std::fflush(file->Handle()) != 0) {
    return Failed(status, Fault(fmt::format("failed to write to file {}", dest),
                                       Fault(fmt::format("write {}: {}", dest, io::SystemErrorText(errno)))));
  }

  if (expectedSha256) {
    auto digest = hasher.HexDigest();
    if (!digest) {
      return Failed(status, Fault(fmt::format("failed to compute SHA256 for {}", dest), digest.error()));
    }
    const std::string_view expected = text::TrimSpace(*expectedSha256);
    if (!text::EqualsIgnoreCase(expected, *digest)) {
      return Failed(status,
                    Fault(fmt::format("SHA256 mismatch for {}: expected {}, got {}", dest, expected, *digest)),
                    true);
    }
  }

  if (auto committed = file->Commit(); !committed) {
    return Failed(status, Fault(fmt::format("failed to replace file {}", dest),
                                       Fault(io::SystemReason(committed.error()))));
  }
  return FetchResult{status, std::nullopt, false};
}

}  // namespace pelko
