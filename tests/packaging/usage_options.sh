#!/usr/bin/env bash
# Prints the options a program's usage text names, one per line.
#   usage_options.sh updater PROGRAM   Updater's full usage with the extended sections: the option
#                                      column, and the options of the synopsis (whose "-Hh" stands
#                                      for -H or -h, not for an option)
#   usage_options.sh sim PROGRAM       a simulator's --help: the options of its option lines and
#                                      of its usage line
set -euo pipefail
kind=$1
program=$2
words='(^|[ ,[|<])-{1,2}[A-Za-z][A-Za-z-]*'
if [ "$kind" = updater ]; then
  text=$("$program" -X 0 -h 2>&1)
  # Option column: five spaces, then 25 columns.
  grep -E '^     -' <<<"$text" | cut -c6-30 | grep -oE "$words"
  # Synopsis: from "Application Usage:" to the first empty line.
  sed -n '/^Application Usage:/,/^$/p' <<<"$text" | grep -oE "$words" | grep -vE -- '(^|[^-])-[A-Za-z]{2,}$'
else
  text=$("$program" --help 2>&1)
  grep -E '^ *-' <<<"$text" | sed -E 's/^ +//; s/  .*//' | grep -oE "$words"
  grep -iE '^usage:' <<<"$text" | grep -oE "$words"
fi | sed -E 's/^[ ,[|<]//' | sort -u
