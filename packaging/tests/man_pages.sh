#!/bin/sh
# Every man page renders with man -l without a warning of groff, has its sections, and
# each program's page and --help give the exit statuses.
#   man_pages.sh MAN_DIR BIN_DIR    (MAN_DIR the build's man tree, with man1/, man5/, man8/)
set -u
dir="$1"
bin="$2"
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}
err=$(mktemp) || exit 1
trap 'rm -f "$err"' EXIT
command -v man >/dev/null 2>&1 || { echo "man is not installed; run scripts/setup.sh"; exit 1; }
for page in ravonel-panel.1 ravonel-sim.1 ravonel-machine.1 ravonel-bridge.8 ravonel-bridge.conf.5; do
    file="$dir/man${page##*.}/$page"
    [ -s "$file" ] || { fail "$page was not built"; continue; }
    text=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$file" 2>"$err")
    [ $? -eq 0 ] || fail "man -l $page failed"
    [ -s "$err" ] && { cat "$err"; fail "man -l $page warns"; }
    for section in NAME DESCRIPTION "SEE ALSO"; do
        echo "$text" | grep -q "^$section" || fail "$page has no section $section"
    done
    case "$page" in
        *.conf.5)
            for key in LogfilePath TimerTimeOut Machines TagFile PlcGraceSeconds UsersFile; do
                echo "$text" | grep -q "^ *$key\$" || fail "$page does not describe $key"
            done
            ;;
        *)
            program=${page%.*}
            echo "$text" | grep -q "^EXIT STATUS" || fail "$page has no EXIT STATUS"
            if [ -x "$bin/$program" ]; then
                help=$(QT_QPA_PLATFORM=offscreen "$bin/$program" --help 2>&1)
                echo "$help" | grep -qi "exit status" || fail "$program --help gives no exit status"
            fi
            ;;
    esac
done
exit "$failed"
