#!/usr/bin/env bash
# Builds the package tarball and runs R CMD check --no-manual on it, test suite
# included. Fails when the check reports an ERROR or a WARNING. Prints the
# check's summary and the suite's "N passed, N failed" line.
set -euo pipefail
cd "$(dirname "$0")/.."
export MAKEFLAGS="${MAKEFLAGS:--j$(nproc)}"
bash tools/setup.sh --deps
export LANG=C.UTF-8 LC_ALL=C.UTF-8

work=$(mktemp -d)
# Readable by others, so that the suite's test run as another user reaches the
# check's library.
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
src=$PWD
( cd "$work" && R CMD build --no-build-vignettes "$src" > build.log 2>&1 ) \
  || { cat "$work/build.log"; echo "0 passed, 1 failed"; exit 1; }
tarball=$(ls "$work"/zelqa_*.tar.gz)
set +e
( cd "$work" && _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual "$tarball" > check.log 2>&1 )
set -e
# What the check found, without the lines that passed.
grep -v -E '^\* checking .* \.\.\. OK$' "$work/check.log" || true
rout=$(ls "$work"/zelqa.Rcheck/tests/run_tests.Rout* 2>/dev/null | head -1 || true)
count=""
[ -n "$rout" ] && count=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$rout" | tail -1 || true)
if grep -q -E '^Status: .*(ERROR|WARNING)' "$work/check.log" || ! grep -q '^Status: ' "$work/check.log"; then
  if [ -n "$rout" ]; then
    # Each failing test's report, then the end of the run.
    awk '/^(Failure|Error) \(/ { on = 1 } on { print } /^──/ && on { on = 0 }' "$rout" | head -300
    tail -12 "$rout"
  fi
  echo "R CMD check reported an ERROR or a WARNING"
  echo "${count:-0 passed, 1 failed}" | sed -E 's/, 0 failed$/, 1 failed/'
  exit 1
fi
echo "${count:-0 passed, 0 failed}"
