#!/usr/bin/env bash
# Builds the extension modules with AddressSanitizer and
# UndefinedBehaviorSanitizer into their own environment (.venv-san, CMake
# build folder under build-san/) and runs the test suite on that build.  Any
# sanitizer report fails the run.  Set-up goes through tools/setup.sh, so
# everything the package needs is installed as for the ordinary build.
# Arguments are passed on to pytest (default: the whole suite).
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=.venv-san
SAN_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g"
KELVOREQ_VENV=$VENV bash tools/setup.sh \
    "--config-settings=build-dir=build-san/{wheel_tag}" \
    "--config-settings=cmake.build-type=RelWithDebInfo" \
    "--config-settings=cmake.define.CMAKE_CXX_FLAGS=$SAN_FLAGS" \
    "--config-settings=cmake.define.CMAKE_MODULE_LINKER_FLAGS=-fsanitize=address,undefined"

# The interpreter is not instrumented: the runtimes must be loaded first.
preload=
for lib in libasan.so libubsan.so; do
    path=$(g++ -print-file-name="$lib")
    [ -f "$path" ] || { echo "sanitize: $lib not found (g++ -print-file-name)" >&2; exit 1; }
    preload="$preload${preload:+ }$path"
done

# Reports of every process (child interpreters of the suite too) land in
# files here, so that none can be swallowed by a test capturing output.
reports=$(pwd)/build-san/reports
rm -rf "$reports"
mkdir -p "$reports"
log=$reports/pytest.out

status=0
# PYTHONMALLOC=malloc: every Python object comes from malloc, which the
# sanitizer watches, instead of the interpreter's own arenas.  Leak checks
# are off: the interpreter keeps much alive until exit on purpose.
LD_PRELOAD="$preload" \
PYTHONMALLOC=malloc \
ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:log_path=$reports/asan" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
MPLBACKEND=Agg \
    "$VENV/bin/python" -m pytest -p no:cacheprovider -q "${@:-tests}" 2>&1 | tee "$log" || status=$?

found=0
for f in "$reports"/asan.* "$reports"/ubsan.*; do
    [ -e "$f" ] || continue
    found=1
    echo "==== sanitizer report: $f" >&2
    cat "$f" >&2
done
if grep -q -E "runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer" "$log"; then
    echo "sanitize: sanitizer report in the test output" >&2
    found=1
fi
if [ "$found" -ne 0 ]; then
    echo "sanitize: FAILED: sanitizer reports above" >&2
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "sanitize: FAILED: the test suite failed under the sanitizers (exit $status)" >&2
    exit "$status"
fi
echo "sanitize: passed, no sanitizer reports"
