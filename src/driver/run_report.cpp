/*
 * Turns the account of a run into indented JSON text and writes it to the report path. The note
 * functions fill a flow section in order: accepted filters, then matched records, then download
 * outcomes, which are paired with the records by position. Render copies that data into a tree of
 * Json values, and RenderJson walks the tree recursively to append the text. An empty Outcome is
 * the shared sign of a record that was not tried, and it decides which fields become null.
 */
#include "driver/run_report.h"

#include <memory>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "download/app_installer.h"
#include "driver/preflight.h"
#include "driver/run_end.h"
#include "io/atomic_file.h"
#include "io/paths.h"
#include "text/ascii.h"
#include "text/conversions.h"
#include "text/json_writer.h"

namespace pelko {
namespace {

// A JSON value of the report. Members keep the order they were added in, so the report reads
// top-down as the run went.
struct Json {
  using Object = std::vector<std::pair<std::string, Json>>;
  using Array = std::vector<Json>;
  // Array and Object hold Json itself, which is allowed because a vector may be declared over a
  // type that is still incomplete.
  std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Array, Object> value;

  Json() : value(nullptr) {}
  Json(bool b) : value(b) {}
  Json(std::int64_t n) : value(n) {}
  // Without this overload a plain int would convert equally well to bool, int64 and double, and
  // the call would be ambiguous.
  Json(int n) : value(static_cast<std::int64_t>(n)) {}
  Json(double d) : value(d) {}
  Json(std::string s) : value(std::move(s)) {}
  // Without this overload a string literal would pick the bool constructor, since pointer to bool
  // is a built-in conversion and beats the one to std::string.
  Json(const char* s) : value(std::string(s)) {}
  Json(Array a) : value(std::move(a)) {}
  Json(Object o) : value(std::move(o)) {}
};

// Appends to `out` without a leading indent or a final newline, because the caller has already
// written the key or indent. At depth 0 members are indented by 2 spaces and the closing bracket
// by none; at depth 1 it is 4 and 2.
void RenderJson(const Json& json, std::string& out, int depth) {
  const std::string indent(static_cast<std::size_t>(depth + 1) * 2, ' ');
  const std::string closing(static_cast<std::size_t>(depth) * 2, ' ');
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          out += fmt::format("{}", v);
        } else if constexpr (std::is_same_v<V, double>) {
          // Three decimals keep milliseconds: 1.23456 seconds is written as 1.235.
          out += fmt::format("{:.3f}", v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          out += text::QuoteJsonString(v);
        } else if constexpr (std::is_same_v<V, Json::Array>) {
          if (v.empty()) {
            out += "[]";
            // Leaves only the visitor lambda. An empty array stays on one line instead of opening
            // an indented block.
            return;
          }
          out += "[\n";
          for (std::size_t i = 0; i < v.size(); ++i) {
            out += indent;
            RenderJson(v[i], out, depth + 1);
            // JSON allows no comma after the last element, so the last one gets just the newline.
            out += i + 1 < v.size() ? ",\n" : "\n";
          }
          out += closing + "]";
        } else {
          if (v.empty()) {
            out += "{}";
            return;
          }
          out += "{\n";
          for (std::size_t i = 0; i < v.size(); ++i) {
            // Keys go through the same quoting as string values, so a key with special characters
            // still gives valid JSON.
            out += indent + text::QuoteJsonString(v[i].first) + ": ";
            RenderJson(v[i].second, out, depth + 1);
            out += i + 1 < v.size() ? ",\n" : "\n";
          }
          out += closing + "}";
        }
      },
      json.value);
}

