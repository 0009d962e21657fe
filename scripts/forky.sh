#!/usr/bin/env bash
# Runs a command inside a Debian forky chroot, for the releases this machine lacks
# (CPython 3.14 and 3.15, the newest Mono and compiler):
#   bash scripts/forky.sh COMMAND...      e.g. bash scripts/forky.sh mono --version
# PYTHON=3.14 bash scripts/test.sh comes here by itself on a machine without that release.
#
# The chroot lives outside the clone (BRC_FORKY_ROOT, default
# /var/cache/brennic_computer/forky), so later clones on the same machine reuse it; it is
# made again when missing or when its recipe changes (RECIPE_REVISION below). It is
# made with debootstrap from the machine's own Debian sources, with the
# machine's name resolution, certificates, apt and pip settings copied in.
#
# The clone is bind-mounted at the same path inside, so the same scripts run there, and
# the command runs in a mount namespace of its own: every mount made for it goes when it
# ends, however it ends, and two runs at once never unmount each other's. Needs root.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CHROOT=${BRC_FORKY_ROOT:-/var/cache/brennic_computer/forky}
SUITE=forky

say() { echo "forky: $*" >&2; }

if [ "$(id -u)" -ne 0 ]; then
  say "needs root (debootstrap, chroot and mounts)"
  exit 1
fi
if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND..." >&2
  exit 2
fi

# shellcheck source=scripts/debian-packages.sh
source "$ROOT/scripts/debian-packages.sh"
# shellcheck source=scripts/python-env.sh
source "$ROOT/scripts/python-env.sh"

# What the chroot is made of. A tree made by another revision of the recipe (or for
# another suite) is made again from nothing; one whose package list differs (another
# branch's copy of these scripts, say) gets the packages of this list installed in
# place, so that branches sharing the machine's chroot do not remake it in turn.
# Raise the revision for any change to how the tree is made.
RECIPE_REVISION=1
chroot_packages() {
  local v
  printf '%s\n' "${BRC_MONO_PACKAGES[@]}" "${BRC_APT_PACKAGES[@]}" ca-certificates curl procps
  for v in $BRC_FORKY_RELEASES; do printf '%s\n' "python$v-dev" "python$v-venv"; done
}
base_stamp() { echo "$RECIPE_REVISION $SUITE"; }
packages_stamp() { chroot_packages | sort | sha256sum | cut -d' ' -f1; }

# The first Debian archive among the machine's enabled apt sources (one-line .list files
# and deb822 .sources) that serves the suite. Security and other archives never carry it.
debian_mirror() {
  local uri
  {
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) { print $i; break } }'
    cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
      awk 'tolower($1) == "uris:" { for (i = 2; i <= NF; i++) print $i }'
  } | while read -r uri; do
    uri=${uri%/}
    if curl -fsS -o /dev/null --max-time 30 "$uri/dists/$SUITE/Release" 2>/dev/null; then
      echo "$uri"
      break
    fi
  done
}

