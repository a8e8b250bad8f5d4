#!/usr/bin/env bash
# Installs what zelqa needs on a Debian 12 machine (only what is missing),
# builds and installs the package, and runs its example.
#   bash tools/setup.sh            everything
#   bash tools/setup.sh --deps     only the system packages
set -euo pipefail
cd "$(dirname "$0")/.."
# Compile the package's sources in parallel.
export MAKEFLAGS="${MAKEFLAGS:--j$(nproc)}"

pkgs=(r-base-dev r-cran-rcpp r-cran-rcppeigen r-cran-testthat r-cran-callr r-cran-withr
      libhdf5-dev libspectra-dev hdf5-tools r-cran-hdf5r python3-h5py libopenblas0-openmp)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
[ "${1:-}" = "--deps" ] && exit 0

R CMD INSTALL --preclean --no-test-load . >/dev/null 2>&1 || R CMD INSTALL --preclean --no-test-load .
Rscript tools/example.R
