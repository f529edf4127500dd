# shellcheck shell=bash
# Sourced by setup.sh, test.sh and demo.sh. A phase (packages, configure, build, run) prints
# one line with its time; the output of the programs it runs goes to a log file whose path
# the line names, and only when a phase fails are the log's last lines shown.
#   phase_start <prefix> <text>     prints "<prefix>: <text> ... " (the line is completed by
#                                    phase_done or phase_failed)
#   phase_done [<text>]             completes it: "<text> (<time>[, log: <log>])"; the text
#                                    is "done" when none is given
#   phase_failed <status>           completes it with the failure and the log's last lines
#   phase_logged <log> <command...> runs the command with its output in the log
#   phase_or_exit <log> <command...> the same; when the command fails, phase_failed and an
#                                    exit with its status
#   phase_clock                     starts the clock of a phase that prints lines of its own
#   phase_took                      the time since the phase started
KV_LOG_DIR=${KV_LOG_DIR:-build/logs}
KV_LOG_TAIL=${KV_LOG_TAIL:-40}

kv_phase_begin=0
kv_phase_log=""

kv_now_us() { echo "${EPOCHREALTIME/[.,]/}"; }

# A duration in microseconds as "8.4 s" or "3 min 07 s".
kv_duration() {
  local us=$1 s=$(($1 / 1000000))
  if ((s < 60)); then
    printf '%d.%d s' "$s" $((us / 100000 % 10))
  else
    printf '%d min %02d s' $((s / 60)) $((s % 60))
  fi
}

phase_start() {
  printf '%s: %s ... ' "$1" "$2"
  phase_clock
}

# Starts a phase's clock only, for a phase whose programs print lines of their own.
phase_clock() {
  kv_phase_begin=$(kv_now_us)
  kv_phase_log=""
}

phase_logged() {
  kv_phase_log=$1
  shift
  mkdir -p "$(dirname "$kv_phase_log")"
  "$@" >"$kv_phase_log" 2>&1
}

phase_or_exit() {
  local status=0
  phase_logged "$@" || status=$?
  if ((status)); then
    phase_failed "$status"
    exit "$status"
  fi
}

phase_took() { kv_duration $(($(kv_now_us) - kv_phase_begin)); }

phase_done() {
  local took
  took=$(phase_took)
  printf '%s (%s%s)\n' "${1:-done}" "$took" "${kv_phase_log:+, log: $kv_phase_log}"
}

phase_failed() {
  local took
  took=$(phase_took)
  printf 'FAILED with status %s after %s\n' "$1" "$took"
  if [[ -n "$kv_phase_log" ]]; then
    echo "the last lines of $kv_phase_log:"
    tail -n "$KV_LOG_TAIL" "$kv_phase_log" | sed 's/^/  | /'
  fi
}

# Shows every CMake warning of a configure log (the phase line hides the rest of it).
phase_warnings() {
  sed -n '/^CMake Warning/,/^$/p' "$1"
}