// Makes "not given" show as null, so a reader need not treat an empty string as a special case.
Json TextOrNull(const std::string& text) { return text.empty() ? Json() : Json(text); }

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Keys are written in the order listed here. The signing key appears by its path only.
Json OptionsJson(const Options& o) {
  std::string dbDate = o.dbDate;
  // Drops one trailing slash from the copy, so "2024-01-01/" is reported as "2024-01-01"; the
  // options themselves stay unchanged.
  if (!dbDate.empty() && dbDate.back() == '/') dbDate.pop_back();
  return Json::Object{
      {"get-system-patch", o.getSystemPatch},
      {"get-app-patch", o.getPatch},
      {"mode", o.mode},
      {"input-file", o.inputFile},
      {"output-path", o.outputDir},
      {"threads", o.threads},
      {"timeout", o.downloadTimeoutSecs},
      {"package", o.packPatches},
      {"db-date", TextOrNull(dbDate)},
      {"signing-key", TextOrNull(o.signingKeyPath)},
      {"yes", o.assumeYes},
      {"report", o.reportPath},
  };
}

// Only the four addresses are reported. The download token is a secret and must not be added here.
Json SettingsJson(const Settings& s) {
  return Json::Object{
      {"resourceStoreUrl", TextOrNull(s.resourceStoreUrl)},
      {"packageStoreUrl", TextOrNull(s.packageStoreUrl)},
      {"officeCdnUrl", TextOrNull(s.officeCdnUrl)},
      {"officeFilelistUrl", TextOrNull(s.officeFilelistUrl)},
  };
}

Json RecordJson(const ReportedRecord& r) {
  // Stays null unless there is a digest, so an algorithm name never appears without its value.
  Json digest;
  if (!r.Digest.empty()) digest = Json::Object{{"algorithm", r.DigestAlgorithm}, {"value", r.Digest}};
  const bool tried = !r.Outcome.empty();
  // A transfer the interrupt stopped counted no size the report could vouch for.
  const bool sized = tried && r.Outcome != "interrupted";
  // An untried record has the outcome "not downloaded" with null size and duration. A failed one
  // keeps both, and an interrupted one keeps only the duration.
  return Json::Object{
      {"id", r.Id},
      {"title", r.Title},
      {"link", r.Link},
      {"outcome", tried ? Json(r.Outcome) : Json("not downloaded")},
      {"path", TextOrNull(r.Path)},
      {"size", sized ? Json(r.Size) : Json()},
      {"digest", digest},
      {"durationSeconds", tried ? Json(Seconds(r.Duration)) : Json()},
      {"error", TextOrNull(r.Error)},
  };
}

// Copies one flow into a JSON object. The lists are present even when empty, as [], so a flow that
// stopped early has the same keys as a finished one.
Json FlowJson(const FlowReport& flow) {
  Json::Array filters;
  for (const auto& filter : flow.Filters) {
    // The row number comes first, then the filter's cells in the order noteFilters added them.
    Json::Object fields{{"row", filter.Row}};
    for (const auto& [name, value] : filter.Fields) fields.emplace_back(name, value);
    filters.emplace_back(std::move(fields));
  }
  Json::Array skipped;
  for (const auto& row : flow.SkippedRows) skipped.emplace_back(Json::Object{{"row", row.Row}, {"reason", row.Reason}});
  Json::Array records;
  for (const auto& record : flow.Records) records.push_back(RecordJson(record));
  Json::Array packages;
  for (const auto& package : flow.Packages) {
    packages.emplace_back(Json::Object{
        {"archive", package.Archive},
        {"manifest", TextOrNull(package.Manifest)},
        {"size", package.Size},
        {"sha256", TextOrNull(package.SHA256)},
        {"signed", package.Signed},
    });
  }
  // "matches" counts every matched record, tried or not. The cast is needed because an unsigned
  // size fits no single Json constructor best.
  return Json::Object{
      {"name", flow.Name},
      {"stage", flow.Stage},
      {"filtersRead", std::move(filters)},
      {"filtersSkipped", std::move(skipped)},
      {"matches", static_cast<std::int64_t>(flow.Records.size())},
      {"records", std::move(records)},
      {"packages", std::move(packages)},
  };
}

