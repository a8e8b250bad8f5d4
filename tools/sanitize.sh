#!/usr/bin/env bash
# Runs test files under AddressSanitizer and UndefinedBehaviorSanitizer (a
# developer's tool, not part of CI). Builds the package and the test-only
# modules with gcc's -fsanitize=address,undefined into a library and a module
# cache of their own (.asanlib/ in the work tree; the flags reach R CMD
# INSTALL and R CMD SHLIB through a Makevars file given as R_MAKEVARS_USER,
# whose content is part of the modules' cache key), then runs the test files
# whose names match the filter with the sanitizers' runtime preloaded: R
# itself is not built with them.
#
#   bash tools/sanitize.sh 'chunk-io|create-faults'
#
# Every process of the run (the child processes of the tests too) writes its
# reports to a file of its own under .asanlib/reports/. Leaks are not looked
# for: R keeps what it allocates until it exits. A report does not stop the
# process (the code is built to recover), so a run gathers them all. Ends
# with a summary: the tests' "N passed, N failed" line and the number of
# sanitizer reports with the first line of each; exits non-zero when a test
# failed or any report was written.
#
# Environment: ZELQA_SANITIZE_LIB (default .asanlib/ in the work tree),
# MAKEFLAGS (default -j<cores>).
set -euo pipefail
cd "$(dirname "$0")/.."
export MAKEFLAGS="${MAKEFLAGS:--j$(nproc)}"
bash tools/setup.sh --deps

lib="${ZELQA_SANITIZE_LIB:-$PWD/.asanlib}"
mkdir -p "$lib"
lib=$(cd "$lib" && pwd)
export ZELQA_TEST_LIB="$lib"
export ZELQA_TEST_CACHE="$lib/module-cache"
mkdir -p "$ZELQA_TEST_CACHE"

cc=$(R CMD config CC | awk '{print $1}')
case "$($cc --version 2>/dev/null | head -1)" in
  *gcc*|*GCC*) ;;
  *) echo "tools/sanitize.sh: R's compiler ($cc) is not gcc"; exit 2 ;;
esac
asan_rt=$($cc -print-file-name=libasan.so)
ubsan_rt=$($cc -print-file-name=libubsan.so)
if [ ! -e "$asan_rt" ] || [ ! -e "$ubsan_rt" ]; then
  echo "tools/sanitize.sh: the sanitizers' runtime libraries (libasan, libubsan) were not found:" \
       "install gcc's (Debian: libasan8 libubsan1)"
  exit 2
fi

# The flags of every compile and link of the package and the modules.
san="-fsanitize=address,undefined -fsanitize-recover=address -fno-omit-frame-pointer -g -O1"
cat > "$lib/Makevars" <<EOF
SAN = $san
CFLAGS += \$(SAN)
CXXFLAGS += \$(SAN)
CXX11FLAGS += \$(SAN)
CXX14FLAGS += \$(SAN)
CXX17FLAGS += \$(SAN)
CXX20FLAGS += \$(SAN)
LDFLAGS += -fsanitize=address,undefined
EOF
export R_MAKEVARS_USER="$lib/Makevars"

build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
mkdir "$build/zelqa"
cp -r DESCRIPTION NAMESPACE R src corvane configure cleanup "$build/zelqa/"
mkdir "$build/zelqa/tools" && cp tools/hdf5-flags.sh "$build/zelqa/tools/"
rm -f "$build/zelqa/src/Makevars"
find "$build/zelqa" \( -name '*.o' -o -name '*.so' \) -delete
# The reports need the library's debugging information (file and line).
ZELQA_KEEP_DEBUG=1 R CMD INSTALL --no-test-load -l "$lib" "$build/zelqa" > "$lib/install.log" 2>&1 \
  || { tail -50 "$lib/install.log"; echo "0 passed, 1 failed"; exit 1; }

reports="$lib/reports"
rm -rf "$reports"
mkdir -p "$reports"
export LANG=C.UTF-8 LC_ALL=C.UTF-8
# The ASan runtime must come first in the process: R is not built with it.
export LD_PRELOAD="$asan_rt $ubsan_rt${LD_PRELOAD:+ $LD_PRELOAD}"
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=0:detect_odr_violation=0:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=0:log_path=$reports/ubsan"

log="$lib/test-output.log"
set +e
Rscript tests/run_tests.R "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e

# Reports that reached the output rather than a file (a process that
# replaced its environment) count too.
echo
echo "== Sanitizer summary"
files=$(find "$reports" -type f | sort)
count=0
for f in $files; do
  n=$(grep -cE '^(==[0-9]+==ERROR: |.*: runtime error: )' "$f" || true)
  [ "$n" -eq 0 ] && n=1
  count=$((count + n))
  echo "$(basename "$f"): $(grep -m1 -E '(ERROR: |runtime error: )' "$f" || head -1 "$f")"
done
stray=$(grep -cE '==[0-9]+==ERROR: [A-Za-z]*Sanitizer|: runtime error: ' "$log" || true)
if [ "$stray" -gt 0 ]; then
  count=$((count + stray))
  echo "reports in the output: $stray"
  grep -m5 -E '==[0-9]+==ERROR: [A-Za-z]*Sanitizer|: runtime error: ' "$log" || true
fi
echo "sanitizer reports: $count (files under $reports)"
tail -1 "$log" | grep -E 'passed, [0-9]+ failed' || echo "the tests did not finish (see $log)"
if [ "$status" -ne 0 ] || [ "$count" -gt 0 ]; then exit 1; fi
exit 0
