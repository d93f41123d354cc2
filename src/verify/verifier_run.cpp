#include "verify/verifier_run.h"

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "base/error.h"
#include "cli/options.h"
#include "verify/package_verifier.h"
#include "verify/public_key.h"

namespace pelko::verify {
namespace {

// The verifier's exit codes, as its help text lists them.
enum class VerifierExit { Ok = 0, Failed = 1, Usage = 2 };

constexpr std::string_view kHelp =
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
    "Options:\n"
    "  --public-key <pem>      PEM file with the RSA public key that matches the signing key. (Required)\n"
    "  --help                  Show this help.\n"
    "  --version               Show current version.\n"
    "\n"
    "Exit codes: 0 every package passed, 1 a check failed, 2 the command line is wrong.\n"
    "\n"
    "Example:\n"
    "  pelko-verify-package --public-key signing-key.pub.pem /media/usb/packages/system\n";

struct Arguments {
  std::optional<std::string> publicKey;
  std::vector<std::string> paths;
  bool help = false;
  bool version = false;
};

// One or two dashes, a value after "=" or as the next argument, "--" ends the options.
Status Parse(const std::vector<std::string>& args, Arguments& parsed) {
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg.front() != '-') {
      parsed.paths.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string_view name = body.substr(0, body.find('='));
    std::optional<std::string_view> value;
    if (name.size() < body.size()) value = body.substr(name.size() + 1);
    if (name == "h" || name == "help") {
      parsed.help = true;
    } else if (name == "version") {
      parsed.version = true;
    } else if (name == "public-key") {
      if (!value) {
        if (i + 1 == args.size()) return Fail("option {} needs a value", arg);
        value = args[++i];
      }
      if (value->empty()) return Fail("option --public-key needs a file name");
      parsed.publicKey = std::string(*value);
    } else {
      return Fail("unknown option: {}", arg.substr(0, arg.find('=')));
    }
    if ((name == "help" || name == "h" || name == "version") && value) {
      return Fail("option --{} takes no value", name);
    }
  }
  return {};
}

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
  Arguments parsed;
  if (auto read = Parse(args, parsed); !read) {
    io.err(fmt::format("{}: {}\nTry '{} --help'.\n", kVerifierName, read.error(), kVerifierName));
    return static_cast<int>(VerifierExit::Usage);
  }
  if (parsed.help) {
    io.out(kHelp);
    return static_cast<int>(VerifierExit::Ok);
  }
  if (parsed.version) {
    io.out(fmt::format("{} version: {}\n", kVerifierName, kToolVersion));
    return static_cast<int>(VerifierExit::Ok);
  }
  if (!parsed.publicKey || parsed.paths.empty()) {
    io.err(fmt::format("{}: {}\nTry '{} --help'.\n", kVerifierName,
                       !parsed.publicKey ? "--public-key <pem> is required" : "name at least one package folder or manifest",
                       kVerifierName));
    return static_cast<int>(VerifierExit::Usage);
  }

  auto key = PublicKey::Load(*parsed.publicKey);
  if (!key) {
    io.out(fmt::format("FAILED   public key: {}\n", key.error()));
    return static_cast<int>(VerifierExit::Failed);
  }

  int passed = 0;
  int failed = 0;
  for (const auto& path : parsed.paths) {
    auto manifests = FindManifests(path);
    if (!manifests) {
      io.out(fmt::format("FAILED   {}: {}\n", path, manifests.error()));
      ++failed;
      continue;
    }
    if (manifests->empty()) {
      io.out(fmt::format("FAILED   {}: no package manifest (*.yml) in this folder\n", path));
      ++failed;
      continue;
    }
    for (const auto& manifest : *manifests) {
      io.out(fmt::format("{}\n", manifest.string()));
      PackageReport report = VerifyPackage(manifest, *key);
      std::size_t problems = 0;
      for (const auto& check : report.checks) {
        io.out(fmt::format("  {:<9}{}\n", Word(check.outcome), check.text));
        if (check.outcome != Outcome::Ok) ++problems;
      }
      if (report.verdict == Outcome::Ok) {
        io.out(fmt::format("VERDICT OK: {}\n", manifest.string()));
        ++passed;
      } else {
        io.out(fmt::format("VERDICT {}: {} ({} of {} checks not passed)\n", Word(report.verdict), manifest.string(),
                           problems, report.checks.size()));
        ++failed;
      }
    }
  }
  io.out(fmt::format("{} package(s) passed, {} did not\n", passed, failed));
  return static_cast<int>(failed == 0 ? VerifierExit::Ok : VerifierExit::Failed);
}

int runVerifierMain(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return runVerifier(args, DefaultVerifierIo());
}

}  // namespace pelko::verify
