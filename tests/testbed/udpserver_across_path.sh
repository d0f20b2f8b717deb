#!/usr/bin/env bash
# CUDPServer through its program, kovrin-udpserver, on host b, greeting clients on host a
# across the path: each client is greeted once for every datagram any client sends, numbered
# by its place, the clients known and the pass; a client beyond the capacity never is.
#
#   udpserver_across_path.sh
#
# Needs KOVRIN_UDPSERVER (the program's path) in the environment; see testbed.sh for what the
# bed needs and how it skips.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=testbed.sh
. "$here/testbed.sh"
: "${KOVRIN_UDPSERVER:?path of kovrin-udpserver}"
bed_require

bed_up -d 5+2
bed_start b server "$KOVRIN_UDPSERVER" --port 8001 --capacity 2
bed_wait_for server "^listening on UDP port 8001, room for 2 clients" 5

# Three clients for a table of two: the third's datagram greets the first two only.
bed_exec a timeout 20 python3 "$here/greetings.py" --capacity 2 --clients 3 "$BED_B4" 8001 ||
    bed_fail "the clients on host a were not greeted as expected"

new_clients=$(grep -c '^NEW CLIENT' "$BED_DIR/server.log" || true)
received=$(grep -c '^RECEIVED: hello from client' "$BED_DIR/server.log" || true)
if [ "$new_clients" -ne 2 ] || [ "$received" -ne 3 ]; then
    bed_fail "the server's console shows $new_clients new clients and $received datagrams" \
        "(expected 2 and 3)"
fi
echo "ok   the server's console: 3 datagrams received, 2 new clients"
