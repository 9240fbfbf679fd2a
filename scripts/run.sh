#!/usr/bin/env bash
# Builds the system and runs the whole network on local defaults: a throwaway
# PostgreSQL cluster with the schema and a sample company, its users and an
# access code; a fresh RSA key pair and TLS certificate; castellan on
# 127.0.0.1 (plain port 9736, TLS port 9738); the relay ferryman (account
# relay2, client port 9750, audio ports from 6900, its routes in a database
# of its own) with its caption archive posting to a local HTTP endpoint
# (scripts/archive-endpoint.py); then automatic captions: the local
# recogniser (scripts/local-recogniser.py, pocketsphinx); the engine tarrow
# as the captioner (the on-premises recogniser at the local recogniser's
# address, castellan's TLS port given with --server, its password in an INI
# file of mode 0600, its status packets read by scripts/status-listener.py);
# and, once tarrow holds caption control, a command-line encoder over TLS
# sending silence, a WAV file of a short news script that flite's "slt"
# voice speaks (scripts/news-speech.py, made at run time), then silence.
#
# What it prints, each line marked with who said it: tarrow each step of its
# connection and why it could not log in; the encoder each caption row as it
# arrives (roll-up rows once finished, pop-on captions once shown), and the
# endpoint each archive post (the SCC snapshot lines and their captions); at
# the end the script beside the captions, the word error rate of the
# captions against the script and the latency from a word's end in the
# audio to its caption at the encoder, median and worst
# (scripts/caption-score.py; the word times are flite's own segment times).
# Ctrl-C stops everything; the database and every generated file are
# removed on the way out.
#
# Environment: VORO_PLAIN_PORT, VORO_TLS_PORT, VORO_CLUSTER_PORT (UDP; a
# free one when unset), VORO_RELAY_PORT, VORO_RELAY_RTP_PORT,
# VORO_CLIENT_AUDIO_PORT override the ports;
# VORO_PG_BINDIR names the PostgreSQL server binaries; VORO_BUILD_DIR names a
# build tree whose programs it runs as they are (no install, no build);
# VORO_JOBS caps the build's parallel jobs (every core when unset);
# VORO_CHANNELS=N (1 to 6) sends the speech on N audio programs, which
# tarrow captions as N channels marked C1: to CN:, each scored on its own;
# VORO_RUN_ONCE=1 ends
# the run by itself once the encoder has sent the speech and waited for the
# last captions, with status 0 only when captions arrived and their word
# error rate is at most 50%.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="${VORO_BUILD_DIR:-}"
if [[ -z "$build" ]]; then
  build="$root/build"
  "$root/scripts/install-deps.sh"
  export CCACHE_DIR="${CCACHE_DIR:-$root/.cache/ccache}"
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
  jobs=${VORO_JOBS:-$(nproc)}
  [[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "VORO_JOBS must be a number of jobs above 0, not '$jobs'" >&2; exit 2; }
  # Only the four programs the run starts, not the tests or benchmarks.
  cmake --build "$build" -j "$jobs" --target castellan ferryman voro-client tarrow
fi

castellan_bin="$build/castellan/castellan"
client_bin="$build/api/voro-client"
ferryman_bin="$build/ferryman/ferryman"
[[ -x "$ferryman_bin" ]] || { echo "ferryman was not built" >&2; exit 1; }
[[ -x "$castellan_bin" ]] || { echo "castellan was not built" >&2; exit 1; }
[[ -x "$client_bin" ]] || { echo "voro-client was not built" >&2; exit 1; }
tarrow_bin="$build/tarrow/tarrow"
[[ -x "$tarrow_bin" ]] || { echo "tarrow was not built" >&2; exit 1; }
# The automatic captions: speech, local recogniser, engine, scoring.
source "$root/scripts/run-captions.sh"
sql_dir="$root/castellan/db"
plain_port="${VORO_PLAIN_PORT:-9736}"
tls_port="${VORO_TLS_PORT:-9738}"
relay_port="${VORO_RELAY_PORT:-9750}"
relay_rtp="${VORO_RELAY_RTP_PORT:-6900}"
client_audio="${VORO_CLIENT_AUDIO_PORT:-40000}"
# castellan's cluster datagrams: a port of this run's own, so that a second
# network on this host (or a castellan on the usual 4803) is not disturbed.
free_udp_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
cluster_port="${VORO_CLUSTER_PORT:-$(free_udp_port)}"

# --- the temporary folder and the clean-up --------------------------------
# Secrets (passwords, keys, settings files) live here: only the user may look in.
work=$(mktemp -d /tmp/voro-run.XXXXXX)
chmod 700 "$work"
pg_bin=""
pg_data="$work/pg/data"
as_pg=()
pg_started=0
castellan_pid=""
ferryman_pid=""
endpoint_pid=""
encoder_pid=""
captioner_pid=""

# Stops one process this script started, by its id, and waits for it.
stop_pid() {
  local pid=$1
  [[ -n "$pid" ]] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
}

# The run's own lines. Once its output's reader is gone (`run.sh | tee log`
# and Ctrl-C ends tee too) a line goes to standard error, or nowhere: the
# clean-up must not die of a write.
say() { printf '%s\n' "$*" 2>/dev/null || printf '%s\n' "$*" >&2 2>/dev/null || true; }

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  trap '' PIPE
  set +e
  ((stopping_said)) || say "== stopping the network"
  stop_pid "$captioner_pid"
  stop_pid "${tarrow_pid:-}"
  stop_pid "${status_pid:-}"
  stop_pid "${recogniser_pid:-}"
  stop_pid "$encoder_pid"
  stop_pid "$ferryman_pid"
  stop_pid "$endpoint_pid"
  stop_pid "$castellan_pid"
  if ((pg_started)); then
    # The cluster is thrown away: no checkpoint to wait for.
    say "== stopping PostgreSQL"
    "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$pg_data" -m immediate -w stop >/dev/null 2>&1
  fi
  rm -rf "$work"
  say "stopped; removed $work"
  exit "$rc"
}
# Ctrl-C and SIGTERM are how a run is meant to end: say so, stop, exit 0.
stopping_said=0
stop_on_signal() {
  trap '' PIPE
  stopping_said=1
  say ""
  say "== $1: stopping the clients, ferryman, castellan and PostgreSQL"
  exit 0
}
# A write that finds the output's reader gone ends the run (with the status
# of a program a broken pipe ends), the rest of its lines unwritten.
output_gone() {
  trap '' PIPE
  exec >/dev/null 2>&1
  stopping_said=1
  exit 141
}
trap cleanup EXIT
trap 'stop_on_signal Ctrl-C' INT
trap 'stop_on_signal SIGTERM' TERM
trap output_gone PIPE

