#!/usr/bin/env bash
# Compiles every source unit of the package (and every test-only module) with
# -fsyntax-only against the HDF5 headers of the next Debian release (HDF5
# 1.14), with the package's own compile flags, in parallel. The headers come
# from that release's libhdf5-dev, downloaded with a private apt configuration
# (tools/private-apt.sh) from the archive this machine already uses, and
# unpacked with dpkg -x into a temporary folder: the machine's apt state and
# installed packages stay as they are.
#
# Exit status: 0 when every unit compiles, 1 when one does not, 2 when the
# archive or the package cannot be reached (the check is skipped, not passed).
# Environment: ZELQA_HEADERS_SUITE (default trixie), ZELQA_HEADERS_JOBS.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
suite=${ZELQA_HEADERS_SUITE:-trixie}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

skip() {
  echo "HDF5 headers check: $1; skipped (not run, not passed)"
  exit 2
}

# R, Rcpp, RcppEigen and Spectra (the package's other headers).
bash tools/setup.sh --deps || skip "the package's dependencies cannot be installed"

# shellcheck source=tools/private-apt.sh
. tools/private-apt.sh
private_apt_setup "$work/apt" "$suite" || skip "no Debian archive in this machine's apt sources"
# The download runs as root when this is root: the folders are private anyway.
PRIVATE_APT+=(-o "APT::Sandbox::User=root" -o "Acquire::http::Timeout=30" -o "Acquire::Retries=1" -q)
timeout 180 apt-get "${PRIVATE_APT[@]}" update > "$work/update.log" 2>&1 \
  && ! grep -q -E '^(W|E): Failed to fetch' "$work/update.log" \
  || { tail -3 "$work/update.log"; skip "the Debian archive ($suite) cannot be reached"; }
mkdir "$work/deb"
# libhdf5-dev carries the C and the C++ headers; they include nothing from the
# packages it depends on.
( cd "$work/deb" && timeout 180 apt-get "${PRIVATE_APT[@]}" download libhdf5-dev ) > "$work/download.log" 2>&1 \
  || { tail -3 "$work/download.log"; skip "libhdf5-dev of $suite cannot be downloaded"; }
for d in "$work"/deb/*.deb; do
  dpkg -x "$d" "$work/root" || { echo "HDF5 headers check: cannot unpack $(basename "$d")"; exit 1; }
done
inc=$(dirname "$(find "$work/root" -name H5Cpp.h | head -1)")
[ -f "$inc/H5public.h" ] || { echo "HDF5 headers check: the package holds no H5Cpp.h"; exit 1; }
version=$(sed -n 's/^#define H5_VERS_INFO *"HDF5 library version: *\([0-9.]*\).*/\1/p' "$inc/H5public.h")

# The package's flags: R's compiler and flags, Rcpp and RcppEigen, and what
# src/Makevars.in adds (OpenMP, the package's include folders and defines).
makeconf="$(R RHOME)/etc/Makeconf"
openmp=$(sed -n 's/^SHLIB_OPENMP_CXXFLAGS *= *//p' "$makeconf")
read -r -a cxx <<< "$(R CMD config CXX)"
read -r -a cxxflags <<< "$(R CMD config CXXFLAGS) $openmp"
read -r -a rflags <<< "$(R CMD config --cppflags) $(R CMD config CPPFLAGS)"
rcpp=$(Rscript -e 'cat(system.file("include", package = "Rcpp"))')
eigen=$(Rscript -e 'cat(system.file("include", package = "RcppEigen"))')
pkg=$(sed -n 's/^PKG_CPPFLAGS *= *//p' src/Makevars.in | sed -e "s|@HDF5_CPPFLAGS@|-I$inc|")
read -r -a pkgflags <<< "$pkg"
# R puts the package's flags first, then R's own, then the LinkingTo folders.
common=("${rflags[@]}" "-I$rcpp" "-I$eigen" "${cxxflags[@]}" -fsyntax-only)

# One line per unit: the folder to compile in, then the file. The test-only
# modules, the longest to compile, go first.
units=$work/units
: > "$units"
for f in tests/module/*.cpp; do echo "tests/module $(basename "$f")" >> "$units"; done
for f in $(cd src && find . -name '*.cpp' | sort); do echo "src ${f#./}" >> "$units"; done
n=$(wc -l < "$units")

export root work
compile_unit() {
  local dir=$1 file=$2 flags log
  log="$work/log/${dir//\//_}_${file//\//_}.log"
  if [ "$dir" = src ]; then
    flags=("${pkgflags[@]}")
  else
    # The flags the test suite builds the modules with.
    flags=("-I$root/corvane" "-I$root/src" "-I$root/tests/module" "-I$inc"
           -DRCPP_DEMANGLER_ENABLED=0 -DUSE_FC_LEN_T -DCORVANE_TEST_SEAM)
  fi
  if ( cd "$root/$dir" && "${cxx[@]}" "${flags[@]}" "${common[@]}" "$file" ) > "$log" 2>&1; then
    echo "ok $dir/$file"
  else
    echo "FAILED $dir/$file"
    head -40 "$log"
  fi
}
mkdir "$work/log"
# Arrays cannot be exported: hand them over through a sourced file.
declare -p cxx pkgflags common inc > "$work/flags.sh"
export -f compile_unit
jobs=${ZELQA_HEADERS_JOBS:-$(nproc)}
start=$(date +%s)
xargs -P "$jobs" -L 1 bash -c '. "$work/flags.sh"; compile_unit "$0" "$1"' < "$units" > "$work/result.log"
failed=$(grep -c '^FAILED ' "$work/result.log")
grep -v '^ok ' "$work/result.log"
echo "HDF5 headers check: $((n - failed)) of $n units compile against HDF5 $version ($suite headers) in $(( $(date +%s) - start )) s"
[ "$failed" -eq 0 ]
