/*
 * Checks generated packages by writing an embedded Python script to a scratch folder and running
 * it over the package tree. The script walks the stamp folders in sorted order, compares each
 * manifest with its archive, verifies the signature through openssl and prints its findings.
 * CheckPackages hands that printed text back for the test to compare, and the scratch folder lives
 * only as long as the call.
 */
#include "support/package_check.h"

#include "support/command.h"
#include "support/temp_dir.h"

namespace pelko::test {
namespace {

// The signed bytes are the manifest without its last line but with the line break before it: for
// "a\nb\nsignature: x\n" they are "a\nb\n". A signature of ERROR is reported as it stands and not
// verified. Archive members must match the manifest entries in name and order before sizes and
// hashes are compared.
constexpr const char* kChecker = R"PY(
import hashlib, os, subprocess, sys, tempfile, yaml, zipfile

root, public_key = sys.argv[1], sys.argv[2]
keys = {'windows_os_installer', 'windows_app_installer', 'schema_version', 'hash_sha256', 'signature'}
for stamp in sorted(os.listdir(root)):
    folder = os.path.join(root, stamp)
    if not os.path.isdir(folder) or stamp == 'temp':
        continue
    for name in sorted(os.listdir(folder)):
        if not name.endswith('.yml'):
            continue
        raw = open(os.path.join(folder, name), 'rb').read()
        doc = yaml.safe_load(raw.decode('utf-8'))
        problems = []
        if not raw.endswith(b'\n') or b'\r' in raw or set(doc) - keys or doc.get('schema_version') != 1:
            problems.append('layout')
        entries = doc.get('windows_os_installer') or doc.get('windows_app_installer') or []
        archive = os.path.join(folder, name[:-4] + '.zip')
        digest = 'absent'
        if 'hash_sha256' in doc:
            digest = 'ok' if os.path.exists(archive) and doc['hash_sha256'] == hashlib.sha256(open(archive, 'rb').read()).hexdigest() else 'mismatch'
        lines = raw.split(b'\n')[:-1]
        signature = 'invalid'
        if not lines[-1].startswith(b'signature: '):
            problems.append('last line')
        elif doc['signature'] == 'ERROR':
            signature = 'ERROR'
        else:
            with tempfile.TemporaryDirectory() as tmp:
                canonical = os.path.join(tmp, 'canonical')
                sig = os.path.join(tmp, 'sig')
                open(canonical, 'wb').write(b'\n'.join(lines[:-1]) + b'\n')
                import base64
                open(sig, 'wb').write(base64.b64decode(doc['signature'], validate=True))
                run = subprocess.run(['openssl', 'dgst', '-sha256', '-verify', public_key, '-signature', sig, canonical],
                                     capture_output=True)
                if run.returncode == 0 and run.stdout == b'Verified OK\n':
                    signature = 'verified'
        members = 'ok'
        if not os.path.exists(archive):
            members = 'no archive'
        else:
            with zipfile.ZipFile(archive) as z:
                infos = z.infolist()
                if [i.filename for i in infos] != [e['name'] for e in entries]:
                    members = 'names %r' % [i.filename for i in infos]
                else:
                    for info, e in zip(infos, entries):
                        body = z.read(info)
                        if len(body) != e['size'] or hashlib.sha256(body).hexdigest() != e['hash_sha256']:
                            members = 'content of %s' % info.filename
        print('%s/%s: %d entries, digest %s, signature %s, members %s%s' % (
            stamp, name, len(entries), digest, signature, members,
            ''.join(', ' + p for p in problems)))
        for e in entries:
            print('  ' + e['name'])
)PY";

}  // namespace

std::string CheckPackages(const std::filesystem::path& packagesPath, const std::filesystem::path& publicKey) {
  TempDir scratch;
  WriteFile(scratch / "check_packages.py", kChecker);
  // Standard error is merged in, so a Python traceback reaches the failure text below.
  auto run = RunCommand("python3 " + ShellQuote(scratch / "check_packages.py") + " " + ShellQuote(packagesPath) +
                            " " + ShellQuote(publicKey),
                        true);
  // A mismatch is a finding, not a failure: the script prints it and still exits with 0. A nonzero
  // code means that the script itself broke off, for example because PyYAML is absent or a
  // manifest does not parse.
  if (run.exitCode != 0) return "checker failed: " + run.output;
  return run.output;
}

}  // namespace pelko::test
