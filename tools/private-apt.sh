# Sourced by bash scripts: a private apt configuration for another suite of the
# Debian archive this machine already uses, so that its packages and source
# packages can be downloaded without touching the machine's own apt state.
#
#   private_apt_setup DIR SUITE [TYPES]
#
# Reads the archive's URIs from the machine's sources (deb822 files under
# /etc/apt/sources.list.d/ and the one-line /etc/apt/sources.list): the entries
# whose suite is this machine's release (not its -security or -updates suites).
# Writes a source entry for SUITE (TYPES: "deb" by default, "deb deb-src" for
# source packages too; the same components and keyring), keeps lists, cache and an empty dpkg status under DIR, and sets the
# array PRIVATE_APT to the options to pass to apt-get. Returns non-zero, with a
# message, when the machine's sources name no such archive.

private_apt_setup() {
  local dir=$1 suite=$2 types=${3:-deb} codename="" f uris="" comps="" signed=""
  codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
  if [ -z "$codename" ]; then
    echo "private apt: this machine names no Debian release" >&2
    return 1
  fi
  # deb822 stanzas: the first stanza of type deb whose suites include the
  # release itself.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    read -r uris comps signed < <(awk -v rel="$codename" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " rel " ") && uris != "" && !done) {
          gsub(/ /, ",", uris); gsub(/ /, ",", comps)
          print uris, comps, (signed == "" ? "-" : signed); done = 1
        }
        types = suites = uris = comps = signed = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      { key = $1; sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
        if (key == "Types") types = $0
        else if (key == "Suites") suites = $0
        else if (key == "URIs") uris = $0
        else if (key == "Components") comps = $0
        else if (key == "Signed-By") signed = $0 }
      END { flush() }' "$f")
    [ -n "$uris" ] && break
  done
  # One-line format: "deb [options] URI SUITE COMPONENTS...".
  if [ -z "$uris" ] && [ -f /etc/apt/sources.list ]; then
    read -r uris comps signed < <(awk -v rel="$codename" '
      $1 == "deb" {
        signed = "-"; i = 2
        if ($2 ~ /^\[/) {
          while (i <= NF) { if ($i ~ /^signed-by=/) { signed = $i; sub(/^signed-by=/, "", signed); sub(/\]$/, "", signed) }
                            if ($i ~ /\]$/) { i++; break } i++ }
        }
        if ($(i + 1) == rel) { c = $(i + 2); for (j = i + 3; j <= NF; j++) c = c "," $j; print $i, c, signed; exit }
      }' /etc/apt/sources.list)
  fi
  if [ -z "$uris" ]; then
    echo "private apt: the machine's apt sources name no archive for $codename" >&2
    return 1
  fi
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/parts" || return 1
  : > "$dir/status"
  {
    echo "Types: $types"
    echo "URIs: ${uris//,/ }"
    echo "Suites: $suite"
    echo "Components: ${comps//,/ }"
    [ "$signed" != "-" ] && echo "Signed-By: $signed"
  } > "$dir/sources.sources"
  PRIVATE_APT=(
    -o "Dir::Etc::SourceList=/dev/null"
    -o "Dir::Etc::SourceParts=$dir/parts"
    -o "Dir::State::Lists=$dir/lists"
    -o "Dir::State::status=$dir/status"
    -o "Dir::Cache=$dir/cache"
    -o "Dir::Cache::archives=$dir/cache/archives"
    -o "APT::Get::List-Cleanup=false"
    # Only the package and source indexes: no translations or AppStream data.
    -o "Acquire::Languages=none"
    -o "Acquire::IndexTargets::deb::DEP-11::DefaultEnabled=false"
    -o "Acquire::IndexTargets::deb::DEP-11-icons::DefaultEnabled=false"
    -o "Acquire::IndexTargets::deb::DEP-11-icons-small::DefaultEnabled=false"
    -o "Acquire::IndexTargets::deb::DEP-11-icons-large::DefaultEnabled=false"
    -o "Acquire::IndexTargets::deb::DEP-11-icons-hidpi::DefaultEnabled=false"
    -o "Acquire::IndexTargets::deb::DEP-11-icons-large-hidpi::DefaultEnabled=false"
  )
  mv "$dir/sources.sources" "$dir/parts/private.sources"
}
