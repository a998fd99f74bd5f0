# Source this file to run `docker` through Podman the way the tests do:
#
#   . scripts/podman/env.sh
#
# It points CONTAINERS_CONF at the project's containers.conf and puts the
# `docker` shim (a two-line script that execs podman) first on PATH. The
# shim rather than Debian's podman-docker package, which prints a notice on
# standard error that would end up in every failed job's message.
_talvoro_podman_dir="$(cd "$(dirname "${BASH_SOURCE[0]:-$0}")" && pwd)"
export CONTAINERS_CONF="$_talvoro_podman_dir/containers.conf"
case ":$PATH:" in
  *":$_talvoro_podman_dir/bin:"*) ;;
  *) export PATH="$_talvoro_podman_dir/bin:$PATH" ;;
esac
unset _talvoro_podman_dir
