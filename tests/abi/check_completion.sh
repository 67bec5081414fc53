#!/usr/bin/env bash
# skftool's bash completion against the tool itself: the commands it offers are those of
# `skftool help`, the subcommands those of each family's usage, every option a usage line names
# is offered after its command, every option offered is one the tool accepts there, and a few
# values complete (an option's choices, the serial of the attached key).
# Usage: check_completion.sh SKFTOOL COMPLETION_FILE
set -uo pipefail
skftool=${1:?usage: check_completion.sh SKFTOOL COMPLETION_FILE}
completion=${2:?usage: check_completion.sh SKFTOOL COMPLETION_FILE}
# shellcheck source=/dev/null
source "$completion"
export PATH="$(dirname "$skftool"):$PATH"
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
# What the completion offers for the words given (the last one being completed).
offer() {
  COMP_WORDS=(skftool "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _skftool
  printf '%s\n' "${COMPREPLY[@]}" | sort -u
}
sorted() { tr ' ' '\n' | sed '/^$/d' | sort -u; }

commands=$("$skftool" help | sed -n 's/^  \([a-z][a-z0-9-]*\)  .*/\1/p' | sort -u)
[[ -n $commands ]] || fail "skftool help lists no commands"
expected=$( (echo "$commands"; echo help) | sort -u)
[[ $(offer "") == "$expected" ]] ||
  fail "commands offered differ from skftool help: $(diff <(echo "$expected") <(offer "") | grep '^[<>]' | tr '\n' ' ')"

for command in $commands; do
  # The usage lines of the command's help, each joined with the lines that continue it.
  usages=$("$skftool" help "$command" |
    awk '/^(usage: +| +)skftool / { if (u != "") print u; sub(/^(usage: +| +)skftool /, ""); u = $0; next }
         /^ +(\[|--)/ && u != "" { u = u " " $0; next }
         { if (u != "") print u; u = "" }
         END { if (u != "") print u }')
  [[ -n $usages ]] || { fail "$command: no usage lines in its help"; continue; }
  subs=$(_skftool_subcommands "$command")
  if [[ -n $subs ]]; then
    named=$(awk '{ print $2 }' <<<"$usages" | tr '|' '\n' | sort -u)
    [[ $(sorted <<<"$subs") == "$named" ]] || fail "$command: subcommands offered ($subs) are not those of its usage ($(echo $named))"
    [[ $(offer "$command" "") == "$(sorted <<<"$subs")" ]] || fail "$command: the subcommands are not offered"
  fi
  while IFS= read -r usage; do
    read -r -a words <<<"$usage"
    keys=("${words[0]}")
    [[ -n $subs ]] && IFS='|' read -r -a keys <<<"${words[1]}" && keys=("${keys[@]/#/${words[0]} }")
    for key in "${keys[@]}"; do
      offered=$(_skftool_options "$key")
      for option in $(grep -oE -- '--[a-z0-9-]+' <<<"$usage" | sort -u); do
        grep -qxF -- "$option" <(sorted <<<"$offered") || fail "$key: $option is in the usage but not offered"
      done
    done
  done <<<"$usages"
done

# Every option offered is accepted where it is offered: given a value and then an unknown
# option, the tool stops at the unknown one (or at the value, for a switch), never at it.
for command in $commands; do
  subs=$(_skftool_subcommands "$command")
  for key in $( [[ -n $subs ]] && for s in $subs; do echo "$command:$s"; done || echo "$command"); do
    read -r -a words <<<"${key/:/ }"
    for option in $(_skftool_options "${key/:/ }"); do
      err=$("$skftool" "${words[@]}" "$option" x --zz-unknown 2>&1 </dev/null)
      [[ $err == *"unknown option '$option'"* ]] && fail "${key/:/ }: $option is offered but refused"
      [[ $err == *"--zz-unknown"* || $err == *"unexpected argument 'x'"* ]] ||
        fail "${key/:/ } $option: the tool did not stop at the words after it: $err"
    done
  done
done

# Values: an option's choices, variable names, the attached key's serial.
[[ $(offer keygen --alg "") == $'rsa1024\nrsa2048\nsm2' ]] || fail "keygen --alg does not offer sm2, rsa1024 and rsa2048"
[[ $(offer digest --alg s) == $'sha1\nsha256\nsm3' ]] || fail "digest --alg does not offer its hashes"
[[ $(offer cert export --kind "") == $'ca\nenc\nsign' ]] || fail "cert export --kind does not offer its slots"
[[ $(offer --v) == $'--verbose\n--version' ]] || fail "the global options are not offered"
export KORVEX_COMPLETION_PROBE=1
[[ $(offer sign --pin-env KORVEX_COMPLETION_P) == KORVEX_COMPLETION_PROBE ]] || fail "--pin-env does not offer variable names"
keys=$(mktemp -d)
trap 'rm -rf "$keys"' EXIT
if "$skftool" vkey create --family 1 --serial KX000000000133 "$keys/a.vkey" >/dev/null; then
  [[ $(KORVEX_VKEY_DIR=$keys offer info --serial "") == KX000000000133 ]] || fail "--serial does not offer the attached key"
else
  fail "a virtual key for the --serial check"
fi
[[ $failures -eq 0 ]] && echo "completion: commands, subcommands, options and values agree with skftool"
[[ $failures -eq 0 ]]
