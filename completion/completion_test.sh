#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Completes command lines of 51-load and virtual-target as bash does on Tab, with this folder's
# completion files loaded over bash-completion, and checks what is offered: every option that
# --help lists and no other, the speeds of load/arguments.cpp's table, the ports of
# `51-load --list` (a stand-in 51-load for a list of its own and for an empty one), files.
#   bash completion/completion_test.sh 51-LOAD VIRTUAL-TARGET    (CTest passes the built ones)
# Exits 77 (skipped) without bash-completion. Opens no port: --list reads sysfs only.
if [ $# -ne 2 ]; then
    echo "usage: completion_test.sh 51-LOAD VIRTUAL-TARGET" >&2
    exit 2
fi
load=$(realpath "$1")
target=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
sources=$(dirname "$here")

bash_completion=/usr/share/bash-completion/bash_completion
if [ ! -r "$bash_completion" ]; then
    echo "completion_test: skipped: no $bash_completion (Debian package bash-completion)" >&2
    exit 77
fi
# Not under set -u or -e: bash-completion's functions expect neither.
# shellcheck source=/dev/null
source "$bash_completion"
# shellcheck source=completion/51-load
source "$here/51-load"
# shellcheck source=completion/virtual-target
source "$here/virtual-target"

failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
PATH="$(dirname "$load"):$(dirname "$target"):$PATH"

# complete_line LINE: what Tab offers at the end of LINE, sorted, one a line. The words are
# split as readline splits them: at blanks, and with '=' a word of its own.
complete_line() {
    local line=$1 word blank_split
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMP_WORDS=()
    read -ra blank_split <<<"$line"
    for word in "${blank_split[@]}"; do
        while [[ $word == *=* ]]; do
            [[ -n ${word%%=*} ]] && COMP_WORDS+=("${word%%=*}")
            COMP_WORDS+=("=")
            word=${word#*=}
        done
        [[ -n $word ]] && COMP_WORDS+=("$word")
    done
    [[ $line == *" " || $line == *= ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    local function
    function=$(complete -p "$(basename "${COMP_WORDS[0]}")" | sed -E 's/.* -F ([^ ]+) .*/\1/')
    "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" \
        2>/dev/null
    [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort
}

# expect LINE EXPECTED: EXPECTED is what Tab must offer, one a line, in any order.
expect() {
    local line=$1 expected actual
    expected=$(printf '%s' "$2" | grep -v '^$' | sort)
    actual=$(complete_line "$line")
    if [ "$actual" != "$expected" ]; then
        echo "FAIL: '$line'" >&2
        diff <(echo "$expected") <(echo "$actual") | sed 's/^/    /' >&2
        failures=$((failures + 1))
        return 1
    fi
}

# The options in the table of a program's --help ("  -d, --device PATH  ..." or
# "  --line-rate BAUD  ..."): the long ones, and the short ones.
long_options() {
    "$1" --help | grep -oE -- '^ +(-[a-zA-Z], +)?--[a-z][a-z-]*' | grep -oE -- '--[a-z-]+' |
        sort -u
}
short_options() {
    "$1" --help | grep -oE '^ +-[a-zA-Z],' | tr -d ' ,' | sort -u
}

# Options: exactly those of --help, so that a new option without completion fails here.
expect "51-load --" "$(long_options "$load")"
expect "51-load -" "$(long_options "$load"; short_options "$load")"
expect "virtual-target " "$(long_options "$target")"
expect "virtual-target --re" "$(long_options "$target" | grep -- '^--re')"

# Speeds: the table that 51-load accepts, whole and by prefix, after -s and after --speed=.
speeds=$(grep -oE '\{[0-9]+, B[0-9]+\}' "$sources/load/arguments.cpp" | grep -oE '^\{[0-9]+' |
    tr -d '{')
if [ "$(wc -l <<<"$speeds")" -lt 20 ]; then
    echo "FAIL: no speed table found in load/arguments.cpp" >&2
    exit 1
fi
expect "51-load -s " "$speeds"
expect "51-load -s 1152" $'115200\n1152000'
expect "51-load --speed=9" $'9600\n921600'
expect "51-load -s 8" ""

# Ports: the first field of each line of `51-load --list`; the device globs when it lists none.
globs() {
    compgen -G '/dev/ttyS*'
    compgen -G '/dev/ttyUSB*'
    compgen -G '/dev/ttyACM*'
}
listed=$("$load" --list | awk '{ print $1 }')
expect "51-load -d " "${listed:-$(globs)}"
mkdir -p "$work/lister" "$work/silent"
cat >"$work/lister/51-load" <<'EOF'
#!/bin/sh
[ "$1" = --list ] && printf '%s\n' '/dev/ttyUSB7  ftdi_sio  0403:6001  Board A' \
    '/dev/ttyACM3  cdc_acm  2341:0043' '/dev/ttyS4  serial'
EOF
printf '#!/bin/sh\n' >"$work/silent/51-load"
chmod +x "$work/lister/51-load" "$work/silent/51-load"
expect "$work/lister/51-load -d " $'/dev/ttyACM3\n/dev/ttyS4\n/dev/ttyUSB7'
expect "$work/lister/51-load --device=/dev/ttyU" "/dev/ttyUSB7"
expect "$work/silent/51-load -v -d " "$(globs)"

# Files: images, --log, virtual-target's file options; nothing for numbers and addresses.
files=$work/files
mkdir -p "$files"
touch "$files/image.hex" "$files/image.bin" "$files/notes.txt" "$files/-odd.hex"
expect "51-load $files/ima" "$files/image.bin
$files/image.hex"
expect "51-load -s 115200 -t $files/ima" "$files/image.bin
$files/image.hex"
expect "51-load --log $files/no" "$files/notes.txt"
expect "51-load -c " ""
expect "51-load --timeout " ""
expect "virtual-target --load $files/ima" "$files/image.bin
$files/image.hex"
expect "virtual-target --dump=$files/no" "$files/notes.txt"
expect "virtual-target --log $files/no" "$files/notes.txt"
expect "virtual-target --line-rate " ""
(cd "$files" && expect "51-load -- -" "-odd.hex") || failures=$((failures + 1))

if [ "$failures" -ne 0 ]; then
    echo "completion_test: $failures failed" >&2
    exit 1
fi
echo "completion_test: passed" >&2
