# The limits a user meets on a real tree: a directory path of exactly 110 characters is scanned
# and one below it is not (and says so); a directory and a file the user may not read; a
# symbolic link back up the tree and a FIFO named like a program, which are never followed or
# opened. Nothing is skipped silently: every miss is an error, in the zoo file and the status.
# The scan runs as an unprivileged user, so that permission bits apply.
# Run as: bash journey_limits.sh VEXHOUND_BINARY BUILD_DIR
source "$(dirname "$0")/journey_common.bash"
journey_init "$@"

# The unprivileged user runs a copy of the program in the work directory: the build directory
# may lie in a checkout that other users cannot enter.
mkdir -p "$WORK/bin"
cp "$VEX" "$WORK/bin/vexhound"
chmod 755 "$WORK" "$WORK/bin" "$WORK/bin/vexhound"
VEX="$WORK/bin/vexhound"

# as_user COMMAND...: run COMMAND as "nobody" when we are root, else as we are.
as_user() {
  if [ "$(id -u)" = 0 ]; then
    setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"
  else
    "$@"
  fi
}
status=0
as_user "$VEX" </dev/null >/dev/null 2>&1 || status=$?
if [ "$status" != 255 ]; then
  echo "SKIP: the scanner cannot be run as an unprivileged user here (status $status)"
  exit 0
fi

tree="$WORK/t"
mkdir -p "$tree" "$WORK/out"
chmod 755 "$WORK" "$tree"
chmod 777 "$WORK/out"
P=("${VARIANT_PATTERNS[@]}")
make_com "$tree/LOCKED.COM" "${P[0]}"
chmod 000 "$tree/LOCKED.COM"
make_com "$tree/SECRET/HIDDEN.COM" "${P[0]}"
chmod 000 "$tree/SECRET"
mkfifo "$tree/PIPE.COM"
ln -s .. "$tree/loop"

# A chain of directories whose last one has a DOS path of exactly 110 characters.
dir="$tree/deep"
dos="$(dos_path "$dir")"
directories=2   # the target and deep
while ((110 - ${#dos} > 9)); do
  dir="$dir/DDDDDDDD"
  dos="$dos\\DDDDDDDD"
  directories=$((directories + 1))
done
last=$((110 - ${#dos} - 1))
((last >= 1)) || fail "cannot build a 110-character path below $DOS_WORK"
name="$(printf 'E%.0s' $(seq 1 "$last"))"
dir="$dir/$name"
dos="$dos\\$name"
directories=$((directories + 1))
expect_eq "length of the deepest DOS path" 110 "${#dos}"
make_com "$dir/X.COM" "${P[0]}"
mkdir -p "$dir/Y"
chmod -R a+rX "$tree/deep"

status=0
(cd "$tree" && as_user "$VEX" . /B "/O$WORK/out/report.txt" "/Z$WORK/out/zoo.txt" </dev/null \
  >"$WORK/log") || status=$?
expect_eq "exit status with misses" 255 "$status"

z="$(dos_path "$tree")"
expect_file_lines "zoo file" "$WORK/out/zoo.txt" <<EOF
~Zoo file created on: $STAMP_RE

$(file_line "$z\\LOCKED.COM" ERROR)
$(file_line "$z\\SECRET" ERROR)
$(file_line "$dos\\Y" ERROR)
EOF
expect_file_lines "report file" "$WORK/out/report.txt" <<EOF
~Report file created on: $STAMP_RE
Command line used:  $VEX  .  /B  /O$WORK/out/report.txt  /Z$WORK/out/zoo.txt 

$(file_line "$dos\\X.COM" Pogue)

Total files checked   = 2

Total directories     = $directories
Infected files        = 1
Error count           = 3
EOF
for message in " Error opening file." " Cannot enter directory."; do
  grep -qx -- "$message" "$WORK/log" || { cat "$WORK/log" >&2; fail "no [$message] in the transcript"; }
done
expect_eq "directories that could not be entered" 2 "$(grep -cx ' Cannot enter directory\.' "$WORK/log")"
echo "journey_limits: ok"
