#!/usr/bin/env bash
# The proxy tests must reach the local test servers through a proxy, but the
# loopback host is always reached directly. They therefore address the test
# servers by a host name that maps to 127.0.0.1 without being "localhost" or
# a loopback literal. Idempotent.
set -euo pipefail
NAME="talvoro-proxy-test.internal"
if ! grep -qE "^[[:space:]]*127\.0\.0\.1[[:space:]].*\b${NAME}\b" /etc/hosts; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "127.0.0.1 ${NAME}" | $SUDO tee -a /etc/hosts >/dev/null
fi
