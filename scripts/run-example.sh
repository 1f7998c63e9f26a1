#!/usr/bin/env bash
# Builds nc-reference-host with the extension, starts it as a daemon on a
# UNIX socket and runs example NETCONF sessions through its relay (what sshd
# runs as the netconf subsystem): copy running to startup, delete startup,
# and, after the rules have been changed and reread (SIGHUP), one request
# that the rules refuse. Every request and reply is printed, then the audit
# records; the daemon is stopped with SIGTERM.
#
# For a fresh Debian 12 machine, as root: installs what is missing with
# apt-get first. Non-interactive. Run from anywhere.
set -euo pipefail
cd "$(dirname "$0")/.."

# What the build and the sessions need, from the one list of
# scripts/install-deps.sh (apt-get runs only when something is missing).
bash scripts/install-deps.sh example

echo "== Building"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build --target nc-reference-host -j"$(nproc)"
program=$(pwd)/build/bin/nc-reference-host

example=$(pwd)/build/example
rm -rf "$example"
mkdir -p "$example/datastore"
cat > "$example/datastore/running.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<config xmlns="urn:example:config">
  <system>
    <hostname>node-1</hostname>
    <ntp><server>192.0.2.1</server></ntp>
  </system>
</config>
XML
chmod 700 "$example/datastore"
# The daemon names each session's user after the uid of the connecting
# process: here the user running this script.
user=$(id -un)
cat > "$example/rules" <<RULES
# requester  actions it may run
$user :netconf:regexp:copy-config :netconf:regexp:delete-config
$user :netconf:regexp:get-schema :netconf:regexp:lock :netconf:regexp:unlock
$user :netconf:regexp:get-config :netconf:regexp:get :netconf:regexp:kill-session
# guest is known but may run nothing
guest
RULES

echo "== Example sessions (datastore: $example/datastore, rules: $example/rules)"
echo
python3 scripts/example_session.py --program "$program" --socket "$example/netconf.sock" \
  --datastore-dir "$example/datastore" --rules "$example/rules" \
  --log-file "$example/host.log" --audit-file "$example/audit.log"

echo "== Audit records ($example/audit.log)"
cat "$example/audit.log"
echo
echo "== Done. Run it yourself:"
echo "   $program --daemon --socket $example/netconf.sock --datastore-dir $example/datastore --rules $example/rules &"
echo "   $program --relay --socket $example/netconf.sock     # a NETCONF session on stdin/stdout"
