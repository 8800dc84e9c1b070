#!/usr/bin/env bash
# Installs what is missing, builds every variant and runs every test suite:
# unit tests under ASan+UBSan, the differential test of the game read against
# the Go reference (tests/oracle), the three fuzz targets, the HTTP-level
# end-to-end suite against the optimised and the sanitizer builds, the browser
# suite in Chromium and Firefox, and the Windows build under Wine (its unit
# tests, and the end-to-end, game-fault and browser suites against its testbed),
# its signing and a second build of it elsewhere that must give the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

began=$SECONDS
# Each step says when it began, so a slow run shows where its time went.
step() { printf '\n=== [%d:%02d] %s\n' $(((SECONDS - began) / 60)) $(((SECONDS - began) % 60)) "$*"; }

step "Debug build (AddressSanitizer + UndefinedBehaviorSanitizer) and unit tests"
cmake --preset debug >/dev/null
cmake --build --preset debug
ctest --preset debug

step "Release build"
cmake --preset release >/dev/null
# The unit tests run in the sanitizer builds; here only the programs the suites start.
cmake --build --preset release --target velmorra-daze velmorra-daze-testbed velmorra-differential

step "Differential test: our game read against the Go reference, 20,000 seeded documents"
(cd tests/oracle && GOCACHE="$PWD/../../build/differential/go-cache" GOPROXY=off GOFLAGS=-mod=mod CGO_ENABLED=0 \
  go test .)
/usr/bin/python3 tests/differential/run.py

step "Fuzzers (libFuzzer, clang-14): the game read, the request path and the pairing, each over its corpus and then a minute with its dictionary"
sh fuzz/run.sh

step "End-to-end over HTTP: release build"
/usr/bin/python3 -m pytest -q tests/e2e
step "End-to-end over HTTP: sanitizer build"
VELMORRA_TESTBED=build/debug/velmorra-daze-testbed VELMORRA_PRODUCT=build/debug/velmorra-daze \
  /usr/bin/python3 -m pytest -q tests/e2e

step "Reliability over HTTP: game faults, floods, time limits, hostile senders, slowhttptest, secrets (release and sanitizer builds)"
/usr/bin/python3 -m pytest -q tests/reliability
VELMORRA_TESTBED=build/debug/velmorra-daze-testbed VELMORRA_PRODUCT=build/debug/velmorra-daze \
  /usr/bin/python3 -m pytest -q tests/reliability --ignore=tests/reliability/test_slowhttptest.py

step "ThreadSanitizer build: unit, end-to-end and reliability suites"
cmake --preset tsan >/dev/null
cmake --build --preset tsan
rm -rf build/tsan/reports && mkdir -p build/tsan/reports
tsan="halt_on_error=1 log_path=$PWD/build/tsan/reports/tsan"
TSAN_OPTIONS="$tsan" ctest --preset tsan
TSAN_OPTIONS="$tsan" VELMORRA_TESTBED=build/tsan/velmorra-daze-testbed VELMORRA_PRODUCT=build/tsan/velmorra-daze \
  /usr/bin/python3 -m pytest -q tests/e2e tests/reliability \
  --ignore=tests/reliability/test_hostile.py --ignore=tests/reliability/test_slowhttptest.py
if ls build/tsan/reports/tsan.* >/dev/null 2>&1; then cat build/tsan/reports/tsan.*; exit 1; fi

# Through bash and sh, not their run bits: a script that lost its bit, or went missing,
# fails the run instead of dropping its suites.
step "Website library: each check against a stand-in window, StrykerJS over them (at least 95% killed); the package from a site project's side"
sh tests/library/run.sh
sh tests/library/mutation.sh
sh tests/consumer/run.sh

step "Browser suite (Chromium and Firefox ESR)"
sh tests/browser/run.sh

step "Windows build: helper, testbed and unit tests"
bash packaging/windows/build.sh --tests
# Wine makes the programs' sockets in its server. A server left from a run in another
# network namespace would put them there, and a server can keep a socket of a program
# that an earlier suite killed, which the next suite would see as a helper still
# running: each Windows suite starts on a server of its own.
fresh_wine_server() { tests/wine/run-exe.sh --stop; tests/wine/run-exe.sh --keep-server; }
fresh_wine_server
trap 'tests/wine/run-exe.sh --stop' EXIT
step "Unit tests of the Windows build under Wine"
tests/wine/run-unit-tests.sh build/windows/velmorra-tests.exe
windows=(VELMORRA_RUNNER=tests/wine/run-exe.sh VELMORRA_PLATFORM=windows
  VELMORRA_TESTBED=build/windows/velmorra-daze-testbed.exe VELMORRA_PRODUCT=build/windows/velmorra-daze.exe)
step "End-to-end over HTTP: Windows build under Wine"
env "${windows[@]}" /usr/bin/python3 -m pytest -q tests/e2e
step "Reliability over HTTP: game-fault soak, time limits, hostile senders and secrets, Windows build under Wine"
fresh_wine_server
env "${windows[@]}" /usr/bin/python3 -m pytest -q tests/reliability/test_game_faults.py \
  tests/reliability/test_limits.py tests/reliability/test_hostile.py tests/reliability/test_no_secrets.py
step "Windows release inputs and bill of materials: CycloneDX's validator for the package suite"
# The package suite below refuses a changed source download and validates the bill with it.
npm ci --prefix tests/package/sbom --no-audit --no-fund --loglevel=error
step "Windows release package: contents, resources, signing, TLS client"
fresh_wine_server
/usr/bin/python3 -m pytest -q tests/package
step "Windows executables in the browser"
fresh_wine_server
(cd tests/browser && VELMORRA_WINDOWS_EXE="$PWD/../../build/windows/velmorra-daze.exe" \
  VELMORRA_WINDOWS_TESTBED="$PWD/../../build/windows/velmorra-daze-testbed.exe" \
  node --test --test-concurrency=1 windows-exe.test.mjs)
step "Windows release rebuilt in another folder: the same bytes"
packaging/windows/check-reproducible.sh
step "All suites passed"
