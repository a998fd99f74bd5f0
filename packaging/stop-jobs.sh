#!/bin/sh
# stop-jobs WORKDIR: the talvoro-node service's stop step.
#
# The node runs each grid job as a `docker run` client whose container has the
# job's directory, directly under WORKDIR, bind-mounted at /job. When the
# service stops, systemd kills the node and those clients, but the containers
# belong to the engine and would run on. This removes every container (in any
# state) that has a bind mount at or under WORKDIR, then the job directories.
# WORKDIR itself stays.
#
# The engine is reached through `docker` on PATH, as the node reaches it.
# An engine that cannot be reached at all (not installed, its daemon down, its
# socket closed to this user) can hold no container that this node started
# and left running, so the stop step says so and succeeds: a node whose
# engine is down must not fail its service at every stop and restart.
# Exit status: 0 when no such container is left or the engine cannot be
# reached, 1 when containers were found and one is left (or the engine
# stopped answering before they were gone), 2 on a bad argument.
set -u

say() { printf 'stop-jobs: %s\n' "$*" >&2; }

if [ $# -ne 1 ]; then
    say "usage: stop-jobs WORKDIR"
    exit 2
fi

# Job directories are removed recursively below WORKDIR, so only an absolute
# path that is not the root is taken. The engine prints mount sources quoted
# (see list_ours); a path holding a quote or backslash would be escaped there
# and never match, so it is refused rather than silently missed.
work=$(printf '%s' "$1" | sed -e 's#//*#/#g' -e 's#/$##')
case "$work" in
    /*) ;;
    *) say "WORKDIR must be an absolute path: $1"; exit 2 ;;
esac
# shellcheck disable=SC1003 # '\' is a lone backslash
case "$work" in
    "" | */. | */.. | */./* | */../*) say "WORKDIR must be a clean path other than /: $1"; exit 2 ;;
    *'"'* | *'\'*) say "WORKDIR must not hold a double quote or a backslash: $1"; exit 2 ;;
esac
# The node makes job paths absolute without resolving links; the engine may
# report them either way, so both spellings count.
real=$work
if [ -d "$work" ]; then
    real=$(cd "$work" && pwd -P) || real=$work
fi

# list_ours prints the ids of the containers with a bind mount at or under
# WORKDIR, one per line. Returns 1 when the engine cannot be asked; what it
# said is then in $errfile.
list_ours() {
    ids=$(docker ps --all --quiet --no-trunc 2>"$errfile") || return 1
    [ -n "$ids" ] || return 0
    # A container can vanish between the two calls; inspect then reports it
    # and still prints the others, so its status is not looked at. %q puts
    # each source on the line in Go quoting, so a job id with a blank or a
    # line feed cannot split or fake an entry.
    # shellcheck disable=SC2086 # ids are hex words
    docker inspect --type container \
        --format '{{.Id}}{{range .Mounts}} {{.Type}}{{printf "%q" .Source}}{{end}}' \
        $ids 2>/dev/null |
        while IFS= read -r line; do
            case "$line " in
                *" bind\"$work/"* | *" bind\"$work\" "* | \
                    *" bind\"$real/"* | *" bind\"$real\" "*)
                    printf '%s\n' "${line%% *}" ;;
            esac
        done
}

if ! command -v docker >/dev/null 2>&1; then
    say "no docker program on PATH; no containers to remove"
else
    # The engine's complaint, for the journal line when it cannot be reached.
    errfile=$(mktemp "${TMPDIR:-/tmp}/stop-jobs.XXXXXX") || errfile=/dev/null
    [ "$errfile" = /dev/null ] || trap 'rm -f "$errfile"' EXIT
    # A client killed just before the stop may have had a create request in
    # flight, so the list is taken again until it comes back empty.
    status=1
    for pass in 1 2 3 4 5; do
        if ! ours=$(list_ours); then
            why=$(sed -n '/./{p;q;}' "$errfile" 2>/dev/null)
            if [ "$pass" -eq 1 ]; then
                say "the container engine cannot be reached${why:+ ($why)}; no containers to remove"
                status=0
            else
                say "the container engine stopped answering${why:+ ($why)}"
            fi
            break
        fi
        if [ -z "$ours" ]; then
            status=0
            break
        fi
        [ "$pass" -eq 5 ] && break
        # One container per call: given several, Podman gives up on the rest
        # at one that is gone already or not running. kill comes first, since
        # a worker that ignores SIGTERM would hold `rm --force` for the
        # engine's stop time-out; a container started with --rm may be gone
        # by the time rm runs, hence no error checks (the next pass checks).
        for id in $ours; do
            say "removing container $(printf '%.12s' "$id")"
            docker kill "$id" >/dev/null 2>&1
            docker rm --force "$id" >/dev/null 2>&1
        done
        sleep 1
    done
    if [ "$status" -ne 0 ]; then
        say "containers of $work may still be running"
    fi
fi

# The job directories, directly under WORKDIR. Only real directories: a link
# is neither followed nor removed.
if [ -d "$work" ]; then
    find "$work" -mindepth 1 -maxdepth 1 -type d -exec rm -rf -- {} + ||
        say "could not remove every job directory in $work"
fi

exit "${status:-0}"
