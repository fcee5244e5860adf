#!/usr/bin/env bash
# Runs each given GoogleTest program whole, its tests in a shuffled order, as
# one process: a test that depends on what an earlier test of the program
# left (or that leaves something behind for a later one) fails here even when
# it passes alone. Each program runs once with a seed of its own, told on the
# output so that a failing order can be run again:
#
#   run-tests-whole.sh [--repeat N] [--seed S] PROGRAM...
#
# --repeat N runs each program's shuffled list N times in the one process
# (default 1); --seed S fixes the shuffle seed (1..99999; default: a new one
# per program). Exit status 0 when every program passed, 1 when any failed,
# 2 on a usage error.
set -u

repeat=1
seed=""
while [ $# -gt 0 ]; do
  case "$1" in
    --repeat) repeat="${2:-}"; shift 2 ;;
    --seed) seed="${2:-}"; shift 2 ;;
    --) shift; break ;;
    -*) echo "run-tests-whole.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ]; then
  echo "usage: run-tests-whole.sh [--repeat N] [--seed S] PROGRAM..." >&2
  exit 2
fi
case "$repeat" in ''|*[!0-9]*) echo "run-tests-whole.sh: --repeat wants a number, not '$repeat'" >&2; exit 2 ;; esac
case "$seed" in *[!0-9]*) echo "run-tests-whole.sh: --seed wants a number, not '$seed'" >&2; exit 2 ;; esac

failed=()
for program in "$@"; do
  if [ ! -x "$program" ]; then
    echo "run-tests-whole.sh: $program: not an executable program" >&2
    failed+=("$program")
    continue
  fi
  run_seed="${seed:-$(( (RANDOM * 32768 + RANDOM) % 99999 + 1 ))}"
  name="$(basename "$program")"
  output="$(mktemp)"
  start=$SECONDS
  echo "run    $name (seed $run_seed)"
  "$program" --gtest_shuffle --gtest_random_seed="$run_seed" --gtest_repeat="$repeat" --gtest_brief=1 >"$output" 2>&1
  status=$?
  if [ $status -eq 0 ]; then
    echo "ok     $name (seed $run_seed, $((SECONDS - start)) s)"
  else
    echo "FAILED $name (seed $run_seed, exit status $status): run again with"
    echo "       $program --gtest_shuffle --gtest_random_seed=$run_seed --gtest_repeat=$repeat"
    sed 's/^/       | /' "$output" | tail -n 60
    failed+=("$name")
  fi
  rm -f "$output"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "run-tests-whole.sh: ${#failed[@]} of $# program(s) failed run whole: ${failed[*]}" >&2
  exit 1
fi
exit 0
