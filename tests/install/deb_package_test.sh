#!/usr/bin/env bash
# The install as an operator gets it: `cmake --install` into a prefix, and the Debian package
# built by CPack from the same build folder, unpacked into a temporary root with `dpkg -x`.
# Both programs' --help and --version run from there, both manual pages render, and the
# package's dependencies are the runtime libraries dpkg-shlibdeps found.
#   tests/install/deb_package_test.sh <build folder>
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/pelko-deb-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
for f in bin/PelkoPatchingTool bin/pelko-verify-package share/man/man1/PelkoPatchingTool.1.gz \
         share/man/man1/pelko-verify-package.1.gz; do
  [ -f "$work/prefix/$f" ] || fail "cmake --install did not install $f"
done

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/out" >cpack.log 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}
echo "built $(basename "$deb")"

depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
# Each library the binaries link comes in through its Debian package.
for package in libc6 libstdc++6 libssl3 libcurl4 libre2 zlib1g libfmt; do
  grep -q "$package" <<<"$depends" || fail "Depends lacks $package"
done

files=$(dpkg-deb --contents "$deb" | awk '{print $NF}' | grep -v '/$' | sort)
expected=$(printf '%s\n' ./usr/bin/PelkoPatchingTool ./usr/bin/pelko-verify-package \
  ./usr/share/man/man1/PelkoPatchingTool.1.gz ./usr/share/man/man1/pelko-verify-package.1.gz | sort)
[ "$files" = "$expected" ] || fail "unexpected package contents:
$files"

dpkg -x "$deb" "$work/root"
bin="$work/root/usr/bin"
mkdir "$work/run"
cd "$work/run"   # the tool writes its log below the working folder
[ "$("$bin/PelkoPatchingTool" --version)" = "PelkoPatchingTool version: 1.0.9" ] || fail "PelkoPatchingTool --version"
"$bin/PelkoPatchingTool" --help | grep -q '^Usage: PelkoPatchingTool ' || fail "PelkoPatchingTool --help"
[ "$("$bin/pelko-verify-package" --version)" = "pelko-verify-package version: 1.0.9" ] ||
  fail "pelko-verify-package --version"
"$bin/pelko-verify-package" --help | grep -q '^Usage: pelko-verify-package ' || fail "pelko-verify-package --help"

for page in PelkoPatchingTool pelko-verify-package; do
  text=$(MANWIDTH=80 man --warnings -l "$work/root/usr/share/man/man1/$page.1.gz" 2>"$work/man.err")
  [ ! -s "$work/man.err" ] || { cat "$work/man.err"; fail "man -l $page.1 warned"; }
  for section in NAME SYNOPSIS OPTIONS "EXIT STATUS" EXAMPLES; do
    grep -q "^$section" <<<"$text" || fail "$page.1 has no $section section"
  done
done
echo "installed programs run and both manual pages render"
