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

// A fresh computation of `digest`, or none.
std::optional<crypto::Hasher> NewHasher(FetchDigest digest) {
  switch (digest) {
    case FetchDigest::Sha1: return crypto::Hasher::Sha1();
    case FetchDigest::Sha256: return crypto::Hasher::Sha256();
    case FetchDigest::None: break;
  }
  return std::nullopt;
}

// How error texts name `digest`.
std::string_view DigestName(FetchDigest digest) { return digest == FetchDigest::Sha1 ? "SHA1" : "SHA256"; }

// What every round of one fetch shares.
struct FetchRequest {
  const std::string& shownUrl;
  const std::filesystem::path& target;
  FetchDigest digest;
  std::string_view secret;
};

// One GET of the file: for the rest of the kept bytes when there are some, else for all of it.
class FetchRound {
 public:
  // `mayAskAgain`: a 416 to the range asked for drops the kept bytes and asks for the whole file
  // in a round of its own, instead of failing.
  FetchRound(io::ResumableFile state, const FetchRequest& request, bool mayAskAgain)
      : state_(std::move(state)),
        request_(request),
        kept_(state_.KeptBytes()),
        written_(state_.PartialPath().string()),
        mayAskAgain_(mayAskAgain) {}

  // The fields that ask for the rest of the kept bytes, naming the response they came from.
  std::vector<std::string> RangeFields() const {
    if (kept_ == 0) return {};
    return {fmt::format("Range: bytes={}-", kept_), "If-Range: " + state_.Validator()};
  }

  Status OnHead(const net::HttpResponseInfo& head) {
    if (head.statusCode == 206 && kept_ > 0) return ContinueKept(head);
    if (head.statusCode == 200) return StartOver(head);
    // The kept bytes may belong to a file that is gone or changed: never continued after this.
    state_.Discard();
    if (head.statusCode == 416 && kept_ > 0 && mayAskAgain_) {
      askAgain_ = true;
      return Fail("range not satisfiable");
    }
    return Refuse(Fault(fmt::format("bad status downloading {}: {}", request_.shownUrl, head.statusText)));
  }

  Status OnBody(std::span<const char> data) {
    const std::string_view piece(data.data(), data.size());
    if (auto wrote = state_.Write(piece); !wrote) return std::unexpected(wrote.error());
    if (hasher_) hasher_->Update(piece);
    return {};
  }

  // True when the round ended on a 416 and the whole file is to be asked for at once.
  bool AskAgain() const { return askAgain_; }

  // What the exchange `got` leaves: the whole file, or why not.
  Result<ResumableFetched> Finish(const net::HttpGetResult& got) {
    if (refused_) return std::unexpected(*refused_);
    if (got.response.statusCode == 0) {
      return Wrap(got.error.value_or(Fault("no response")), "failed to download from {}", request_.shownUrl);
    }
    if (got.error) {
      // What arrived is a true start of the file: the next attempt asks for the rest, when the
      // response named a validator to ask with. Without one the bytes are of no use.
      if (state_.Validator().empty()) {
        state_.Discard();
      } else {
        state_.Suspend();
      }
      return Wrap(*got.error, "failed to write to file {}", written_);
    }
    if (const std::uint64_t size = state_.Size(); total_ && size != *total_) {
      state_.Discard();
      return Fail("unusable partial content downloading {}: {} bytes in all, {} announced", request_.shownUrl, size,
                  *total_);
    }
    return Whole();
  }

 private:
  // A 206: appended to the kept bytes when it continues at exactly the byte asked for.
  Status ContinueKept(const net::HttpResponseInfo& head) {
    const std::string rangeText = head.headers.Get("Content-Range").value_or("");
    const auto range = ParseContentRange(rangeText);
    if (!range || range->first != kept_ || IsContentCoded(head)) {
      state_.Discard();
      const std::string why =
          IsContentCoded(head) ? std::string("the range is content-coded")
                               : fmt::format("Content-Range \"{}\" does not continue at byte {}", rangeText, kept_);
      return Refuse(Fault(fmt::format("unusable partial content downloading {}: {}", request_.shownUrl, why)));
    }
    total_ = range->total;
    if (auto opened = state_.Continue(); !opened) {
      return Refuse(Fault(fmt::format("failed to create file {}", written_), opened.error()));
    }
    hasher_ = NewHasher(request_.digest);
    if (hasher_) {
      if (auto read = state_.ReadKept([&](std::string_view data) { hasher_->Update(data); }); !read) {
        state_.Discard();
        return Refuse(Fault(fmt::format("failed to create file {}", written_), read.error()));
      }
    }
    resumed_ = true;
    return {};
  }

  // A 200: the file from its first byte, created once the head says so, so an empty body still
  // gives an (empty) file.
  Status StartOver(const net::HttpResponseInfo& head) {
    if (auto started = state_.Restart(ResumeValidator(head, request_.secret)); !started) {
      return Refuse(Fault(fmt::format("failed to create file {}", written_), started.error()));
    }
    hasher_ = NewHasher(request_.digest);
    return {};
  }

  // Ends the exchange with `fault`, which is then what the round ends with too.
  Status Refuse(Fault fault) {
    refused_ = std::move(fault);
    return std::unexpected(*refused_);
  }

  // The file as it arrived whole, with its digest.
  Result<ResumableFetched> Whole() {
    ResumableFetched fetched{std::move(state_), {}, resumed_};
    if (hasher_) {
      auto hex = hasher_->HexDigest();
      if (!hex) {
        fetched.file.Discard();
        return Wrap(hex.error(), "failed to compute {} for {}", DigestName(request_.digest), request_.target.string());
      }
      fetched.digest = std::move(*hex);
    }
    return fetched;
  }

  io::ResumableFile state_;
  const FetchRequest& request_;
  const std::uint64_t kept_;
  const std::string written_;
  const bool mayAskAgain_;
  std::optional<crypto::Hasher> hasher_;
  std::optional<Fault> refused_;
  std::optional<std::uint64_t> total_;
  bool resumed_ = false;
  bool askAgain_ = false;
};

}  // namespace

Result<ResumableFetched> fetchResumable(net::HttpClient& client, const std::string& url,
                                               const std::string& shownUrl, const std::filesystem::path& target,
                                               FetchDigest digest, std::string_view secret, bool inNewFolder) {
  const FetchRequest request{shownUrl, target, digest, secret};
  // A second round only after a 416: the kept bytes were dropped and the file is asked for whole.
  for (int round = 0; round < 2; ++round) {
    FetchRound fetch(inNewFolder && round == 0 ? io::ResumableFile::OpenInNewFolder(target)
                                               : io::ResumableFile::Open(target),
                     request, round == 0);
    net::HttpGetResult got = client.Get(
        url, [&fetch](const net::HttpResponseInfo& head) { return fetch.OnHead(head); },
        [&fetch](std::span<const char> data) { return fetch.OnBody(data); }, client.timeout(), fetch.RangeFields(),
        shownUrl);
    if (!fetch.AskAgain()) return fetch.Finish(got);
  }
  // Not reached: the second round never asks again.
  return Fail("bad status downloading {}: 416 Requested Range Not Satisfiable", shownUrl);
}

}  // namespace pelko
