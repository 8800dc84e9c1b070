#!/usr/bin/env bash
# Plants each fault of tests/faults/plant-faults.list, one at a time, in a copy of the tree
# (build/plant-faults/tree), rebuilds it incrementally and runs the suites that cover the
# changed file until one fails: C++ sources the unit tests, then the end-to-end and then
# the reliability suite (the game read's sources also the differential test against the Go
# reference, on a fixed seed, after the unit tests); the pairing page the browser suite in
# Chromium, and the website's library its fast suite first. Each fault is reported caught
# (by which test) or missed, and the run ends with "N passed, M failed"; a missed fault, or
# one that cannot be planted or built, fails.
#
#   tests/faults/plant-faults.sh [--only TEXT] [--no-baseline] [--list FILE]
#   tests/faults/plant-faults.sh (--since REV | --files FILE... | both) [--sample N] [--seed S] [--no-baseline]
#
# --only runs the faults whose file or description contains TEXT. Before planting, the same
# suites run on the unchanged copy, which must pass (--no-baseline skips that). Not part of
# the test command: a full run takes about fifty minutes. Logs go to build/plant-faults/logs/.
#
# With --since or --files the faults are not the list's but made by rule in the C++ sources
# (tests/faults/sample-faults.py): on the lines changed since REV, in whole files, or on the lines
# of those files changed since REV. --sample draws N of them at random with a printed seed;
# --seed replays a draw. Each is planted alone, by file and line number, and reported caught,
# SURVIVED or not built (a change that does not compile); the run ends with "N caught,
# M survived, K not built" and fails when one survived. A survivor that cannot change what
# the program does, or only how long other connections wait, goes into
# tests/faults/plant-faults.equivalent, with why: it is then shown, not run. These suites stop
# at three times the unchanged copy's time plus a minute, so a fault that makes a loop
# endless is caught by the time limit, not waited for. They build with AddressSanitizer and
# UndefinedBehaviorSanitizer, in build/plant-faults/tree/build/plant-sanitized, as the test
# command builds the unit tests.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD

# The suites start helpers on the fixed port 43829: run in a network namespace of our own.
if [ -z "${VELMORRA_PLANT_NETNS:-}" ]; then
  export VELMORRA_PLANT_NETNS=1
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$repo/tests/faults/plant-faults.sh" "$@"
  fi
  exec unshare -rn bash -c 'ip link set lo up && exec bash "$0" "$@"' "$repo/tests/faults/plant-faults.sh" "$@"
fi

