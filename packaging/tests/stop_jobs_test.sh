#!/usr/bin/env bash
# stop_jobs_test.sh STOP_JOBS SLEEPER: the service's stop step against the
# real container engine (Podman, through a `docker` that execs it).
#
# Job containers are started as the job runner starts them: a foreground
# `docker run --rm ... -v <job dir>:/job <image> --input ... --output ...`
# per job directory directly under the working directory. The clients are
# then killed, as systemd kills the service's processes, which leaves the
# containers running. The stop step must remove every one of them (and a
# created, never started one) but no container whose mount lies elsewhere,
# then the job directories.
#
# Podman is shared: everything here is found by this run's own image, and
# nothing is asserted about the engine's whole list. Needs root (rootful
# Podman); skipped (77) otherwise.
set -euo pipefail
stop_jobs=$1
sleeper=$2

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root for the container engine"
    exit 77
fi
command -v podman >/dev/null || { echo "FAIL: podman is not installed (scripts/install-deps.sh)"; exit 1; }

fail() { echo "FAIL: $*" >&2; exit 1; }

repo=localhost/talvoro-node-stop-test
tmp=$(mktemp -d /tmp/talvoro-stop-test.XXXXXX)
image="$repo:p$$-$(basename "$tmp" | cut -d. -f2 | tr '[:upper:]' '[:lower:]')"
clients=()

# The engine set-up the job runner's tests use: runc, cgroupfs, no ulimits
# of the host, file events.
export CONTAINERS_CONF=$tmp/containers.conf
cat >"$CONTAINERS_CONF" <<'CONF'
[containers]
default_ulimits = []

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
CONF
mkdir "$tmp/bin"
printf '#!/bin/sh\nexec podman "$@"\n' >"$tmp/bin/docker"
chmod +x "$tmp/bin/docker"

remove_image() {  # IMAGE: its containers, then the image
    local id
    # One per call: Podman skips the rest after a container that is gone.
    for id in $(podman ps --all --quiet --filter "ancestor=$1" 2>/dev/null); do
        podman rm --force --time 0 "$id" >/dev/null 2>&1 || true
    done
    podman rmi "$1" >/dev/null 2>&1 || true
}
cleanup() {
    for pid in "${clients[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    remove_image "$image"
    rm -rf "$tmp"
}
trap cleanup EXIT

