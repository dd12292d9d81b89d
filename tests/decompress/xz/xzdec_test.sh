#!/bin/sh
# The xzdec command: a sound payload decodes to its input; a failure names its status, exits
# non-zero and leaves OUT alone. Usage: xzdec_test.sh XZDEC PAYLOAD_DIR WORK_DIR
set -u
xzdec=$1
payloads=$2
work=$3
rm -rf "$work" && mkdir -p "$work" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for name in arm_filter blocks_16k empty; do
  "$xzdec" "$payloads/$name.xz" "$work/$name.out" || fail "$name did not decode"
  cmp -s "$work/$name.out" "$payloads/$name.raw" || fail "$name decoded differently"
done

size=$(wc -c < "$payloads/preset6.raw")
"$xzdec" "$payloads/preset6.xz" "$work/exact.out" --room "$size" || fail "exact room refused"
cmp -s "$work/exact.out" "$payloads/preset6.raw" || fail "exact room decoded differently"

# Exit status, message and status name, and nothing written at OUT.
expect_failure() {
  label=$1; out=$2; status=$3; shift 3
  if "$@" > "$work/stderr" 2>&1; then
    fail "$label succeeded"
  fi
  grep -q "$status" "$work/stderr" || fail "$label: no $status in: $(cat "$work/stderr")"
  [ ! -e "$out" ] || fail "$label wrote $out"
}
expect_failure "short room" "$work/short.out" "XZ_STATUS_STALLED" \
  "$xzdec" "$payloads/preset6.xz" "$work/short.out" --room $((size - 1))
grep -q "XZ-compressed data is corrupt" "$work/stderr" || fail "short room: message"
expect_failure "crc64" "$work/crc64.out" "XZ_STATUS_UNSUPPORTED" \
  "$xzdec" "$payloads/check_crc64.xz" "$work/crc64.out"
head -c 100 "$payloads/preset6.raw" > "$work/not_xz"
expect_failure "not xz" "$work/not_xz.out" "XZ_STATUS_BAD_MAGIC" \
  "$xzdec" "$work/not_xz" "$work/not_xz.out"
head -c 200 "$payloads/preset6.xz" > "$work/cut.xz"
expect_failure "cut" "$work/cut.out" "XZ_STATUS_CORRUPT" "$xzdec" "$work/cut.xz" "$work/cut.out"

# A failure leaves an existing OUT as it was.
echo keep > "$work/kept"
"$xzdec" "$work/cut.xz" "$work/kept" 2>/dev/null && fail "cut succeeded"
[ "$(cat "$work/kept")" = keep ] || fail "existing OUT changed"
[ -z "$(ls "$work" | grep xzdec-tmp)" ] || fail "temporary file left behind"

# Paths refused before anything is read or written: exit 1, a message, every file as it was.
expect_refusal() {
  label=$1; message=$2; shift 2
  ls -l "$work" > "$work/../xzdec_before"
  timeout 20 "$xzdec" "$@" > "$work/../xzdec_stderr" 2>&1
  status=$?
  [ "$status" -eq 1 ] || fail "$label: exit status $status"
  grep -q "^xzdec: .*$message" "$work/../xzdec_stderr" || \
    fail "$label: no '$message' in: $(cat "$work/../xzdec_stderr")"
  ls -l "$work" | cmp -s - "$work/../xzdec_before" || fail "$label changed the files"
}
cp "$payloads/preset6.xz" "$work/in.xz"
ln -s in.xz "$work/in.link"
mkfifo "$work/fifo"
expect_refusal "OUT is IN" "is the input itself" "$work/in.xz" "$work/in.xz"
expect_refusal "OUT is IN through a link" "is the input itself" "$work/in.xz" "$work/in.link"
expect_refusal "OUT is a FIFO" "not a regular file" "$work/in.xz" "$work/fifo"
expect_refusal "OUT is a device" "not a regular file" "$work/in.xz" /dev/null
expect_refusal "IN is a device" "not a regular file" /dev/zero "$work/zero.out"
expect_refusal "IN is a FIFO" "not a regular file" "$work/fifo" "$work/fifo.out"
cmp -s "$work/in.xz" "$payloads/preset6.xz" || fail "IN was changed"
# Read and write failures carry the system's reason.
expect_refusal "missing IN" "No such file or directory" "$work/nope.xz" "$work/nope.out"
expect_refusal "OUT's folder missing" "cannot write .*No such file or directory" \
  "$payloads/preset6.xz" "$work/no/such/out"
chmod 000 "$work/in.xz"
if [ "$(id -u)" -ne 0 ]; then
  expect_refusal "unreadable IN" "Permission denied" "$work/in.xz" "$work/perm.out"
fi
chmod 644 "$work/in.xz"

if [ "$failures" -eq 0 ]; then
  echo "xzdec: all checks passed"
fi
exit "$failures"