list=tests/faults/plant-faults.list
only=""
baseline=1
rules=()  # options for tests/faults/sample-faults.py
while [ $# -gt 0 ]; do
  case $1 in
    --only) only=$2; shift 2 ;;
    --no-baseline) baseline=0; shift ;;
    --list) list=$2; shift 2 ;;
    --since|--sample|--seed) rules+=("$1" "$2"); shift 2 ;;
    --files)
      rules+=("$1"); shift
      while [ $# -gt 0 ] && [[ $1 != --* ]]; do rules+=("$1"); shift; done ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
by_rule=0
if [[ " ${rules[*]} " == *" --since "* || " ${rules[*]} " == *" --files "* ]]; then
  by_rule=1
elif [ ${#rules[@]} -gt 0 ]; then
  echo "--sample and --seed go with --since or --files" >&2
  exit 2
fi

work=$repo/build/plant-faults
tree=$work/tree
build=$tree/build/plant
sanitize=""
if [ "$by_rule" -eq 1 ]; then
  # As the test command runs the unit tests: a fault that reads out of bounds, overflows
  # or leaks is caught as it would be there.
  build=$tree/build/plant-sanitized sanitize="address;undefined"
fi
logs=$work/logs
began=$SECONDS
mkdir -p "$tree" "$logs"
rm -f "$logs"/*.log "$logs"/*.seconds

# --- The faults. Each has its file, the line to change, what it becomes and what it is (the
# list's description, or the rule); one made by rule also its line number, how it is shown
# and, for a known equivalent, why it is one. ---
files=() olds=() news=() whats=() numbers=() shown=() equivalent=()
add_record() {
  if [ -n "$file" ] || [ -n "$old" ] || [ -n "$new" ] || [ -n "$what" ]; then
    if [ -z "$file" ] || [ -z "$old" ] || [ -z "$new" ] || [ -z "$what" ]; then
      echo "$list: a record lacks file, line, with or what (near \"$file$what\")" >&2
      exit 2
    fi
    if [ -z "$only" ] || [[ "$file $what" == *"$only"* ]]; then
      files+=("$file") olds+=("$old") news+=("$new") whats+=("$what")
    fi
  fi
  file="" old="" new="" what=""
}
read_list() {
  file="" old="" new="" what=""
  while IFS= read -r row || [ -n "$row" ]; do
    case $row in
      '#'*) ;;
      '') add_record ;;
      'file: '*) file=${row#file: } ;;
      'line: '*) old=${row#line: } ;;
      'with: '*) new=${row#with: } ;;
      'what: '*) what=${row#what: } ;;
      *) echo "$list: cannot read: $row" >&2; exit 2 ;;
    esac
  done < "$list"
  add_record
}

# Made from the copy, so that they match the files they are planted in.
read_rule_made() {
  local made=$work/faults.txt number op show why
  /usr/bin/python3 tests/faults/sample-faults.py --tree "$tree" --repo "$repo" \
    --equivalent tests/faults/plant-faults.equivalent "${rules[@]}" > "$made" || exit 2
  while IFS=$'\x1f' read -r file number op old new show why; do
    if [ -z "$only" ] || [[ "$file $op" == *"$only"* ]]; then
      files+=("$file") numbers+=("$number") whats+=("$op") olds+=("$old") news+=("$new")
      shown+=("$show") equivalent+=("$why")
    fi
  done < "$made"
}

# --- The copy: the working tree's files as they are, committed or not. A file keeps its
# time unless its bytes changed, so the build stays incremental. ---
sync_tree() {
  local wanted=$work/files.txt path
  git ls-files -co --exclude-standard | while IFS= read -r path; do
    if [ -f "$path" ]; then echo "$path"; fi
  done > "$wanted"
  while IFS= read -r path; do
    if ! cmp -s "$path" "$tree/$path"; then
      mkdir -p "$(dirname "$tree/$path")"
      cp "$path" "$tree/$path"
    fi
  done < "$wanted"
  # Files gone from the working tree go from the copy too.
  (cd "$tree" && find . -type f -not -path './build/*' -not -path '*/node_modules/*' -not -path '*/__pycache__/*' \
      -not -path './tests/browser/artifacts/*' | sed 's|^\./||') | sort > "$work/copied.txt"
  sort "$wanted" | comm -23 "$work/copied.txt" - | while IFS= read -r path; do rm -f "$tree/$path"; done
}

kind_of() {
  case $1 in
    src/game/decode.*|src/game/json_reader.*|src/game/json_number.*|src/game/name_fold.*|src/game/utf8.*|\
    src/game/sanitize.*|src/game/snapshot_json.*) echo game-read ;;
    src/*) echo cxx ;;
    assets/connect.html) echo page ;;
    clients/web/*) echo library ;;
    *) echo other ;;
  esac
}

# --- Suites. Each prints nothing on success; on failure it prints what failed. ---
testbed=$build/velmorra-daze-testbed
product=$build/velmorra-daze
# Each suite's time limit; a run by rule sets them from the unchanged copy's times.
declare -A limits=([unit]=900 [differential]=900 [e2e]=2400 [reliability]=2400)
run_logged() {  # log-file seconds command...: the command's status, its output in the log
  local out=$1 limit=$2 status=0 start=$SECONDS pid
  shift 2
  timeout -k 10 "$limit" "$@" > "$out" 2>&1 &
  pid=$!
  wait "$pid" || status=$?
  # timeout leads a process group of its own: end what a crashed test left running in it
  # (a fault that aborts the unit tests leaves their fake game server behind).
  kill -KILL -- "-$pid" 2>/dev/null || true
  echo $((SECONDS - start)) > "$out.seconds"
  if [ $status -eq 124 ] || [ $status -eq 137 ]; then echo "TIMED OUT after $limit s" >> "$out"; fi
  return $status
}
timed_out() { tail -n 1 "$1" | grep -q '^TIMED OUT'; }

unit_suite() {
  local out=$1
  run_logged "$out" "${limits[unit]}" "$build/velmorra-tests" && return 0
  local first running
  first=$(grep -m1 -oP '^\[  FAILED  \] \K[^ ,]+' "$out" || true)
  if [ -z "$first" ]; then  # the run ended inside a test: a sanitizer, a crash or the time limit
    running=$(grep -oP '^\[ RUN      \] \K\S+' "$out" | tail -n 1 || true)
    first="${running:-(none named)} ($( (grep -m1 -oP '^SUMMARY: \K\S+: \S+|runtime error: .{0,60}' "$out" \
      || (timed_out "$out" && echo "timed out") || echo "ended") | head -n 1): see $out)"
  fi
  echo "unit test $first"
  return 1
}

pytest_suite() {  # log folder
  local out=$1 folder=$2
  (cd "$tree" && VELMORRA_TESTBED=$testbed VELMORRA_PRODUCT=$product \
    run_logged "$out" "${limits[${folder#tests/}]:-2400}" /usr/bin/python3 -m pytest -q -x -p no:cacheprovider "$folder") \
    && return 0
  local first
  first=$(grep -m1 -oP '^(FAILED|ERROR) \K.*?(?= - |$)' "$out" || true)
  if [ -z "$first" ] && timed_out "$out"; then first="(timed out: see $out)"; fi
  echo "${folder#tests/} test ${first:-(none named: see $out)}"
  return 1
}

differential_suite() {  # log
  local out=$1 first
  (cd "$tree" && run_logged "$out" "${limits[differential]}" /usr/bin/python3 tests/differential/run.py --seed 1 \
    --ours "$build/velmorra-differential") && return 0
  first=$(grep -m1 -oP '^DIFFERENCE: \K.*' "$out" || true)
  if [ -z "$first" ] && timed_out "$out"; then first="(timed out: see $out)"; fi
  echo "differential test ${first:-(no difference named: see $out)}"
  return 1
}

# The website library's checks against a stand-in window: seconds, where the browser
# suite takes minutes.
library_suite() {  # log
  local out=$1 first
  (cd "$tree" && run_logged "$out" 300 sh tests/library/run.sh --test-reporter=tap) && return 0
  first=$(grep -m1 -oP '^\s*not ok \d+ - \K.*' "$out" || true)
  echo "library test ${first:-(none named: see $out)}"
  return 1
}

browser_suite() {  # log prefix
  local prefix=$1 test_file out first
  for test_file in "$tree"/tests/browser/*.test.mjs; do
    case $test_file in */windows-exe.test.mjs) continue ;; esac
    out=$prefix-$(basename "$test_file" .test.mjs).log
    (cd "$tree/tests/browser" && VELMORRA_BROWSER=chromium VELMORRA_TESTBED=$testbed \
      run_logged "$out" 900 node --test --test-concurrency=1 --test-reporter=tap "$test_file") && continue
    first=$(grep -m1 -oP '^\s*not ok \d+ - \K.*' "$out" || true)
    echo "Chromium test $(basename "$test_file"): ${first:-(none named: see $out)}"
    return 1
  done
  return 0
}

# Builds the copy; prints why when it cannot.
build_tree() {  # log targets...
  local out=$1
  shift
  run_logged "$out" 3600 cmake --build "$build" -j2 --target "$@" && return 0
  echo "does not build (see $out)"
  return 1
}

# Runs the suites for one kind of change, stopping at the first that fails; prints the catch.
suites_for() {  # kind log-prefix
  local kind=$1 prefix=$2
  case $kind in
    cxx|game-read)
      build_tree "$prefix-build.log" velmorra-tests velmorra-daze velmorra-daze-testbed \
        $([ "$kind" = game-read ] && echo velmorra-differential) || return 2
      unit_suite "$prefix-unit.log" || return 1
      if [ "$kind" = game-read ]; then differential_suite "$prefix-differential.log" || return 1; fi
      pytest_suite "$prefix-e2e.log" tests/e2e || return 1
      pytest_suite "$prefix-reliability.log" tests/reliability || return 1 ;;
    page)
      build_tree "$prefix-build.log" velmorra-daze-testbed || return 2
      browser_suite "$prefix-browser" || return 1 ;;
    library)
      library_suite "$prefix-library.log" || return 1
      browser_suite "$prefix-browser" || return 1 ;;
  esac
  return 0
}

