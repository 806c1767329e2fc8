# The same generated collection scanned by a build that reads ahead and by one that does not,
# with /B /O /Z: the transcript, the report (but for its date line and the command line used),
# the zoo file (but for its date line) and the exit status are the same, byte for byte.
# The other build is configured and built beside BUILD_DIR when needed.
# Run as: bash readahead_same_output.sh VEXHOUND_BINARY BUILD_DIR
set -euo pipefail
binary="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
build="$(cd "$2" && pwd)"
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

this_variant=$(sed -n 's/^VEXHOUND_READAHEAD:BOOL=//p' "$build/CMakeCache.txt")
case "$this_variant" in
  OFF|0|FALSE|NO|off) other_flag=ON; other="$build-readahead-on" ;;
  *) other_flag=OFF; other="$build-readahead-off" ;;
esac
if [ ! -f "$other/CMakeCache.txt" ]; then
  cmake -S "$source_dir" -B "$other" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVEXHOUND_READAHEAD="$other_flag" -DVEXHOUND_TESTS=OFF >/dev/null
fi
cmake --build "$other" --target vexhound mktree >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/vexhound-readahead-XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$other/bench/mktree" "$work/tree" 3000 11 > "$work/summary"

# Both runs use the same file names, so that only the program's own path differs.
scan() {  # program label
  local status=0
  (cd "$work" && "$1" "C:$work/tree" /B "/O$work/report.txt" "/Z$work/zoo.txt" \
     > "$work/transcript.txt" 2>&1 < /dev/null) || status=$?
  echo "$status" > "$work/status.txt"
  mkdir "$work/$2"
  mv "$work/report.txt" "$work/zoo.txt" "$work/transcript.txt" "$work/status.txt" "$work/$2/"
}
scan "$binary" this
scan "$other/vexhound" other

fail=0
same() {  # file filter description
  if ! cmp -s <($2 < "$work/this/$1") <($2 < "$work/other/$1"); then
    echo "FAIL: $3 differs between the builds:"
    diff <($2 < "$work/this/$1") <($2 < "$work/other/$1") | head -20
    fail=1
  fi
}
whole() { cat; }
report_body() { sed -e '/^Report file created on: /d' -e '/^Command line used: /d'; }
zoo_body() { sed -e '/^Zoo file created on: /d'; }
same transcript.txt whole "the transcript"
same status.txt whole "the exit status"
same report.txt report_body "the report"
same zoo.txt zoo_body "the zoo file"

# A host of fewer than three usable cores starts no workers: then both builds read every file
# themselves, and the comparison holds trivially.
cores=$(nproc 2>/dev/null || echo 0)
if [ "$cores" -lt 3 ]; then
  echo "note: $cores usable cores, so the read-ahead build read every file itself here"
fi

# The comparison means something only when the scan did its work.
checked=$(tr -d '\r' < "$work/this/transcript.txt" | awk -F'= *' '/Total files checked/ { print $2 }')
candidates=$(awk '{ for (i = 1; i < NF; i++) if ($i == "candidates") print $(i + 1) }' "$work/summary")
inside=$(awk '{ for (i = 1; i < NF; i++) if ($i == "inside") print $(i + 1) }' "$work/summary")
infected=$(tr -d '\r' < "$work/this/transcript.txt" | awk -F'= *' '/Infected files/ { print $2 }')
if [ "$checked" != "$candidates" ] || [ "${infected:-0}" != "$inside" ] || [ "$inside" -eq 0 ]; then
  echo "FAIL: checked '$checked' of $candidates candidates, infected '${infected}' of $inside planted"
  fail=1
fi
zoo_lines=$(grep -c 'PASSED' "$work/this/zoo.txt" || true)
if [ "$zoo_lines" -lt 100 ]; then
  echo "FAIL: only $zoo_lines PASSED lines in the zoo file"
  fail=1
fi

exit "$fail"
