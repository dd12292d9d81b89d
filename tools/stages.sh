# Staged output for the main commands (sourced by tools/boot.sh and tools/test.sh): each stage's
# output goes to its own log under build/logs, and the terminal gets one line per stage with its
# time; a stage that fails shows the end of its log and the log's path. With stage_verbose=1 the
# output is also shown as it comes (CI).
# Needs $top (the repository root) before it is sourced.

stage_log_dir=${OVREL_LOG_DIR:-$top/build/logs}
stage_verbose=${stage_verbose:-0}
stage_tail_lines=${OVREL_LOG_TAIL:-30}

# The log of a stage, by name.
stage_log() {
  echo "$stage_log_dir/$1.log"
}

# A path as the user would type it from the repository root.
stage_path() {
  case $1 in
    "$top"/*) echo "${1#"$top"/}" ;;
    *) echo "$1" ;;
  esac
}

# run_stage NAME LOG COMMAND...: runs COMMAND with its output in the log file LOG (a name under
# build/logs, without .log). Prints "NAME" at once and the time when it ends; leaves the
# command's exit status in stage_status and its seconds in stage_time. Returns that status.
run_stage() {
  local name=$1 log
  log=$(stage_log "$2")
  shift 2
  mkdir -p "$stage_log_dir"
  local start=$EPOCHREALTIME
  stage_status=0
  if [ "$stage_verbose" = 1 ]; then
    echo "== $name (log: $(stage_path "$log"))"
    "$@" 2>&1 | tee "$log"
    stage_status=${PIPESTATUS[0]}
    printf '%-12s' "$name"
  else
    printf '%-12s' "$name"
    "$@" >"$log" 2>&1 || stage_status=$?
  fi
  stage_time=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  return "$stage_status"
}

# stage_done [NOTE]: ends the stage's line after a success.
stage_done() {
  printf '%7s s%s\n' "$stage_time" "${1:+  $1}"
}

# stage_failed NAME LOG [NOTE]: ends the stage's line after a failure, with the end of its log.
stage_failed() {
  local log
  log=$(stage_log "$2")
  printf '%7s s  FAILED%s\n' "$stage_time" "${3:+ ($3)}"
  if [ "$stage_verbose" != 1 ]; then
    echo "--- the last $stage_tail_lines lines of $(stage_path "$log") ---"
    tail -n "$stage_tail_lines" "$log"
    echo "---"
  fi
  echo "$1 failed (exit status $stage_status); its whole output is in $(stage_path "$log")"
}
