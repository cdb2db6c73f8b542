#!/usr/bin/env bash
# The installation folder's layout (scripts/site.cmake): a second layout keeps the settings file
# as edited and lays the book out afresh; a settings file that is missing comes back.
# Usage: site-layout.sh SOURCE_DIR MODULE
set -euo pipefail
src=$1 module=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "site-layout: $*" >&2; exit 1; }
layout() { cmake -DSRC="$src" -DOUT="$out" -DMODULE="$module" "$@" -P "$src/scripts/site.cmake" >/dev/null; }

layout
cmp -s "$src/app/site/DorvBook.ini" "$out/DorvBook.ini" || fail "the first layout has not the default settings"
printf '[Installation]\nMaxSessions=7\n[book]\nshared=true\n' >"$out/DorvBook.ini"
touch "$out/files/book/txt/stale.txt"
layout
grep -qx 'MaxSessions=7' "$out/DorvBook.ini" || fail "the second layout overwrote the edited settings"
[ ! -e "$out/files/book/txt/stale.txt" ] || fail "a page removed from the book stayed"
[ -f "$out/files/book/txt/debian-reference-p0001.txt" ] || fail "the book was not laid out again"
rm "$out/DorvBook.ini"
layout
cmp -s "$src/app/site/DorvBook.ini" "$out/DorvBook.ini" || fail "a missing settings file did not come back"
echo "site-layout: settings kept, book laid out afresh"
