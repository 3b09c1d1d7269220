#!/usr/bin/env bash
# Three network namespaces on one private segment, each with its own D-Bus system
# bus and its own avahi-daemon, for discovery tests against real daemons. No
# interface, bridge or daemon of this script lives in the host namespace, so test
# multicast never reaches the host's network.
#
#   mdns-netns.sh run CMD [ARGS...]
#       Sets everything up, runs CMD inside namespace 2 on that namespace's bus,
#       tears everything down (also after a failure, a signal or the time limit) and
#       exits with CMD's status. Exits 77 when namespaces cannot be made here (not
#       root, tools missing, no netns support): the test counts as skipped.
#   Helpers for CMD (they find the run through MF_NETNS_STATE / MF_NETNS_PREFIX):
#   mdns-netns.sh exec I CMD [ARGS...]   runs CMD in namespace I on its bus
#   mdns-netns.sh avahi-stop I           stops namespace I's avahi-daemon
#   mdns-netns.sh avahi-start I          starts it again and waits until it runs
#   mdns-netns.sh cut I                  drops every frame to and from namespace I
#                                        on the segment (nftables in the bridge's
#                                        namespace): a partition, or a machine asleep
#   mdns-netns.sh mend I                 lets them through again
#   mdns-netns.sh readdr I ADDR          moves namespace I from its address to ADDR
#                                        (in the same /24), as a DHCP renewal would
#
# CMD sees MF_NETNS_CTL (this script), MF_NETNS_STATE, MF_NETNS_PREFIX,
# MF_NETNS_SELF=2 and MF_NETNS_ADDR_1..3 (10.77.0.1..3).
#
# Names carry this run's pid (mfd<pid>n1..3, mfd<pid>sw), so concurrent runs never
# meet; leftovers of a run that was killed are removed by the next run, by pid.
# Settings: MF_NETNS_MAX_SECONDS (lifetime of daemons and CMD, default 150),
# MF_NETNS_LOG=debug (daemon logs; printed on failure either way).
set -euo pipefail

N=3
SUBNET=10.77.0
MAX=${MF_NETNS_MAX_SECONDS:-150}
SELF=$(readlink -f "${BASH_SOURCE[0]}")

log() { echo "mdns-netns: $*" >&2; }
skip() { log "skipped: $*"; exit 77; }

ns_name() { echo "${MF_NETNS_PREFIX}n$1"; }

bus_of() { echo "unix:path=$MF_NETNS_STATE/$1/bus"; }

alive() {
  # A zombie counts as gone: nobody may be left to reap it in a container.
  [[ -r /proc/$1/stat ]] && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null
}

stop_pid() {
  local pid=$1
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do alive "$pid" || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}

wait_avahi_ready() {
  local i=$1 st
  for _ in $(seq 100); do
    st=$(ip netns exec "$(ns_name "$i")" env DBUS_SYSTEM_BUS_ADDRESS="$(bus_of "$i")" \
         dbus-send --system --print-reply=literal --reply-timeout=500 \
         --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState 2>/dev/null || true)
    [[ $st =~ int32\ 2 ]] && return 0
    sleep 0.1
  done
  log "avahi-daemon $i did not come up"; cat "$MF_NETNS_STATE/$i/avahi.log" >&2 || true
  return 1
}

start_avahi() {
  local i=$1 d="$MF_NETNS_STATE/$1" dbg=()
  [[ ${MF_NETNS_LOG:-} == debug ]] && dbg=(--debug)
  # A private mount namespace with tmpfs over /run/avahi-daemon and /run/dbus: no
  # daemon sees another's pid file or socket, nor the host's bus.
  ip netns exec "$(ns_name "$i")" unshare --mount --propagation private sh -c '
      mkdir -p /run/avahi-daemon /run/dbus &&
      mount -t tmpfs -o mode=0755 tmpfs /run/avahi-daemon &&
      mount -t tmpfs -o mode=0755 tmpfs /run/dbus &&
      exec "$@"' sh \
    env DBUS_SYSTEM_BUS_ADDRESS="$(bus_of "$i")" timeout -k 5 "$MAX" \
    avahi-daemon -f "$d/avahi-daemon.conf" --no-chroot --no-drop-root --no-rlimits --no-proc-title "${dbg[@]}" \
    >>"$d/avahi.log" 2>&1 </dev/null &
  echo $! >"$d/avahi.pid"
  echo $! >>"$MF_NETNS_STATE/pids"
  wait_avahi_ready "$i"
}

