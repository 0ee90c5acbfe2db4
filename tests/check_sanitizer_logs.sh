#!/usr/bin/env bash
# The sanitizer reports of the command-line tests: the host scripts run `tessara` with the
# sanitizers' log_path in DIR, since a report there would otherwise pass for the program's
# own failure (its standard error is not the test's, and the exit code is the same).
#
#   check_sanitizer_logs.sh clear DIR    empties DIR before the tests that write into it
#   check_sanitizer_logs.sh check DIR    fails, printing them, when DIR holds any report
set -euo pipefail
what=${1:?usage: check_sanitizer_logs.sh clear|check DIR}
dir=${2:?usage: check_sanitizer_logs.sh clear|check DIR}
case "$what" in
    clear)
        rm -rf "$dir"
        mkdir -p "$dir"
        ;;
    check)
        mapfile -t logs < <(find "$dir" -type f -size +0 2>/dev/null | sort)
        if [ ${#logs[@]} -eq 0 ]; then
            echo "no sanitizer report in $dir"
            exit 0
        fi
        echo "${#logs[@]} sanitizer report(s) in $dir:"
        for log in "${logs[@]}"; do
            echo "==== $log"
            head -n 80 "$log"
        done
        exit 1
        ;;
    *) echo "usage: check_sanitizer_logs.sh clear|check DIR" >&2; exit 2 ;;
esac