# --- Prepare ---
echo "Copying the tree to ${tree#$repo/}"
sync_tree
if [ "$by_rule" -eq 1 ]; then read_rule_made; else read_list; fi
if [ ${#files[@]} -eq 0 ]; then echo "no fault matches" >&2; exit 2; fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= "-DVELMORRA_SANITIZE=$sanitize" >"$logs/configure.log" 2>&1 \
    || { echo "cannot configure the copy (see $logs/configure.log)"; exit 1; }
fi
kinds=$(for f in "${files[@]}"; do kind_of "$f"; done | sort -u)
if grep -qx other <<<"$kinds"; then
  for f in "${files[@]}"; do
    [ "$(kind_of "$f")" = other ] && echo "$list: no suite covers $f" >&2
  done
  exit 2
fi
if grep -qE '^(page|library)$' <<<"$kinds" && [ ! -d "$tree/tests/browser/node_modules" ]; then
  if [ -d tests/browser/node_modules ]; then
    ln -s "$repo/tests/browser/node_modules" "$tree/tests/browser/node_modules"
  else
    (cd "$tree/tests/browser" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1 \
      npm ci --no-audit --no-fund --loglevel=error >"$logs/npm.log" 2>&1) \
      || { echo "npm ci failed (see $logs/npm.log)"; exit 1; }
  fi
fi
echo "Building the copy"
build_tree "$logs/build.log" velmorra-tests velmorra-daze velmorra-daze-testbed >/dev/null \
  || { echo "the unchanged copy does not build (see $logs/build.log)"; exit 1; }

if [ "$baseline" -eq 1 ]; then
  echo "Running the suites on the unchanged copy"
  # The game read's suites are the other C++ sources' and one more.
  for kind in game-read cxx page; do
    if [ $kind = page ] && ! grep -qE '^(page|library)$' <<<"$kinds"; then continue; fi
    if [ $kind = game-read ] && ! grep -qx game-read <<<"$kinds"; then continue; fi
    if [ $kind = cxx ] && { ! grep -qx cxx <<<"$kinds" || grep -qx game-read <<<"$kinds"; }; then continue; fi
    set +e
    why=$(suites_for $kind "$logs/baseline-$kind")
    status=$?
    set -e
    if [ $status -ne 0 ]; then
      echo "The suites fail without any fault planted: $why"
      exit 1
    fi
  done
  if [ "$by_rule" -eq 1 ]; then
    for suite in unit differential e2e reliability; do
      for taken in "$logs"/baseline-*-"$suite".log.seconds; do
        if [ -f "$taken" ]; then limits[$suite]=$((3 * $(cat "$taken") + 60)); fi
      done
    done
  fi
fi

# --- Plant each fault in turn ---
# The file as copied is kept aside while a fault is in it, and put back after.
pristine=$work/pristine
restore() {
  [ -n "${planted:-}" ] && cp "$pristine" "$tree/$planted"
  planted=""
}
trap restore EXIT
plant() {  # index: changes the copy's file, or sets why_not
  local i=$1 target=$tree/${files[$1]} count found
  if [ "$by_rule" -eq 1 ]; then
    found=$(sed -n "${numbers[$i]}p" "$target")
    if [ "$found" != "${olds[$i]}" ]; then why_not="line ${numbers[$i]} is no longer the line read"; return 1; fi
  else
    count=$(grep -cxF -- "${olds[$i]}" "$target" || true)
    if [ "$count" != 1 ]; then why_not="the line to change occurs $count times"; return 1; fi
  fi
  cp "$target" "$pristine"
  planted=${files[$i]}
  AT=${numbers[$i]:-0} OLD=${olds[$i]} NEW=${news[$i]} awk '
    ENVIRON["AT"] > 0 ? NR == ENVIRON["AT"] : $0 == ENVIRON["OLD"] { print ENVIRON["NEW"]; next } { print }
  ' "$pristine" > "$target"
}

passed=0 failed=0 survived=0 unbuilt=0 known=0
total=${#files[@]}
for i in "${!files[@]}"; do
  n=$((i + 1))
  file=${files[$i]} what=${whats[$i]}
  if [ "$by_rule" -eq 1 ]; then
    label="[$n/$total] $file:${numbers[$i]} $what: ${shown[$i]}"
    if [ -n "${equivalent[$i]}" ]; then
      echo "$label -- equivalent: ${equivalent[$i]}"
      known=$((known + 1))
      continue
    fi
  else
    label="[$n/$total] $file: $what"
  fi
  if ! plant "$i"; then
    echo "FAILED  $label -- $why_not"
    failed=$((failed + 1))
    continue
  fi
  fault_began=$SECONDS
  set +e
  why=$(suites_for "$(kind_of "$file")" "$logs/fault-$n")
  status=$?
  set -e
  restore
  took=$((SECONDS - fault_began))
  if [ "$by_rule" -eq 1 ]; then
    case $status in
      1) echo "$label -- caught by $why (${took} s)"; passed=$((passed + 1)) ;;
      0) echo "$label -- SURVIVED (${took} s)"; survived=$((survived + 1)) ;;
      *) echo "$label -- not built (see $logs/fault-$n-build.log)"; unbuilt=$((unbuilt + 1)) ;;
    esac
    continue
  fi
  case $status in
    1) echo "caught  $label -- by $why (${took} s)"; passed=$((passed + 1)) ;;
    0) echo "MISSED  $label -- every suite passed (${took} s)"; failed=$((failed + 1)) ;;
    *) echo "FAILED  $label -- $why"; failed=$((failed + 1)) ;;
  esac
done

# The copy is left as the working tree is, built, ready for the next run.
build_tree "$logs/build-after.log" velmorra-tests velmorra-daze velmorra-daze-testbed >/dev/null || true
elapsed=$((SECONDS - began))
printf 'Run time %d:%02d\n' $((elapsed / 60)) $((elapsed % 60))
if [ "$by_rule" -eq 1 ]; then
  [ "$known" -gt 0 ] && echo "$known known equivalent, not run"
  [ "$failed" -gt 0 ] && echo "$failed could not be planted"
  echo "$passed caught, $survived survived, $unbuilt not built"
  [ "$survived" -eq 0 ] && [ "$failed" -eq 0 ]
  exit
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
