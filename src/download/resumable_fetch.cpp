#include "download/resumable_fetch.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "crypto/digest.h"
#include "text/ascii.h"
#include "text/conversions.h"

namespace pelko {
namespace {

// Byte ranges count the bytes on the wire, which are the stored bytes only without a coding.
bool IsContentCoded(const net::HttpResponseInfo& head) {
  auto coding = head.headers.Get("Content-Encoding");
  if (!coding) return false;
  const std::string_view value = text::TrimSpace(*coding);
  return !value.empty() && !text::EqualsIgnoreCase(value, "identity");
}

// What a later attempt names in If-Range, or empty when the response cannot be continued; a weak
// ETag does not promise the same bytes. The validator is written to disk beside the bytes, so
// one that holds `secret` is no validator.
std::string ResumeValidator(const net::HttpResponseInfo& head, std::string_view secret) {
  if (IsContentCoded(head)) return {};
  std::string validator;
  if (auto etag = head.headers.Get("ETag"); etag && !etag->empty() && !etag->starts_with("W/")) {
    validator = *etag;
  } else if (auto modified = head.headers.Get("Last-Modified"); modified && !modified->empty()) {
    validator = *modified;
  }
  if (!secret.empty() && validator.find(secret) != std::string::npos) return {};
  return validator;
}

std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "bytes <first>-<last>/<total or *>": the first byte and, when given, the whole length.
struct ContentRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> total;
};

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  value = text::TrimSpace(value);
  if (value.size() < 6 || !text::EqualsIgnoreCase(value.substr(0, 6), "bytes ")) return std::nullopt;
  value = text::TrimSpace(value.substr(6));
  const std::size_t dash = value.find('-');
  const std::size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto first = Number(value.substr(0, dash));
  auto last = Number(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, std::nullopt};
  if (std::string_view total = value.substr(slash + 1); total != "*") {
    range.total = Number(total);
    if (!range.total || *range.total <= *last) return std::nullopt;
  }
  return range;
}

}  // namespace

Result<ResumableFetched> fetchResumable(net::HttpClient& client, const std::string& url,
                                               const std::string& shownUrl, const std::filesystem::path& target,
                                               FetchDigest digest, std::string_view secret, bool inNewFolder) {
  // A second round only after a 416: the kept bytes were dropped and the file is asked for whole.
  for (int round = 0; round < 2; ++round) {
    io::ResumableFile state = inNewFolder && round == 0 ? io::ResumableFile::OpenInNewFolder(target)
                                                           : io::ResumableFile::Open(target);
    const std::uint64_t kept = state.KeptBytes();
    std::vector<std::string> fields;
    if (kept > 0) fields = {fmt::format("Range: bytes={}-", kept), "If-Range: " + state.Validator()};

    std::optional<crypto::Hasher> hasher;
    std::optional<Fault> refused;
    std::optional<std::uint64_t> total;
    bool resumed = false;
    bool askAgain = false;
    const std::string written = state.PartialPath().string();

    auto onHead = [&](const net::HttpResponseInfo& head) -> Status {
      if (head.statusCode == 206 && kept > 0) {
        const std::string rangeText = head.headers.Get("Content-Range").value_or("");
        const auto range = ParseContentRange(rangeText);
        if (!range || range->first != kept || IsContentCoded(head)) {
          state.Discard();
          const std::string why = IsContentCoded(head) ? std::string("the range is content-coded")
                                                       : fmt::format("Content-Range \"{}\" does not continue at "
                                                                     "byte {}",
                                                                     rangeText, kept);
          refused = Fault(fmt::format("unusable partial content downloading {}: {}", shownUrl, why));
          return std::unexpected(*refused);
        }
        total = range->total;
        if (auto opened = state.Continue(); !opened) {
          refused = Fault(fmt::format("failed to create file {}", written), opened.error());
          return std::unexpected(*refused);
        }
        if (digest == FetchDigest::Sha256) {
          hasher.emplace(crypto::Hasher::Sha256());
          if (auto read = state.ReadKept([&](std::string_view data) { hasher->Update(data); }); !read) {
            state.Discard();
            refused = Fault(fmt::format("failed to create file {}", written), read.error());
            return std::unexpected(*refused);
          }
        }
        resumed = true;
        return {};
      }
      if (head.statusCode == 200) {
        // Created once the head says 200, so an empty body still gives an (empty) file.
        if (auto started = state.Restart(ResumeValidator(head, secret)); !started) {
          refused = Fault(fmt::format("failed to create file {}", written), started.error());
          return std::unexpected(*refused);
        }
        if (digest == FetchDigest::Sha256) hasher.emplace(crypto::Hasher::Sha256());
        return {};
      }
      // The kept bytes may belong to a file that is gone or changed: never continued after this.
      state.Discard();
      if (head.statusCode == 416 && kept > 0 && round == 0) {
        askAgain = true;
        return Fail("range not satisfiable");
      }
      refused = Fault(fmt::format("bad status downloading {}: {}", shownUrl, head.statusText));
      return std::unexpected(*refused);
    };
    auto onBody = [&](std::span<const char> data) -> Status {
      const std::string_view piece(data.data(), data.size());
      if (auto wrote = state.Write(piece); !wrote) return std::unexpected(wrote.error());
      if (hasher) hasher->Update(piece);
      return {};
    };

    net::HttpGetResult got = client.Get(url, onHead, onBody, client.timeout(), fields);
    if (askAgain) continue;
    if (refused) return std::unexpected(*refused);
    if (got.response.statusCode == 0) {
      return Wrap(got.error.value_or(Fault("no response")), "failed to download from {}", shownUrl);
    }
    if (got.error) {
      // What arrived is a true start of the file: the next attempt asks for the rest, when the
      // response named a validator to ask with. Without one the bytes are of no use.
      if (state.Validator().empty()) {
        state.Discard();
      } else {
        state.Suspend();
      }
      return Wrap(*got.error, "failed to write to file {}", written);
    }
    if (const std::uint64_t size = state.Size(); total && size != *total) {
      state.Discard();
      return Fail("unusable partial content downloading {}: {} bytes in all, {} announced", shownUrl, size,
                         *total);
    }
    ResumableFetched fetched{std::move(state), {}, resumed};
    if (hasher) {
      auto hex = hasher->HexDigest();
      if (!hex) {
        fetched.file.Discard();
        return Wrap(hex.error(), "failed to compute SHA256 for {}", target.string());
      }
      fetched.digest = std::move(*hex);
    }
    return fetched;
  }
  // Not reached: the second round never asks again.
  return Fail("bad status downloading {}: 416 Requested Range Not Satisfiable", shownUrl);
}

}  // namespace pelko
