#!/usr/bin/env bash
# A Windows program runs under wine-run.sh from a folder named with a space and letters beyond
# ASCII, and writes there, whatever the host's locale: none at all (as many machines and containers
# run), plain POSIX, or another language's. Wine takes file names and its own texts from the host's
# locale, so without one of its own a program in such a folder is not even found.
#   wine_run_locale_test.sh WINE_RUN PREFIX TOOL WORK_DIR
set -u
wine_run=$1 prefix=$2 tool=$3 work=$4
fail() { echo "FAIL: $*" >&2; exit 1; }
# Everything below works in this folder: without it, it would write at the root.
dir=$(mktemp -d "$work/locale.XXXXXX") && [ -d "$dir" ] || fail "cannot make a folder in $work"
trap 'rm -rf "$dir"' EXIT
windows_path() { local p=${1//\//\\}; echo "Z:$p"; }

folder="$dir/Jürgen Müller/Дата"
mkdir -p "$folder"
cp "$tool" "$folder/" || fail "cannot copy $tool"
program="$folder/$(basename "$tool")"
# Each row: a name, and the locale variables it sets ("-" for none).
while read -r name rest; do
  data="$folder/$name"
  read -ra settings <<<"$rest"
  [ "${settings[*]}" != - ] || settings=()
  # The locale is set in a subshell, not by env: env takes every leading word that holds a = for
  # a setting, and the paths may hold one.
  (
    unset LANG LC_ALL LC_CTYPE LC_MESSAGES LANGUAGE
    [ ${#settings[@]} -eq 0 ] || export "${settings[@]}"
    exec "$wine_run" "$prefix" "$program" --data-dir "$(windows_path "$data")"
  ) >"$dir/out" 2>"$dir/err"
  rc=$?
  [ $rc -eq 0 ] || { sed 's/^/  /' "$dir/out" "$dir/err" >&2; fail "$name: the program exited with $rc"; }
  [ -f "$data/device_identity.json" ] || fail "$name: no identity was written in $data"
done <<'ROWS'
no-locale -
posix LANG=POSIX
german LANG=de_DE.UTF-8 LANGUAGE=de
ROWS
echo "PASS: the program ran from and wrote in '$folder' with no locale, the POSIX one and a German one"
