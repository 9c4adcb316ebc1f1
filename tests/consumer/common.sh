# Shared by the consumer and package tests (sourced): checks, and usbbridged started
# from an installed binary.

fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }

# Re-runs the calling script in a network namespace of its own (as root), so that the
# service it starts on the fixed address meets no other one on this machine.
enter_network_namespace() {
    if [ -z "${USBBRIDGE_IN_NETNS:-}" ] && unshare -n true 2>/dev/null; then
        USBBRIDGE_IN_NETNS=1 exec unshare -n "$0" "$@"
    fi
}

# start_service USBBRIDGED [OPTION...]: starts it (one default board unless the options
# say otherwise) and waits until it answers.
service_pid=""
start_service() {
    "$@" 2>"$work/usbbridged.log" 9>&- &
    service_pid=$!
    local i
    for i in $(seq 100); do
        "$1" --admin list >/dev/null 2>&1 && return 0
        kill -0 "$service_pid" 2>/dev/null || break
        sleep 0.05
    done
    cat "$work/usbbridged.log" >&2
    fail "$1 did not start"
}
stop_service() {
    if [ -n "$service_pid" ]; then
        kill "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
        service_pid=""
    fi
}

# run_hosts LABEL HOST...: each host does its round trip against the running service.
run_hosts() {
    local label=$1 host out; shift
    for host in "$@"; do
        out=$("$host") || fail "$label: $host failed: $out"
        case "$out" in *"round trip ok"*) ;; *) fail "$label: $host printed '$out'" ;; esac
        pass "$label: $(basename "$host"): $out"
    done
}

# expect_in TEXT PATTERN WHAT
expect_in() {
    printf '%s' "$1" | grep -qF -- "$2" || { printf '%s\n' "$1" >&2; fail "$3: no '$2'"; }
    pass "$3"
}
