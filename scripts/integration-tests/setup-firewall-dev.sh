#!/bin/sh
# Installs the firewall helper on a development machine so that kelvarind can filter entries:
# the helper built in the build dir goes to /usr/libexec/kelvarin-firewall-helper, the polkit
# action and rule from dist/polkit/ to polkit's directories, and the user the daemon runs as
# joins the group kelvarin-firewall (which the rule lets run the helper without a prompt).
#
#   scripts/integration-tests/setup-firewall-dev.sh [--build-dir DIR] [--user NAME]
#
# --build-dir  where the helper was built (default: build/ of this checkout); build it first
#              with `cmake --build build --target kelvarin-firewall-helper`
# --user       the daemon's user (default: the user who ran sudo, else the current user)
#
# Runs as root (through sudo when started as another user). Idempotent. The daemon checks the
# helper once at start: restart it, from a new login session, afterwards.
set -eu

top=$(cd "$(dirname "$0")/../.." && pwd)
build_dir="$top/build"
user="${SUDO_USER:-$(id -un)}"

while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir="$2"; shift 2 ;;
    --user) user="$2"; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "setup-firewall-dev: unknown argument: $1" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    exec sudo "$0" --build-dir "$build_dir" --user "$user"
  fi
  echo "setup-firewall-dev: run as root" >&2
  exit 1
fi

helper="$build_dir/kelvarin-firewall-helper/kelvarin-firewall-helper"
if [ ! -x "$helper" ]; then
  echo "setup-firewall-dev: no helper at $helper; build it first:" >&2
  echo "  cmake --build $build_dir --target kelvarin-firewall-helper" >&2
  exit 1
fi
if ! getent passwd "$user" >/dev/null; then
  echo "setup-firewall-dev: no user $user" >&2
  exit 1
fi
if [ "$(id -u "$user")" -eq 0 ]; then
  echo "setup-firewall-dev: the daemon must not run as root; pass --user" >&2
  exit 1
fi
if [ ! -u /usr/bin/pkexec ]; then
  echo "setup-firewall-dev: warning: /usr/bin/pkexec is missing (Debian package pkexec," \
       "see scripts/install-deps); kelvarind reaches the helper only through it" >&2
fi
if [ ! -x /usr/sbin/nft ]; then
  echo "setup-firewall-dev: warning: /usr/sbin/nft is missing (Debian package nftables," \
       "see scripts/install-deps); the helper cannot filter without it" >&2
fi

# Root-owned and not writable by anyone else: pkexec runs it as root.
install -D -o root -g root -m 0755 "$helper" /usr/libexec/kelvarin-firewall-helper
install -D -o root -g root -m 0644 "$top/dist/polkit/org.kelvarin.firewall.policy" \
  /usr/share/polkit-1/actions/org.kelvarin.firewall.policy
[ -d /etc/polkit-1/rules.d ] || install -d -m 0755 /etc/polkit-1/rules.d
install -o root -g root -m 0644 "$top/dist/polkit/50-kelvarin-firewall.rules" \
  /etc/polkit-1/rules.d/50-kelvarin-firewall.rules

getent group kelvarin-firewall >/dev/null || groupadd --system kelvarin-firewall
usermod -aG kelvarin-firewall "$user"

echo "setup-firewall-dev: installed /usr/libexec/kelvarin-firewall-helper and the polkit files;"
echo "  $user is in the group kelvarin-firewall. Start a new login session for $user, check with"
echo "    pkcheck --action-id org.kelvarin.firewall.apply-process --process \$\$"
echo "  (exit status 0 means granted), then restart kelvarind."
