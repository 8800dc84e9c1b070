#!/usr/bin/env bash
# Plants each fault of scripts/plant-faults.list, one at a time, in a copy of the tree
# (build/plant-faults/tree), rebuilds it incrementally and runs the suites that cover the
# changed file until one fails: C++ sources the unit tests, then the end-to-end and then
# the reliability suite (the game read's sources also the differential test against the Go
# reference, on a fixed seed, after the unit tests); the pairing page and the website's
# library the browser suite in Chromium. Each fault is reported caught (by which test) or
# missed, and the run ends with "N passed, M failed"; a missed fault, or one that cannot be
# planted or built, fails.
#
#   scripts/plant-faults.sh [--only TEXT] [--no-baseline] [--list FILE]
#
# --only runs the faults whose file or description contains TEXT. Before planting, the same
# suites run on the unchanged copy, which must pass (--no-baseline skips that). Not part of
# the test command: a full run takes about fifty minutes. Logs go to build/plant-faults/logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

# The suites start helpers on the fixed port 43829: run in a network namespace of our own.
if [ -z "${VELMORRA_PLANT_NETNS:-}" ]; then
  export VELMORRA_PLANT_NETNS=1
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$repo/scripts/plant-faults.sh" "$@"
  fi
  exec unshare -rn bash -c 'ip link set lo up && exec bash "$0" "$@"' "$repo/scripts/plant-faults.sh" "$@"
fi

list=scripts/plant-faults.list
only=""
baseline=1
while [ $# -gt 0 ]; do
  case $1 in
    --only) only=$2; shift 2 ;;
    --no-baseline) baseline=0; shift ;;
    --list) list=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

work=$repo/build/plant-faults
tree=$work/tree
build=$tree/build/plant
logs=$work/logs
began=$SECONDS
mkdir -p "$tree" "$logs"
rm -f "$logs"/*.log

# --- The list: file, line, with, what per record ---
files=() olds=() news=() whats=()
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
if [ ${#files[@]} -eq 0 ]; then echo "no fault matches" >&2; exit 2; fi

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
run_logged() {  # log-file seconds command...: the command's status, its output in the log
  local out=$1 limit=$2
  shift 2
  timeout -k 10 "$limit" "$@" > "$out" 2>&1
}

unit_suite() {
  local out=$1
  run_logged "$out" 900 "$build/velmorra-tests" --gtest_brief=1 && return 0
  local first
  first=$(grep -m1 -oP '^\[  FAILED  \] \K[^ ,]+' "$out" || true)
  echo "unit test ${first:-(none named: see $out)}"
  return 1
}

pytest_suite() {  # log folder
  local out=$1 folder=$2
  (cd "$tree" && VELMORRA_TESTBED=$testbed VELMORRA_PRODUCT=$product \
    run_logged "$out" 2400 /usr/bin/python3 -m pytest -q -x -p no:cacheprovider "$folder") && return 0
  local first
  first=$(grep -m1 -oP '^(FAILED|ERROR) \K.*?(?= - |$)' "$out" || true)
  echo "${folder#tests/} test ${first:-(none named: see $out)}"
  return 1
}

differential_suite() {  # log
  local out=$1 first
  (cd "$tree" && run_logged "$out" 900 /usr/bin/python3 tests/differential/run.py --seed 1 \
    --ours "$build/velmorra-differential") && return 0
  first=$(grep -m1 -oP '^DIFFERENCE: \K.*' "$out" || true)
  echo "differential test ${first:-(no difference named: see $out)}"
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
      browser_suite "$prefix-browser" || return 1 ;;
  esac
  return 0
}

# --- Prepare ---
echo "Copying the tree to ${tree#$repo/}"
sync_tree
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= >"$logs/configure.log" 2>&1 \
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
fi

# --- Plant each fault in turn ---
passed=0 failed=0
restore() {
  [ -n "${planted:-}" ] && cp "$repo/$planted" "$tree/$planted"
  planted=""
}
trap restore EXIT
total=${#files[@]}
for i in "${!files[@]}"; do
  n=$((i + 1))
  file=${files[$i]} old=${olds[$i]} new=${news[$i]} what=${whats[$i]}
  label="[$n/$total] $file: $what"
  target=$tree/$file
  count=$(grep -cxF -- "$old" "$target" || true)
  if [ "$count" != 1 ]; then
    echo "FAILED  $label -- the line to change occurs $count times"
    failed=$((failed + 1))
    continue
  fi
  planted=$file
  OLD=$old NEW=$new awk '$0 == ENVIRON["OLD"] { print ENVIRON["NEW"]; next } { print }' "$repo/$file" > "$target"
  fault_began=$SECONDS
  set +e
  why=$(suites_for "$(kind_of "$file")" "$logs/fault-$n")
  status=$?
  set -e
  restore
  took=$((SECONDS - fault_began))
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
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
