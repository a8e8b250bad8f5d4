#!/usr/bin/env bash
# Runs the test suite against the current sources: installs what is missing,
# builds the package into a private library and runs tests/run_tests.R, which
# ends with the line "N passed, N failed" and exits non-zero on a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
# Compile the package's sources in parallel.
export MAKEFLAGS="${MAKEFLAGS:--j$(nproc)}"
bash tools/setup.sh --deps

export ZELQA_TEST_LIB="${ZELQA_TEST_LIB:-$PWD/.testlib}"
mkdir -p "$ZELQA_TEST_LIB"
# Build from a copy, so that several builds of one work tree never share
# object files.
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
mkdir "$build/zelqa"
cp -r DESCRIPTION NAMESPACE R src corvane configure cleanup "$build/zelqa/"
mkdir "$build/zelqa/tools" && cp tools/hdf5-flags.sh "$build/zelqa/tools/"
rm -f "$build/zelqa/src/Makevars"
find "$build/zelqa" \( -name '*.o' -o -name '*.so' \) -delete
R CMD INSTALL --no-test-load -l "$ZELQA_TEST_LIB" "$build/zelqa" > "$ZELQA_TEST_LIB/install.log" 2>&1 \
  || { tail -50 "$ZELQA_TEST_LIB/install.log"; echo "0 passed, 1 failed"; exit 1; }

# Non-ASCII identifiers must read back as UTF-8.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
log="$ZELQA_TEST_LIB/test-output.log"
set +e
Rscript tests/run_tests.R "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
# HDF5's own diagnostics must never reach the user.
if grep -q "HDF5-DIAG" "$log"; then
  echo "HDF5 diagnostic printing appeared in the test output"
  [ "$status" -eq 0 ] && { echo "0 passed, 1 failed"; status=1; }
fi
exit "$status"
