# Sourced by the set-up scripts: installs the Debian packages named that are not
# installed yet (root or sudo), saying so with the caller's name first.
#   ensure_debian_packages NAME PACKAGE...
#   ensure_mono NAME
ensure_debian_packages() {
  local who=$1 pkg
  shift
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  install_debian_packages "$who" "${missing[@]}"
}

install_debian_packages() {
  local who=$1
  shift
  [ $# -gt 0 ] || return 0
  echo "$who: installing $*"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  # Another set-up (or the system's own updates) may hold the lock for a while.
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 \
    "$@" >/dev/null
}

# Mono runs the host assemblies; mono-devel carries the netstandard facade that
# pythonnet's runtime needs and mcs, libmono-2.0-1 the library the bridge loads.
# Newer Debian releases fold these into fewer packages and keep the old names only as
# aliases, which dpkg never reports installed: Mono is known by what is on disk, and the
# names are only what apt is asked for when something is missing.
BRC_MONO_PACKAGES=(mono-runtime-sgen mono-mcs mono-devel libmono-windowsbase4.0-cil libmono-2.0-1)
mono_installed() {
  command -v mono >/dev/null 2>&1 && mono --version >/dev/null 2>&1 &&
    command -v mcs >/dev/null 2>&1 &&
    [ -f /usr/lib/mono/4.5/Facades/netstandard.dll ] && [ -f /usr/lib/mono/4.5/WindowsBase.dll ] &&
    { ldconfig -p 2>/dev/null || /sbin/ldconfig -p; } | grep -q 'libmonosgen-2\.0\.so\.1 '
}
ensure_mono() {
  mono_installed || install_debian_packages "$1" "${BRC_MONO_PACKAGES[@]}"
}

# Everything else the build and the tests use from Debian.
# chromium and chromium-driver: the browser tests open report.html in headless Chromium
# (a browser downloaded from elsewhere is not reachable here); strace injects interrupted
# system calls into the native paths' tests; iproute2 and openssl: the cluster tests build
# their own network namespaces and certificates; e2fsprogs: chattr, with which the
# removal tests make a file that cannot be removed.
BRC_APT_PACKAGES=(gcc g++ chromium chromium-driver strace iproute2 openssl e2fsprogs)
