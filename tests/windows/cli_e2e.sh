#!/usr/bin/env bash
# orvalent-cli.exe under Wine against orvalent-server on loopback: every test,
# the result saved, and JSON of the same shape as the Linux program's.
#   tests/windows/cli_e2e.sh <orvalent-server> <orvalent-cli (Linux)> <orvalent-cli.exe>
set -euo pipefail
server_bin=$1 linux_cli=$2 windows_cli=$3

work="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A UDP port of its own: the HTTP port is the system's choice, read from the first line.
url=""
for attempt in 1 2 3 4 5; do
  udp=$((20000 + RANDOM % 40000))
  "$server_bin" --listen 127.0.0.1:0 --udp-port "$udp" --db "$work/results.db" >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 50); do
    url="$(sed -n 's/.* listening on \([^ ]*\) .*/http:\/\/\1/p' "$work/server.log")"
    [ -n "$url" ] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$url" ] && break
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
done
if [ -z "$url" ]; then
  echo "cli_e2e: the server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi

args=(--server "$url" --ping --jitter --down --up --udp --streams 4 --duration 2 --json)
export XDG_CONFIG_HOME="$work/config"
start=$SECONDS
wine "$windows_cli" "${args[@]}" >"$work/windows.json" 2>"$work/windows.err" || {
  echo "cli_e2e: orvalent-cli.exe failed:" >&2
  cat "$work/windows.err" >&2
  exit 1
}
echo "cli_e2e: orvalent-cli.exe ran every test in $((SECONDS - start)) s"
"$linux_cli" "${args[@]}" >"$work/linux.json" 2>"$work/linux.err" || {
  echo "cli_e2e: orvalent-cli failed:" >&2
  cat "$work/linux.err" >&2
  exit 1
}

# Same members at every level (values differ, series lengths may), an id, and
# the result stored: the server serves its page.
node - "$work/windows.json" "$work/linux.json" "$url" <<'JS'
const fs = require('fs');
const [win, lin, url] = process.argv.slice(2);
const a = JSON.parse(fs.readFileSync(win, 'utf8'));
const b = JSON.parse(fs.readFileSync(lin, 'utf8'));
const shape = (v) => Array.isArray(v) ? 'array' : v === null ? 'null'
  : typeof v === 'object' ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, shape(v[k])])) : typeof v;
const sa = JSON.stringify(shape(a)), sb = JSON.stringify(shape(b));
if (sa !== sb) {
  console.error(`cli_e2e: the shapes differ\nWindows: ${sa}\nLinux:   ${sb}`);
  process.exit(1);
}
for (const k of ['ping', 'download', 'upload', 'udp']) {
  if (!a[k]) { console.error(`cli_e2e: no ${k} in the result`); process.exit(1); }
}
if (!(a.download.mbps > 0 && a.upload.mbps > 0 && a.udp.received > 0 && a.ping.samples > 0)) {
  console.error('cli_e2e: a figure is missing: ' + JSON.stringify(a));
  process.exit(1);
}
if (typeof a.url !== 'string' || !a.url.startsWith(`${url}/r/`)) {
  console.error('cli_e2e: the result was not saved: ' + (a.saveError || 'no url'));
  process.exit(1);
}
fetch(a.url).then(async (r) => {
  if (r.status !== 200) { console.error(`cli_e2e: the result page answers ${r.status}`); process.exit(1); }
  console.log(`cli_e2e: result ${a.url} stored; download ${a.download.mbps} Mbps, upload ${a.upload.mbps} Mbps, ` +
              `ping ${a.ping.median} ms, UDP ${a.udp.received}/${a.udp.sent}`);
  console.log(JSON.stringify(a));
}).catch((e) => { console.error('cli_e2e: ' + e); process.exit(1); });
JS