stop_avahi() {
  local d="$MF_NETNS_STATE/$1"
  [[ -f $d/avahi.pid ]] || return 0
  stop_pid "$(cat "$d/avahi.pid")"
  rm -f "$d/avahi.pid"
}

# Removes one run's namespaces after ending, by pid, whatever still runs in them.
remove_run() {
  local prefix=$1 ns pids
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    [[ $ns == "${prefix}sw" || $ns =~ ^${prefix}n[0-9]+$ ]] || continue
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    for pid in $pids; do stop_pid "$pid"; done
    ip netns del "$ns" 2>/dev/null || true
  done
}

# Leftovers of earlier runs whose script is no longer alive.
remove_stale_runs() {
  local ns owner
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    [[ $ns =~ ^mfd([0-9]+)(sw|n[0-9]+)$ ]] || continue
    owner=${BASH_REMATCH[1]}
    [[ $owner == "$$" ]] && continue
    alive "$owner" && continue
    remove_run "mfd$owner"
  done
  local dir
  for dir in /tmp/mdns-netns.*; do
    [[ $dir =~ ^/tmp/mdns-netns\.([0-9]+)\.[A-Za-z0-9]{6}$ && -d $dir ]] || continue
    owner=${BASH_REMATCH[1]}
    [[ $owner == "$$" ]] && continue
    alive "$owner" || rm -rf "$dir"
  done
}

cleanup() {
  local rc=$? pid
  trap - EXIT INT TERM HUP
  if [[ -n ${CMD_PID:-} ]]; then stop_pid "$CMD_PID"; fi
  if [[ -f $MF_NETNS_STATE/pids ]]; then
    while read -r pid; do stop_pid "$pid"; done <"$MF_NETNS_STATE/pids"
  fi
  remove_run "$MF_NETNS_PREFIX"
  if [[ $rc -ne 0 && $rc -ne 77 ]]; then
    for i in $(seq "$N"); do
      log "--- avahi-daemon $i log"; tail -n 40 "$MF_NETNS_STATE/$i/avahi.log" >&2 2>/dev/null || true
    done
  fi
  rm -rf "$MF_NETNS_STATE"
  exit "$rc"
}

