# shellcheck shell=bash
# Shared by the stand-in system tools of the helper's sandbox. Each tool is
# started by the helper by its absolute path inside a sandbox root
# (usr/bin/ditto, usr/bin/codesign, usr/sbin/chown, bin/launchctl,
# usr/bin/killall) and
# - appends one line to <root>/tools.log: its name and its arguments, each
#   argument in single quotes;
# - fails on demand: when <root>/fail/<tool> or <root>/fail/<tool>@<name of
#   its last argument> exists, it prints that file's content and exits with
#   the status in <root>/fail/<tool>.status (1 when there is none).
# Sourced with $tool and $root set.
# shellcheck disable=SC2154

standin_record() {
  local line="$tool" a
  for a in "$@"; do line+=" '$a'"; done
  printf '%s\n' "$line" >>"$root/tools.log"
}

standin_maybe_fail() {
  local last="${*: -1}" marker=""
  if [[ -e "$root/fail/$tool" ]]; then
    marker="$root/fail/$tool"
  elif [[ -n "$last" && -e "$root/fail/$tool@$(basename -- "$last")" ]]; then
    marker="$root/fail/$tool@$(basename -- "$last")"
  fi
  [[ -n "$marker" ]] || return 0
  cat -- "$marker"
  local status=1
  [[ -f "$root/fail/$tool.status" ]] && status=$(<"$root/fail/$tool.status")
  exit "$status"
}