# What runs killed before their clean-up left: images whose run is gone.
for old in $(podman images --noheading --format '{{.Repository}}:{{.Tag}}' \
                 --filter "reference=$repo" 2>/dev/null); do
    pid=${old##*:p}
    pid=${pid%%-*}
    if [[ "$pid" =~ ^[0-9]+$ ]] && ! kill -0 "$pid" 2>/dev/null; then
        remove_image "$old"
    fi
done

mkdir "$tmp/image"
cp "$sleeper" "$tmp/image/sleeper"
tar -C "$tmp/image" -cf - sleeper |
    podman import --change 'ENTRYPOINT ["/sleeper"]' - "$image" >/dev/null

# The job runner's fixed container arguments.
run_args=(--rm --network none --cap-drop ALL --security-opt no-new-privileges
          --read-only --pids-limit 256 --memory 2048m --cpus 1)
job_dir() {  # DIR: a job directory with its input
    mkdir -p "$1"
    echo null >"$1/input.json"
}
worker_args() { echo --input /job/input.json --output /job/output.json; }

work=$tmp/state/talvoro-work
# Two running jobs, one with a blank in its id, the way the node runs them.
for job in job-1 "job two"; do
    job_dir "$work/$job"
    # shellcheck disable=SC2046
    PATH="$tmp/bin:$PATH" docker run "${run_args[@]}" -v "$work/$job:/job" "$image" \
        $(worker_args) >/dev/null 2>&1 &
    clients+=($!)
done
# A container whose client died between create and start.
job_dir "$work/job-3"
# shellcheck disable=SC2046
created=$(podman create "${run_args[@]}" -v "$work/job-3:/job" "$image" $(worker_args))
# Containers that are not the node's: one under a directory whose name only
# begins like the working directory, one elsewhere.
keep=()
for dir in "$tmp/state/talvoro-work-other/job-x" "$tmp/elsewhere/job-y"; do
    job_dir "$dir"
    # shellcheck disable=SC2046
    keep+=("$(podman run -d "${run_args[@]}" -v "$dir:/job" "$image" $(worker_args))")
done

running() { podman ps --quiet --filter "ancestor=$image" --filter status=running | wc -l; }
for _ in $(seq 120); do
    [ "$(running)" -ge 4 ] && break
    sleep 0.5
done
[ "$(running)" -eq 4 ] || fail "expected 4 running containers, have $(running)"

# What systemd does to the stopped service: the clients die at once.
for pid in "${clients[@]}"; do kill -KILL "$pid"; done
for pid in "${clients[@]}"; do wait "$pid" 2>/dev/null || true; done
clients=()
sleep 1
[ "$(running)" -eq 4 ] || fail "the containers should outlive their clients: $(running) running"

# mounted_under DIR: ids of this run's containers with a mount at or under DIR.
mounted_under() {
    local id source
    for id in $(podman ps --all --quiet --no-trunc --filter "ancestor=$image"); do
        while IFS= read -r source; do
            case "$source" in "$1" | "$1"/*) echo "$id"; break ;; esac
        done < <(podman inspect --type container \
                     --format '{{range .Mounts}}{{.Source}}{{"\n"}}{{end}}' "$id")
    done
}
[ -n "$(mounted_under "$work")" ] || fail "no job container found before the stop step"

PATH="$tmp/bin:$PATH" "$stop_jobs" "$work" || fail "stop step exited with status $?"

left=$(mounted_under "$work")
[ -z "$left" ] || fail "job containers left after the stop step: $left"
podman container exists "$created" && fail "the created container was left"
for id in "${keep[@]}"; do
    [ "$(podman inspect --format '{{.State.Running}}' "$id")" = true ] ||
        fail "container $id, not a job of this node, was stopped"
done
[ -d "$work" ] || fail "the working directory itself was removed"
[ -z "$(ls -A "$work")" ] || fail "job directories left: $(ls -A "$work")"
[ -f "$tmp/state/talvoro-work-other/job-x/input.json" ] || fail "a directory beside the working directory was removed"

# Again, with nothing left to do.
PATH="$tmp/bin:$PATH" "$stop_jobs" "$work" || fail "second stop step exited with status $?"

# Engines that misbehave, played by a `docker` script. Each case: the script's
# body, the exit status wanted, a text wanted in the stop step's output. The
# job directories go in every case.
#  - down from the start (daemon not running): nothing of the node can be
#    running, so no failure, and the reason is said;
#  - a container of the node that will not go: failure after the retries;
#  - a container found, then the engine stops answering: failure, as the
#    container may still run.
cid=0123456789abcdef
ours_line="printf '%s bind\"%s/job-4\"\\n' $cid '$work'"
engine_cases=(
    "echo 'Cannot connect to the Docker daemon at unix:///var/run/docker.sock' >&2; exit 1
|0|cannot be reached (Cannot connect to the Docker daemon"
    "case \$1 in ps) echo $cid ;; inspect) $ours_line ;; *) exit 1 ;; esac
|1|may still be running"
    "case \$1 in
  ps) if [ -e '$tmp/asked' ]; then echo gone >&2; exit 1; fi; touch '$tmp/asked'; echo $cid ;;
  inspect) $ours_line ;;
esac
|1|stopped answering (gone)"
)
for case in "${engine_cases[@]}"; do
    body=${case%%|*}
    rest=${case#*|}
    want_status=${rest%%|*}
    want_text=${rest#*|}
    rm -f "$tmp/asked"
    job_dir "$work/job-4"
    printf '#!/bin/sh\n%s\n' "$body" >"$tmp/bin/docker"
    status=0
    out=$(PATH="$tmp/bin:$PATH" "$stop_jobs" "$work" 2>&1) || status=$?
    [ "$status" -eq "$want_status" ] ||
        fail "engine case '$want_text': exit status $status, want $want_status; output: $out"
    grep -qF -- "$want_text" <<<"$out" ||
        fail "engine case: output lacks '$want_text': $out"
    [ ! -e "$work/job-4" ] || fail "engine case '$want_text': job directory kept"
done

# Arguments that would aim the recursive removal wrongly are refused.
for bad in "" / // relative/dir /a/../b "/a/./b" '/x"y' 'a\b'; do
    status=0
    "$stop_jobs" "$bad" 2>/dev/null || status=$?
    [ "$status" -eq 2 ] || fail "argument '$bad': exit status $status, want 2"
done

echo "stop step: ok"
