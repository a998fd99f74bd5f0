# For the packaging tests: a talvoro-devhub standing in for the API server.
# Source it after tests/support/record.sh, with $tmp set and fail() defined.
#
#   start_hub DEVHUB EMAIL [ARG...]
#                            sets owner_password (made up for this run,
#                            reaching the programs only through their
#                            environment), hub_pid and api (its address);
#                            ARGs go to `serve` after --listen 127.0.0.1:0

start_hub() {
    local devhub=$1
    owner_email=$2
    shift 2
    owner_password=$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')
    record_secret "owner password" "$owner_password"
    DEVHUB_EMAIL=$owner_email DEVHUB_PASSWORD=$owner_password \
        "$devhub" serve --listen 127.0.0.1:0 "$@" >"$tmp/hub.out" 2>"$tmp/hub.err" &
    hub_pid=$!
    # It prints its address first on standard output.
    for _ in $(seq 300); do
        [ -s "$tmp/hub.out" ] || ! kill -0 "$hub_pid" 2>/dev/null && break
        sleep 0.1
    done
    api=$(head -n 1 "$tmp/hub.out")
    [[ "$api" == http://127.0.0.1:* ]] || { cat "$tmp/hub.err"; fail "the hub did not start: '$api'"; }
}