setup_and_run() {
  [[ $(id -u) -eq 0 ]] || skip "needs root"
  for t in ip dbus-daemon dbus-send avahi-daemon avahi-publish avahi-browse unshare timeout; do
    command -v "$t" >/dev/null || skip "missing $t"
  done
  export MF_NETNS_PREFIX="mfd$$"
  MF_NETNS_STATE=$(mktemp -d "/tmp/mdns-netns.$$.XXXXXX")
  export MF_NETNS_STATE
  : >"$MF_NETNS_STATE/pids"
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP

  remove_stale_runs
  local sw="${MF_NETNS_PREFIX}sw" ns i d
  ip netns add "$sw" 2>/dev/null || skip "cannot create network namespaces"
  ip -n "$sw" link set lo up
  ip -n "$sw" link add br0 type bridge
  # No IGMP snooping (there is no querier): multicast floods to every port.
  ip -n "$sw" link set br0 type bridge mcast_snooping 0 stp_state 0 forward_delay 0
  ip netns exec "$sw" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
  ip -n "$sw" link set br0 up
  for i in $(seq "$N"); do
    ns=$(ns_name "$i")
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    # Both ends are created inside their namespaces, never in the host's.
    ip link add veth0 netns "$ns" type veth peer name "p$i" netns "$sw"
    ip -n "$sw" link set "p$i" master br0
    ip -n "$sw" link set "p$i" up
    ip -n "$ns" link set veth0 multicast on
    ip -n "$ns" addr add "$SUBNET.$i/24" dev veth0
    # IPv4 only keeps every resolve to one known address.
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
    ip -n "$ns" link set veth0 up
  done

  for i in $(seq "$N"); do
    d="$MF_NETNS_STATE/$i"; mkdir -p "$d"
    cat >"$d/avahi-daemon.conf" <<EOF
[server]
host-name=${MF_NETNS_PREFIX}node$i
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=veth0
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=no
publish-a-on-ipv6=no
[reflector]
enable-reflector=no
EOF
    # The namespace's system bus: Debian's system.conf (so avahi's bus policy
    # applies) on a socket of our own.
    ip netns exec "$(ns_name "$i")" timeout -k 5 "$MAX" \
      dbus-daemon --system --nofork --nopidfile --address="$(bus_of "$i")" \
      >"$d/dbus.log" 2>&1 </dev/null &
    echo $! >>"$MF_NETNS_STATE/pids"
  done
  for i in $(seq "$N"); do
    for _ in $(seq 100); do [[ -S $MF_NETNS_STATE/$i/bus ]] && break; sleep 0.05; done
    [[ -S $MF_NETNS_STATE/$i/bus ]] || { log "dbus-daemon $i did not start"; cat "$MF_NETNS_STATE/$i/dbus.log" >&2; exit 1; }
  done
  for i in $(seq "$N"); do start_avahi "$i"; done
  log "up: ${MF_NETNS_PREFIX}n1..n$N on $SUBNET.0/24"

  export MF_NETNS_CTL="$SELF" MF_NETNS_SELF=2
  for i in $(seq "$N"); do export "MF_NETNS_ADDR_$i=$SUBNET.$i"; done
  ip netns exec "$(ns_name 2)" env DBUS_SYSTEM_BUS_ADDRESS="$(bus_of 2)" timeout -k 5 "$((MAX - 10))" "$@" &
  CMD_PID=$!
  local rc=0
  wait "$CMD_PID" || rc=$?
  CMD_PID=
  exit "$rc"
}

need_run() {
  [[ -n ${MF_NETNS_STATE:-} && -n ${MF_NETNS_PREFIX:-} && -d $MF_NETNS_STATE ]] ||
    { log "no namespace run around (MF_NETNS_STATE)"; exit 2; }
  [[ $1 =~ ^[1-9]$ && $1 -le $N ]] || { log "no namespace $1"; exit 2; }
}

case ${1:-} in
  run) shift; [[ $# -gt 0 ]] || { log "usage: $0 run CMD..."; exit 2; }; setup_and_run "$@" ;;
  exec)
    need_run "${2:-}"; i=$2; shift 2
    exec ip netns exec "$(ns_name "$i")" env DBUS_SYSTEM_BUS_ADDRESS="$(bus_of "$i")" "$@" ;;
  avahi-stop) need_run "${2:-}"; stop_avahi "$2" ;;
  cut)
    need_run "${2:-}"
    command -v nft >/dev/null || { log "nft is missing"; exit 2; }
    # A table of its own per namespace, so mending one leaves another cut.
    ip netns exec "${MF_NETNS_PREFIX}sw" nft -f - <<EOF
table bridge mf_cut_$2 {
  chain forward {
    type filter hook forward priority 0; policy accept;
    iifname "p$2" drop
    oifname "p$2" drop
  }
}
EOF
    ;;
  mend)
    need_run "${2:-}"
    ip netns exec "${MF_NETNS_PREFIX}sw" nft delete table bridge "mf_cut_$2" ;;
  readdr)
    need_run "${2:-}"
    [[ ${3:-} == "$SUBNET".* ]] || { log "readdr: ${3:-} is not in $SUBNET.0/24"; exit 2; }
    cur=$(ip -n "$(ns_name "$2")" -4 -o addr show dev veth0 | awk '{print $4}' | head -n1)
    # The old address goes first, then the new one comes, as a renewal moves them.
    if [[ -n $cur ]]; then ip -n "$(ns_name "$2")" addr del "$cur" dev veth0; fi
    ip -n "$(ns_name "$2")" addr add "$3/24" dev veth0
    ;;
  avahi-start) need_run "${2:-}"; start_avahi "$2" ;;
  *) log "usage: $0 run CMD... | exec I CMD... | avahi-stop I | avahi-start I | cut I | mend I | readdr I ADDR"; exit 2 ;;
esac
