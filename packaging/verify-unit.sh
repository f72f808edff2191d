#!/bin/sh
# verify-unit.sh UNIT PROGRAM WORKDIR: systemd-analyze verify on a copy of UNIT
# whose ExecStart runs PROGRAM (the built one) instead of the installed path,
# and the unit's device root is its state directory. Exit 77 (skipped) when
# systemd-analyze is not installed.
set -eu
unit=$1 program=$2 work=$3

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIPPED: systemd-analyze is not installed (Debian package systemd); the unit was not verified"
  exit 77
fi

fail=0
# ExecStart must run the installed program with the state directory as root.
state=$(sed -n 's/^StateDirectory=\([^ ]*\).*/\1/p' "$unit")
if ! grep -qx "ExecStart=/usr/bin/transport-service --headless --root /var/lib/$state" "$unit"; then
  echo "FAIL: ExecStart does not serve headless from /var/lib/$state (StateDirectory=$state)"
  fail=1
fi
# The TLS key the service makes lives beside the device root, in "<root>-private".
if ! grep -qx "StateDirectory=$state $state-private" "$unit"; then
  echo "FAIL: StateDirectory does not give the private state folder $state-private"
  fail=1
fi

rm -rf "$work" && mkdir -p "$work"
copy=$work/$(basename "$unit")
sed "s#^ExecStart=/usr/bin/transport-service #ExecStart=$program #" "$unit" >"$copy"
# verify exits 0 on settings it ignores and only says so: any word about our
# unit is a fault. --man=no: the man page is not installed in the build tree.
out=$(systemd-analyze verify --man=no "$copy" 2>&1) || fail=1
[ -n "$out" ] && printf "%s\n" "$out"
if printf '%s\n' "$out" | grep -q "transport-service"; then fail=1; fi
[ $fail -eq 0 ] && echo "unit verified: $copy"
exit $fail
