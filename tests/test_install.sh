# Installing: `cmake --install` puts the program and its manual page under the prefix, and the
# manual page renders without a single warning.
# Run as: bash test_install.sh VEXHOUND_BINARY BUILD_DIR
set -euo pipefail
build="$2"
prefix="$(mktemp -d "${TMPDIR:-/tmp}/vexhound-install-XXXXXX")"
trap 'rm -rf "$prefix"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$prefix/install.log" 2>&1 \
  || { cat "$prefix/install.log" >&2; fail "cmake --install failed"; }

[ -x "$prefix/bin/vexhound" ] || fail "bin/vexhound missing or not executable"
page="$prefix/share/man/man1/vexhound.1"
[ -f "$page" ] || fail "share/man/man1/vexhound.1 missing"

# The installed program is the one that was built, and it runs: no target gives the usage text
# and status 255.
status=0
"$prefix/bin/vexhound" </dev/null >"$prefix/usage.txt" 2>&1 || status=$?
[ "$status" -eq 255 ] || fail "installed vexhound without arguments exited $status, not 255"
grep -q 'VEXHOUND <path>' "$prefix/usage.txt" || fail "installed vexhound printed no usage text"

command -v groff >/dev/null || fail "groff is needed to check the manual page (groff-base)"
warnings="$(groff -ww -man -Tutf8 -z "$page" 2>&1)"
[ -z "$warnings" ] || fail "groff -ww warns about the manual page: $warnings"

if command -v man >/dev/null; then
  warnings="$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || fail "man -l warns about the manual page: $warnings"
  rendered="$(MANWIDTH=80 man -l "$page" 2>/dev/null)"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS TARGETS "THE SCREEN" "REPORT AND ZOO FILES" \
                 "EXIT STATUS" KEYS "DOS NAMES" LIMITS; do
    grep -q "^$section\$" <<<"$rendered" || fail "manual page has no $section section"
  done
fi

if command -v mandoc >/dev/null; then
  warnings="$(mandoc -Tlint -Wwarning "$page" 2>&1)" || true
  [ -z "$warnings" ] || fail "mandoc -Tlint warns about the manual page: $warnings"
fi
echo "install: ok"