# What the machine's own configuration says about reaching the outside: name resolution,
# certificates (a proxy's CA among them), apt's acquire settings, pip's configuration.
# Copied at every entry, so a change on the machine reaches the chroot.
copy_machine_settings() {
  local c=$1 f d
  # Each file is replaced whole, and only when it differs: runs going on meanwhile read
  # either the old file or the new one.
  put() {
    [ -f "$1" ] || return 0
    mkdir -p "$(dirname "$2")"
    cmp -s "$1" "$2" && return 0
    cp -L "$1" "$2.brc-new" && mv -f "$2.brc-new" "$2"
  }
  put /etc/resolv.conf "$c/etc/resolv.conf"
  put /etc/hosts "$c/etc/hosts"
  put /etc/ssl/certs/ca-certificates.crt "$c/etc/ssl/certs/ca-certificates.crt"
  for f in /usr/local/share/ca-certificates/*; do
    put "$f" "$c/usr/local/share/ca-certificates/$(basename "$f")"
  done
  for f in /etc/apt/apt.conf /etc/apt/apt.conf.d/*; do
    [ -f "$f" ] && grep -qi 'acquire' "$f" && put "$f" "$c/etc/apt/apt.conf.d/50machine-$(basename "$f")"
  done
  put /etc/pip.conf "$c/etc/pip.conf"
  for d in /etc/xdg/pip "$HOME/.config/pip"; do
    [ -d "$d" ] || continue
    for f in "$d"/*; do
      case "$d" in "$HOME"/*) put "$f" "$c/root/${d#"$HOME"/}/$(basename "$f")" ;;
                   *) put "$f" "$c$d/$(basename "$f")" ;; esac
    done
  done
  return 0
}

# Local folders that pip's configuration or environment point at (find-links, file://
# indexes and the folders beside them, constraints): bind-mounted read-only at the same paths.
pip_local_dirs() {
  local line tok
  {
    cat /etc/pip.conf /etc/xdg/pip/pip.conf "$HOME/.config/pip/pip.conf" "$HOME/.pip/pip.conf" 2>/dev/null
    env | grep '^PIP_' || true
  } | tr '= ' '\n\n' | while read -r tok; do
    tok=${tok#file://}
    case "$tok" in
      /*) [ -e "$tok" ] || continue
          [ -d "$tok" ] || tok=$(dirname "$tok")
          # A file index's pages link to files beside its simple/ folder.
          case "$tok" in */simple|*/simple/) tok=$(dirname "${tok%/}") ;; esac
          case "$tok" in /|/etc|/etc/*|/root|/root/*|/usr|/usr/*) continue ;; esac
          echo "$tok" ;;
    esac
  done | sort -u
}

# Installs the recipe's packages into the tree C (what is there already stays).
install_packages() {
  local c=$1 log=$2 pkgs
  mapfile -t pkgs < <(chroot_packages)
  unshare --mount --propagation private bash -c '
    set -e
    c=$1; shift
    mount -t proc proc "$c/proc"
    chroot "$c" apt-get update -qq
    chroot "$c" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null
    chroot "$c" apt-get clean
  ' forky "$c" "${pkgs[@]}" >>"$log" 2>&1 || { tail -n 30 "$log" >&2; say "installing the packages failed (whole log: $log)"; exit 1; }
  packages_stamp > "$c/.brc-packages"
}

build_chroot() {
  local mirror new="$CHROOT.new"
  command -v debootstrap >/dev/null 2>&1 || ensure_debian_packages forky debootstrap
  mirror=$(debian_mirror)
  if [ -z "$mirror" ]; then
    say "no apt source of this machine serves Debian $SUITE"
    exit 1
  fi
  say "making the $SUITE chroot in $CHROOT (debootstrap, then the packages)"
  rm -rf "$new"
  mkdir -p "$new"
  # debootstrap of this machine may not know the suite by name; forky is testing, as
  # sid's script builds it.
  local script=/usr/share/debootstrap/scripts/$SUITE
  [ -e "$script" ] || script=/usr/share/debootstrap/scripts/sid
  local log="$CHROOT.log"
  # In a mount namespace of its own: what debootstrap mounts in the target cannot outlive it.
  if ! unshare --mount --propagation private \
       debootstrap --variant=minbase --include=ca-certificates "$SUITE" "$new" "$mirror" "$script" >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    say "debootstrap failed (whole log: $log)"
    exit 1
  fi
  copy_machine_settings "$new"
  install_packages "$new" "$log"
  base_stamp > "$new/.brc-base"
  rm -rf "$CHROOT.old"
  [ -e "$CHROOT" ] && mv "$CHROOT" "$CHROOT.old"
  mv "$new" "$CHROOT"
  rm -rf "$CHROOT.old"
  say "ready: $CHROOT"
}

mkdir -p "$(dirname "$CHROOT")"
# Runs hold the lock shared, so any number run at once; making or changing the tree
# takes it alone, once the runs before it have ended, so no tree changes under a run.
exec 9>"$CHROOT.lock"
tree_state() {
  if [ "$(cat "$CHROOT/.brc-base" 2>/dev/null)" != "$(base_stamp)" ]; then
    echo remake
  elif [ "$(cat "$CHROOT/.brc-packages" 2>/dev/null)" != "$(packages_stamp)" ]; then
    echo packages
  else
    echo ready
  fi
}
flock -s 9
if [ "$(tree_state)" != ready ]; then
  flock -u 9
  flock 9
  case "$(tree_state)" in   # another run may have done it meanwhile
    remake) build_chroot ;;
    packages)
      say "installing this recipe's packages into $CHROOT"
      copy_machine_settings "$CHROOT"
      install_packages "$CHROOT" "$CHROOT.log" ;;
  esac
  flock -s 9
fi
copy_machine_settings "$CHROOT"

# The command's own temporary folder, on the machine's disk, gone after the run.
RUN_TMP=$(mktemp -d /tmp/brc-forky.XXXXXX)
trap 'rm -rf "$RUN_TMP"' EXIT
chmod 1777 "$RUN_TMP"

extra_binds=()
common=$(git -C "$ROOT" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)
case "$common" in
  ""|"$ROOT"/*) ;;
  *) extra_binds+=("$common") ;;   # a worktree's git folder lives beside the clone
esac
while read -r d; do [ -n "$d" ] && extra_binds+=("ro:$d"); done < <(pip_local_dirs)

# Inside the namespace: the chroot bound onto itself first (ip netns needs its root to
# be a mount point), then proc, sys, dev, dev/pts, dev/shm (a tmpfs of its own), the
# clone and the rest.
# The mounts are undone by hand too before the namespace ends, in reverse order.
set +e
unshare --mount --propagation private bash -c '
  set -e
  c=$1 root=$2 tmp=$3; shift 3
  mounted=()
  undo() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  }
  trap undo EXIT
  bind() { mkdir -p "$c$2"; mount --bind "$1" "$c$2"; mounted+=("$c$2"); }
  mount --bind "$c" "$c"; mounted+=("$c")
  mount -t proc proc "$c/proc"; mounted+=("$c/proc")
  mount -t sysfs sysfs "$c/sys"; mounted+=("$c/sys")
  bind /dev /dev
  bind /dev/pts /dev/pts
  # A /dev/shm for this run alone: the named semaphores of its processes are out of
  # reach of whatever else on the machine sweeps /dev/shm, and go with the run.
  mkdir -p "$c/dev/shm"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$c/dev/shm"; mounted+=("$c/dev/shm")
  bind "$tmp" /tmp
  bind "$root" "$root"
  while [ "$1" != "--" ]; do
    case "$1" in
      ro:*) d=${1#ro:}; bind "$d" "$d"; mount -o remount,bind,ro "$c$d" ;;
      *) bind "$1" "$1" ;;
    esac
    shift
  done
  shift
  cd_to=$PWD
  case "$cd_to" in "$root"|"$root"/*) ;; *) cd_to=$root ;; esac
  set +e
  chroot "$c" /usr/bin/env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root TMPDIR=/tmp BRC_IN_FORKY=1 bash -c "cd \"\$0\" && exec \"\$@\"" "$cd_to" "$@"
  rc=$?
  exit $rc
' forky "$CHROOT" "$ROOT" "$RUN_TMP" "${extra_binds[@]}" -- "$@"
rc=$?
exit $rc
