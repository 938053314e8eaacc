#!/bin/sh
# Runs a test program in a network namespace of its own whose loopback
# interface also holds 203.0.113.7 and 203.0.113.8, addresses outside every
# private network, so that tests can make connections that count as public. The system's
# resolver is pointed at 127.0.0.1:53 of that namespace, where tests that look
# names up start a server of their own. Exits 77 (skipped) where the machine
# offers no unprivileged network namespaces.
if ! command -v ip >/dev/null 2>&1 || ! unshare -rnm true 2>/dev/null; then
  echo "no unprivileged network namespace here: skipped"
  exit 77
fi
exec unshare -rnm sh -c '
  ip link set lo up && ip addr add 203.0.113.7/32 dev lo && ip addr add 203.0.113.8/32 dev lo || exit 1
  conf=$(mktemp) && printf "nameserver 127.0.0.1\noptions timeout:1 attempts:2\n" >"$conf" &&
    mount --bind "$conf" /etc/resolv.conf 2>/dev/null
  rm -f "$conf"
  exec "$@"' sh "$@"
