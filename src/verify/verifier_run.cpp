#include "verify/verifier_run.h"

#include <cstdio>

#include <fmt/format.h>

#include "cli/command_line.h"
#include "console/display_text.h"
#include "cli/options.h"
#include "io/platform.h"
#include "verify/package_verifier.h"
#include "verify/public_key.h"

namespace pelko::verify {
namespace {

// The verifier's exit codes, as its help text lists them.
enum class VerifierExit { Ok = 0, Failed = 1, Usage = 2 };

struct Arguments {
  std::string publicKey;
  bool help = false;
  bool version = false;
};

// In help-text order; -h is not listed.
constexpr OptionSpec<Arguments> kOptions[] = {
    {"public-key", OptionKind::FileName, &Arguments::publicKey, "<pem>",
     "PEM file with the RSA public key that matches the signing key. (Required)"},
    {"help", OptionKind::Flag, &Arguments::help, "", "Show this help."},
    {"h", OptionKind::Flag, &Arguments::help, "", ""},
    {"version", OptionKind::Flag, &Arguments::version, "", "Show current version."},
};
static_assert(MembersFitKinds<Arguments>(kOptions));

// Packages may be named before, between and after the options; names are echoed as typed.
constexpr CommandSyntax kSyntax{.operands = OperandPlace::Anywhere,
                                .malformed = MalformedNames::Unknown,
                                .echoed = EchoedText::AsTyped};

constexpr std::string_view kHelpHead =
    "Verifies packages made by PelkoPatchingTool --package before they are uploaded.\n"
    "\n"
    "Usage: pelko-verify-package --public-key <pem> <package folder or manifest>...\n"
    "\n"
    "For every manifest (*.yml) found it checks the signature, the package archive's size\n"
    "and SHA-256, every member against the manifest, every archive and inner archive\n"
    "through a full CRC-32 read, and in every patch archive the installer its metadata.json\n"
    "names (size and digests) and, for an Office package, setup.exe, config.xml and the\n"
    "Office data config.xml asks for; one line per check, then a verdict per package.\n"
    "\n"
    "Options:\n";

constexpr std::string_view kHelpTail =
    "\n"
    "Exit codes: 0 every package passed, 1 a check failed, 2 the command line is wrong.\n"
    "\n"
    "Example:\n"
    "  pelko-verify-package --public-key signing-key.pub.pem /media/usb/packages/system\n";

// A command line that cannot be used: the line that says why, and where to look.
int RefuseCommandLine(const VerifierIo& io, std::string_view why) {
  io.err(fmt::format("{}: {}\nTry '{} --help'.\n", kVerifierName, why, kVerifierName));
  return static_cast<int>(VerifierExit::Usage);
}

// Names and values printed here come from the packages and the folders they lie in: their
// control characters are escaped as the tool's console escapes remote text, so that no name
// can start a line of its own (a forged verdict) or drive the terminal.
std::string Shown(std::string_view text) { return console::EscapeControlCharacters(text); }

std::string_view Word(Outcome outcome) {
  switch (outcome) {
    case Outcome::Ok: return "OK";
    case Outcome::Failed: return "FAILED";
    case Outcome::Unsigned: return "UNSIGNED";
  }
  return "?";
}

}  // namespace

VerifierIo DefaultVerifierIo() {
  auto writer = [](std::FILE* stream) {
    return [stream](std::string_view text) {
      std::fwrite(text.data(), 1, text.size(), stream);
      std::fflush(stream);
    };
  };
  return VerifierIo{.out = writer(stdout), .err = writer(stderr)};
}

int runVerifier(const std::vector<std::string>& args, const VerifierIo& io) {
  auto parsed = parseArguments<Arguments>(kOptions, kSyntax, args);
  if (!parsed) return RefuseCommandLine(io, parsed.error().text());
  const Arguments& options = parsed->values;
  if (options.help) {
    io.out(fmt::format("{}{}{}", kHelpHead, optionHelpLines<Arguments>(kOptions), kHelpTail));
    return static_cast<int>(VerifierExit::Ok);
  }
  if (options.version) {
    io.out(fmt::format("{} version: {}\n", kVerifierName, kToolVersion));
    return static_cast<int>(VerifierExit::Ok);
  }
  if (options.publicKey.empty()) return RefuseCommandLine(io, "--public-key <pem> is required");
  if (parsed->operands.empty()) return RefuseCommandLine(io, "name at least one package folder or manifest");

  auto key = PublicKey::Load(options.publicKey);
  if (!key) {
    io.out(fmt::format("FAILED   public key: {}\n", Shown(key.error().text())));
    return static_cast<int>(VerifierExit::Failed);
  }

  int passed = 0;
  int failed = 0;
  for (const auto& path : parsed->operands) {
    auto manifests = FindManifests(path);
    if (!manifests) {
      io.out(fmt::format("FAILED   {}: {}\n", Shown(path), manifests.error()));
      ++failed;
      continue;
    }
    if (manifests->empty()) {
      io.out(fmt::format("FAILED   {}: no package manifest (*.yml) in this folder\n", Shown(path)));
      ++failed;
      continue;
    }
    for (const auto& manifest : *manifests) {
      const std::string shownManifest = Shown(manifest.string());
      io.out(fmt::format("{}\n", shownManifest));
      PackageReport report = VerifyPackage(manifest, *key);
      std::size_t problems = 0;
      for (const auto& check : report.checks) {
        io.out(fmt::format("  {:<9}{}\n", Word(check.outcome), Shown(check.text)));
        if (check.outcome != Outcome::Ok) ++problems;
      }
      if (report.verdict == Outcome::Ok) {
        io.out(fmt::format("VERDICT OK: {}\n", shownManifest));
        ++passed;
      } else {
        io.out(fmt::format("VERDICT {}: {} ({} of {} checks not passed)\n", Word(report.verdict), shownManifest,
                           problems, report.checks.size()));
        ++failed;
      }
    }
  }
  io.out(fmt::format("{} package(s) passed, {} did not\n", passed, failed));
  return static_cast<int>(failed == 0 ? VerifierExit::Ok : VerifierExit::Failed);
}

int runVerifierMain(int argc, char** argv) {
  // A crash must not pass for packages that verified.
  io::EndProcessOnCrash(static_cast<int>(VerifierExit::Failed), "FAILED   the verifier ended unexpectedly: ");
  // As the tool does: UTF-8 arguments and output with "\n" line ends on Windows too, so a
  // script reading the verdicts reads the same bytes on both platforms.
  io::PrepareStandardStreams();
  std::vector<std::string> args = io::CommandLineArguments(argc, argv);
  return runVerifier(args, DefaultVerifierIo());
}

}  // namespace pelko::verify