# --- PostgreSQL -------------------------------------------------------------
find_pg_bin() {
  if [[ -n "${VORO_PG_BINDIR:-}" ]]; then echo "$VORO_PG_BINDIR"; return; fi
  local best=""
  for d in /usr/lib/postgresql/*/bin; do
    [[ -x "$d/initdb" ]] && best="$d"
  done
  [[ -n "$best" ]] && { echo "$best"; return; }
  dirname "$(command -v initdb)"
}
pg_bin=$(find_pg_bin)

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
random_secret() { openssl rand -hex 12; }

mkdir -p "$work/pg"
if [[ $(id -u) -eq 0 ]]; then
  # The database server's user must reach its own folder, but lists nothing else.
  chmod 711 "$work"
  chown postgres "$work/pg"
  chmod 700 "$work/pg"
  as_pg=(runuser -u postgres --)
fi
pg_super_pw=$(random_secret)
# Written with no rights for anyone else from the start.
(umask 077 && printf '%s\n' "$pg_super_pw" >"$work/pg/pw")
[[ $(id -u) -eq 0 ]] && chown postgres "$work/pg/pw"
"${as_pg[@]}" "$pg_bin/initdb" -D "$pg_data" -U postgres --pwfile="$work/pg/pw" \
  --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$work/pg/initdb.log" 2>&1 ||
  { cat "$work/pg/initdb.log" >&2; exit 1; }
rm -f "$work/pg/pw"

pg_port=$(free_port)
"${as_pg[@]}" "$pg_bin/pg_ctl" -D "$pg_data" -l "$work/pg/server.log" -w \
  -o "-p $pg_port -k $work/pg -c listen_addresses=127.0.0.1" start >/dev/null ||
  { cat "$work/pg/server.log" >&2; exit 1; }
pg_started=1

# Files go in on standard input: the server's user need not read our tree.
psql_super() {
  "${as_pg[@]}" psql -X -q -v ON_ERROR_STOP=1 -h "$work/pg" -p "$pg_port" -U postgres "$@"
}

db_name=voro
db_role=castellan
db_pw=$(random_secret)
# The role's password goes in on standard input, never on a command line
# that every user's ps can read (it is hex, so it needs no quoting).
make_server_role() {
  { printf '\\set server_password %s\n' "$db_pw"; cat "$sql_dir/server_role.sql"; } |
    psql_super -d "$1" -v server_role="$db_role" -f - >/dev/null
}
psql_super -d postgres -c "CREATE DATABASE $db_name"
psql_super -d "$db_name" -1 -f - <"$sql_dir/schema.sql" >/dev/null
make_server_role "$db_name"
# The relay keeps its route table in a database of its own.
relay_db=voro_relay
psql_super -d postgres -c "CREATE DATABASE $relay_db"
psql_super -d "$relay_db" -1 -f - <"$sql_dir/schema.sql" >/dev/null
make_server_role "$relay_db"

# --- the sample company -----------------------------------------------------
company=SampleCo
access_code=NEWS
declare -A user_type=([encoder1]=encoder [captioner1]=captioner [monitor1]=monitor [relay2]=relay)
declare -A user_pw=()

argon2_hash() {
  # Same cost as the server's own hashes: 3 passes, 64 MiB, 4 lanes.
  printf '%s' "$1" | argon2 "$(openssl rand -hex 8)" -id -t 3 -m 16 -p 4 -l 32 -e
}

sample_sql="$work/sample.sql"
{
  echo "INSERT INTO sessions (agency, accesscode, service, broadcaster, primaryencoder)"
  echo "  VALUES ('$company', '$access_code', 1, '$company', 'encoder1');"
  # Where captioners and monitors wait after log-in until they join a code.
  echo "INSERT INTO sessions (agency, accesscode) VALUES ('$company', 'defaultchat');"
  for u in "${!user_type[@]}"; do
    pw=$(random_secret)
    user_pw[$u]=$pw
    echo "INSERT INTO login (company, username, usertype, password)"
    echo "  VALUES ('$company', '$u', '${user_type[$u]}', '$(argon2_hash "$pw")');"
  done
  # ferryman (relay2) is the relay clients are sent to.
  echo "INSERT INTO relayweights (relaycompany, relayusername, weight) VALUES ('$company', 'relay2', 1);"
  # 127.0.0.1 as the server list writes it.
  echo "INSERT INTO authserveraddresses (ipaddr, priority) VALUES (2130706433, 0);"
} >"$sample_sql"
psql_super -d "$db_name" -1 -f - <"$sample_sql" >/dev/null

# --- keys and certificate ---------------------------------------------------
run_dir="$work/castellan"
mkdir -p "$run_dir"
(
  umask 077
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$run_dir/priv.key" 2>/dev/null
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$run_dir/tls.key" -out "$run_dir/tls.pem" 2>/dev/null
)
openssl pkey -in "$run_dir/priv.key" -pubout -out "$run_dir/pub.key"

(
  umask 077
  cat >"$run_dir/voro_cs.conf" <<EOF
# Written by scripts/run.sh for one local run.
[Group]
# A lone server: serve at once instead of standing by for a master.
skip_standby = 1

[Bind]
address = 127.0.0.1

[Ports]
tcp = $plain_port
ssl = $tls_port
cluster = $cluster_port

[SSL]
pem_file = tls.pem
key_file = tls.key

[Database]
host = 127.0.0.1
port = $pg_port
dbname = $db_name
user = $db_role
password = $db_pw

[General]
message_worker_threads = 2

[Security]
enable_argon2_passwords = 1
EOF
)

cat <<EOF

== voro on 127.0.0.1
   castellan: plain port $plain_port, TLS port $tls_port (certificate $run_dir/tls.pem), cluster port $cluster_port (UDP)
   public log-in key for clients: $run_dir/pub.key
   database: postgresql://$db_role@127.0.0.1:$pg_port/$db_name
   ferryman: client port $relay_port, audio ports $relay_rtp.. (account relay2)
   company $company, access code $access_code; accounts encoder1, captioner1, monitor1, relay2
   (their passwords, made for this run: $run_dir/accounts.txt, readable by you only)
EOF
(
  umask 077
  {
    echo "# user type password"
    for u in encoder1 captioner1 monitor1 relay2; do
      printf '%s %s %s\n' "$u" "${user_type[$u]}" "${user_pw[$u]}"
    done
  } >"$run_dir/accounts.txt"
)
echo "   Ctrl-C stops everything and removes $work"
echo

cd "$run_dir"
# Its output goes to a log; the clients' lines are what the run shows.
"$castellan_bin" -d >"$run_dir/castellan.out" 2>&1 &
castellan_pid=$!
for _ in $(seq 1 120); do
  grep -q "Heartbeat thread created successfully" "$run_dir/castellan.out" 2>/dev/null && break
  kill -0 "$castellan_pid" 2>/dev/null || break
  sleep 0.5
done
if ! grep -q "Heartbeat thread created successfully" "$run_dir/castellan.out" 2>/dev/null; then
  cat "$run_dir/castellan.out" >&2
  echo "castellan did not come up" >&2
  exit 1
fi
echo "== castellan is up (pid $castellan_pid, log $run_dir/castellan.out)"

# --- the archive endpoint ---------------------------------------------------
# Run once, it ends after the first post that carries captions.
max_posts=0
[[ "${VORO_RUN_ONCE:-0}" == 1 ]] && max_posts=1
endpoint_port_file="$work/endpoint.port"
/usr/bin/python3 -u "$root/scripts/archive-endpoint.py" "$endpoint_port_file" "$max_posts" \
  > >(tee "$work/endpoint.out") 2>"$work/endpoint.err" &
endpoint_pid=$!
for _ in $(seq 1 100); do
  [[ -s "$endpoint_port_file" ]] && break
  sleep 0.1
done
[[ -s "$endpoint_port_file" ]] || { cat "$work/endpoint.err" >&2; echo "the archive endpoint did not start" >&2; exit 1; }
endpoint_port=$(<"$endpoint_port_file")

relay_dir="$work/ferryman"
mkdir -p "$relay_dir"
cp "$run_dir/pub.key" "$relay_dir/pub.key"
(
  umask 077
  cat >"$relay_dir/voro_rs.conf" <<EOF
# Written by scripts/run.sh for one local run.
[Ports]
tcp = $relay_port
rtp = $relay_rtp

[Bind]
address = 127.0.0.1

[Public]
listen_addr = 127.0.0.1

[Login]
company = $company
username = relay2
password = ${user_pw[relay2]}

[Servers]
primary = 127.0.0.1
cs_port = $plain_port

[Database]
host = 127.0.0.1
port = $pg_port
dbname = $relay_db
user = $db_role
password = $db_pw

[Archive]
enable = yes
endpoint = http://127.0.0.1:$endpoint_port/archive
# 0: every pass (each 15 s) sends what has arrived.
interval = 0
EOF
)
(cd "$relay_dir" && exec "$ferryman_bin" -d >"$relay_dir/ferryman.out" 2>&1) &
ferryman_pid=$!
for _ in $(seq 1 60); do
  grep -q "sending relay port message" "$relay_dir/ferryman.out" 2>/dev/null && break
  kill -0 "$ferryman_pid" 2>/dev/null || break
  sleep 0.5
done
if ! grep -q "sending relay port message" "$relay_dir/ferryman.out" 2>/dev/null; then
  cat "$relay_dir/ferryman.out" >&2
  echo "ferryman did not log in to castellan" >&2
  exit 1
fi
echo "== ferryman is up and logged in to castellan (pid $ferryman_pid, log $relay_dir/ferryman.out)"

# --- the clients --------------------------------------------------------------
client_dir="$work/client"
mkdir -p "$client_dir"
cp "$run_dir/pub.key" "$client_dir/pub.key"
for u in encoder1 captioner1; do
  (umask 077 && printf '%s\n' "${user_pw[$u]}" >"$client_dir/$u.pw")
done
client_args=()
set_client_args() {
  client_args=(--host 127.0.0.1 --port "$tls_port" --tls --ca-file "$run_dir/tls.pem"
    --company "$company" --user "$1" --password-file "$client_dir/$1.pw" --key-dir "$client_dir/"
    --role "$2" --audio-port "$3" --bind 127.0.0.1)
}
# Only the clients' own event lines are shown; the library's chatter stays in
# the .out files beside them.
events='^(connection-|logged-in|access-code|caption|feedback|sent|audio-|listeners|error|reconnect|not-)'
show_as() { grep --line-buffered -E "$events" | sed -u "s/^/$1: /"; }

# --- automatic captions -------------------------------------------------------
speech="$work/speech.wav"
speech_words="$work/speech-words.json"
make_news_speech "$speech" "$speech_words"
start_local_recogniser

# tarrow first: the speech goes out once it holds caption control, so that
# every word of it is captioned.
start_tarrow "$tarrow_bin" captioner1
if ! wait_for_captioning 60; then
  if kill -0 "$tarrow_pid" 2>/dev/null; then
    echo "== tarrow did not take caption control of $access_code within 60 s"
  else
    wait "$tarrow_pid" && rc=0 || rc=$?
    echo "== tarrow ended with status $rc before it took caption control"
    tarrow_pid=""
  fi
  echo "== its last lines ($work/tarrow/tarrow.out):"
  tail -n 5 "$work/tarrow/tarrow.out" | sed 's/^/   /'
  exit 1
fi

# The encoder: two seconds of silence (the programme is on air before the
# news), the speech, then silence while it waits 20 s for the last
# captions. Its lines carry the seconds since it started, for the latency;
# the view shows them without.
set_client_args encoder1 encoder "$client_audio"
encoder_events='^(connection-|logged-in|caption |row |audio-|listeners|error|reconnect)'
"$client_bin" "${client_args[@]}" --timestamps --lead-in 2 --wav "$speech" --stay 20 --programs "$channels" \
  > >(tee "$client_dir/encoder.out" | sed -u -E 's/^@[0-9.]+ //' | grep --line-buffered -E "$encoder_events" |
    sed -u "s/^/encoder: /") 2>"$client_dir/encoder.log" &
encoder_pid=$!
for _ in $(seq 1 100); do
  grep -q "logged-in" "$client_dir/encoder.out" 2>/dev/null && break
  kill -0 "$encoder_pid" 2>/dev/null || break
  sleep 0.2
done
grep -q "logged-in" "$client_dir/encoder.out" 2>/dev/null ||
  { tail -n 30 "$client_dir/encoder.log" >&2; echo "the encoder did not log in" >&2; exit 1; }

# The encoder ends by itself once the speech is sent and the wait is over.
set +e
wait "$encoder_pid"
encoder_status=$?
encoder_pid=""
if ! kill -0 "$tarrow_pid" 2>/dev/null; then
  wait "$tarrow_pid"
  echo "== tarrow ended early, with status $?; its last lines ($work/tarrow/tarrow.out):"
  tail -n 5 "$work/tarrow/tarrow.out" | sed 's/^/   /'
  tarrow_pid=""
fi
score_captions "$speech_words" "$client_dir/encoder.out"
score_status=$?
set -e
((encoder_status == 0)) || echo "== the encoder exited with $encoder_status"
if grep -q "caption: " "$work/endpoint.out" 2>/dev/null; then
  echo "== the archive endpoint received the captions"
fi

if [[ "${VORO_RUN_ONCE:-0}" != 1 ]]; then
  echo "== the servers and tarrow keep running (the encoder has finished); Ctrl-C stops it all"
  wait "$castellan_pid"
  exit 0
fi

case $score_status in
  0) echo "== PASS: captions arrived and their word error rate is at most 50%"; exit 0 ;;
  1) echo "== FAIL: no captions reached the encoder"; exit 1 ;;
  2) echo "== FAIL: the captions' word error rate is above 50%"; exit 1 ;;
  *) echo "== FAIL: the captions could not be scored"; exit 1 ;;
esac