// How the run ended, in one word an automation can switch on.
std::string RunResult(int exitCode, const std::string& stage, const std::deque<FlowReport>& flows) {
  // Tested before the general failure case, since 130 is also non-zero and would otherwise read as
  // "failed".
  if (exitCode == static_cast<int>(ExitCode::Interrupted)) return "interrupted";
  if (exitCode != 0) return "failed";
  if (stage == "summary" || flows.empty()) return "completed";
  // With exit code 0 and no summary reached, the last flow's stage tells why the run stopped. A
  // flow left at "lookup", for example, had filters but found nothing, which gives "no matches".
  const std::string& last = flows.back().Stage;
  if (last == "filters") return "no filters";
  if (last == "lookup") return "no matches";
  if (last == "confirmation") return "cancelled";
  return "completed";
}

}  // namespace

// Empty cells and an OSID of 0 are left out, while kbId is written for each row, even when it is
// 0.
void noteFilters(FlowReport& flow, const std::vector<OSPatchFilter>& filters) {
  for (const auto& f : filters) {
    ReportedFilter& reported = flow.Filters.emplace_back();
    reported.Row = f.Row;
    if (!f.AnalogID.empty()) reported.Fields.emplace_back("analogId", f.AnalogID);
    reported.Fields.emplace_back("kbId", std::to_string(f.KBID));
    if (f.OSID != 0) reported.Fields.emplace_back("osId", std::to_string(f.OSID));
    if (!f.Architecture.empty()) reported.Fields.emplace_back("architecture", f.Architecture);
    if (!f.Tag.empty()) reported.Fields.emplace_back("tag", f.Tag);
  }
}

void noteFilters(FlowReport& flow, const std::vector<AppPatchFilter>& filters) {
  for (const auto& f : filters) {
    ReportedFilter& reported = flow.Filters.emplace_back();
    reported.Row = f.Row;
    // Pairs each report key with a pointer to its cell, so nothing is copied until a cell proves
    // non-empty. The order here is the order in the report.
    const std::pair<const char*, const std::string*> fields[] = {
        {"signature", &f.Signature},   {"analogId", &f.AnalogID},
        {"name", &f.Name},             {"architecture", &f.Architecture},
        {"language", &f.Language},     {"productReleaseId", &f.ProductReleaseID},
        {"channel", &f.Channel},       {"excludeApps", &f.ExcludeApps},
    };
    for (const auto& [name, value] : fields) {
      if (!value->empty()) reported.Fields.emplace_back(name, *value);
    }
  }
}

// Appends the records in match order, which noteOutcomes relies on. Outcome stays empty, meaning
// not tried, and the digest is the catalogue's own, trimmed and lowered so that " ABC1 " becomes
// "abc1".
void noteMatches(FlowReport& flow, const std::vector<OSPatchDetail>& matches) {
  for (const auto& m : matches) {
    flow.Records.push_back(ReportedRecord{.Id = m.ID, .Title = m.Title, .Link = m.DownloadLink.Link, .Outcome = {},
                                          .Path = {}, .Size = 0, .DigestAlgorithm = "sha1",
                                          .Digest = text::AsciiLowered(text::TrimSpace(m.DownloadLink.SHA1)),
                                          .Duration = {}, .Error = {}});
  }
}

// Works as the overload above does, but with SHA-256 digests and a numeric id turned into text. A
// signature that does not parse as a number is tested as 0.
void noteMatches(FlowReport& flow, const std::vector<ThirdPartyPatchDetail>& matches) {
  for (const auto& m : matches) {
    // An Office package is built here from many files: no catalogue digest describes it.
    const bool office = isOfficeSignature(text::ParseInt(m.Signature).value_or(0));
    flow.Records.push_back(ReportedRecord{.Id = std::to_string(m.ID), .Title = m.Title, .Link = m.DownloadLink,
                                          .Outcome = {}, .Path = {}, .Size = 0, .DigestAlgorithm = "sha256",
                                          .Digest = office ? std::string() : text::AsciiLowered(text::TrimSpace(m.SHA256)),
                                          .Duration = {}, .Error = {}});
  }
}

