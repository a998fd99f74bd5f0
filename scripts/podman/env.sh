# Source this file (from bash) to run `docker` through Podman the way the
# tests do:
#
#   . scripts/podman/env.sh
#
# It points CONTAINERS_CONF at the project's containers.conf and puts the
# `docker` shim (a two-line script that execs podman) first on PATH. The
# shim rather than Debian's podman-docker package, which prints a notice on
# standard error that would end up in every failed job's message.
if [ -z "${BASH_SOURCE:-}" ]; then
  echo "scripts/podman/env.sh: source it from bash" >&2
  return 1 2>/dev/null || exit 1
fi
_talvoro_podman_dir="$(cd "$(dirname "$BASH_SOURCE")" && pwd)"
export CONTAINERS_CONF="$_talvoro_podman_dir/containers.conf"
case ":$PATH:" in
  *":$_talvoro_podman_dir/bin:"*) ;;
  *) export PATH="$_talvoro_podman_dir/bin:$PATH" ;;
esac
unset _talvoro_podman_dir
