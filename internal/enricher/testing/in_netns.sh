#!/bin/sh
# Runs a test program in a network namespace of its own whose loopback
# interface also holds 203.0.113.7, an address outside every private network,
# so that tests can make connections that count as public. Exits 77 (skipped)
# where the machine offers no unprivileged network namespaces.
if ! command -v ip >/dev/null 2>&1 || ! unshare -rn true 2>/dev/null; then
  echo "no unprivileged network namespace here: skipped"
  exit 77
fi
exec unshare -rn sh -c 'ip link set lo up && ip addr add 203.0.113.7/32 dev lo && exec "$@"' sh "$@"