// Needs noteMatches to have run first with the same list, because outcome i is written to record
// i. The double bound stops at the shorter list, and records beyond it stay untried.
void noteOutcomes(FlowReport& flow, const std::vector<DownloadOutcome>& outcomes, const std::string& downloadDir) {
  for (std::size_t i = 0; i < outcomes.size() && i < flow.Records.size(); ++i) {
    const DownloadOutcome& outcome = outcomes[i];
    ReportedRecord& record = flow.Records[i];
    // Not started: as a record that was never tried. Stopped under way: the bytes that arrived
    // are kept for the next run, nothing is verified, so no digest describes a file.
    if (outcome.Interrupted == DownloadOutcome::Interruption::NotStarted) continue;
    if (outcome.Interrupted == DownloadOutcome::Interruption::UnderWay) {
      record.Outcome = "interrupted";
      record.Duration = outcome.Duration;
      record.Digest.clear();
      continue;
    }
    // Set before the error check, so a failed record also reports its size and how long it took.
    record.Size = outcome.Size;
    record.Duration = outcome.Duration;
    if (outcome.Err) {
      record.Outcome = "failed";
      record.Error = outcome.Err->text();
      // Nothing was verified, so no digest describes a file.
      record.Digest.clear();
      continue;
    }
    // Only these two outcomes get a path, and they keep the catalogue digest noted with the match.
    record.Outcome = outcome.AlreadyPresent ? "already present" : "downloaded";
    record.Path = io::JoinPath({downloadDir, outcome.Folder, outcome.File});
  }
}

// The fields are taken straight from the system clock's Unix time, which is UTC, hence the fixed
// "Z".
std::string Rfc3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Rounds down, so 00:47:00.9 gives 00:47:00. For times before 1970 floor still moves to the
  // earlier second, which keeps the time of day below from going negative.
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss clock{seconds - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

// Options and settings are copied into the report, so later changes to the caller's objects do not
// show in it.
RunReport::RunReport(std::string path, const Options& options, const Settings& settings,
                     std::chrono::system_clock::time_point started)
    : path_(std::move(path)), options_(options), settings_(settings), started_(started) {}

// Appending to a deque leaves references to its elements valid, so a flow can keep filling its
// section after another is added. A vector could move the sections and break that.
FlowReport& RunReport::AddFlow(std::string name) {
  FlowReport& flow = flows_.emplace_back();
  flow.Name = std::move(name);
  return flow;
}

// Changes nothing in the report, so it can be called repeatedly. Flows appear in the order they
// were added.
std::string RunReport::Render(int exitCode, std::chrono::system_clock::time_point ended,
                              const std::optional<std::string>& lastError) const {
  Json::Array flows;
  for (const auto& flow : flows_) flows.push_back(FlowJson(flow));
  // `lastError` is null only when no error was passed; an empty text would appear as "".
  const Json report = Json::Object{
      {"format", 1},
      {"tool", std::string(kToolName)},
      {"version", std::string(kToolVersion)},
      {"started", Rfc3339(started_)},
      {"ended", Rfc3339(ended)},
      {"options", OptionsJson(options_)},
      {"settings", SettingsJson(settings_)},
      {"stage", stage_},
      {"flows", std::move(flows)},
      {"result", RunResult(exitCode, stage_, flows_)},
      {"exitCode", exitCode},
      {"lastError", lastError ? Json(*lastError) : Json()},
  };
  std::string text;
  RenderJson(report, text, 0);
  text += '\n';
  // Every text above is already shown with the placeholder; this keeps it so whatever a
  // server or a library put into an error text.
  if (!settings_.downloadToken.empty()) text = text::ReplaceAll(text, settings_.downloadToken, kTokenPlaceholder);
  return text;
}

// A failed target check is returned as it is, before anything is rendered or written.
Status RunReport::Write(int exitCode, std::chrono::system_clock::time_point ended,
                               const std::optional<std::string>& lastError) const {
  // Checked again: something may have been put under the name while the run went on. The
  // rename below replaces a link put there since as itself, never the file it points to.
  if (auto target = checkReportTarget(path_); !target) return target;
  return io::WriteFileAtomic(path_, Render(exitCode, ended, lastError));
}

}  // namespace pelko
