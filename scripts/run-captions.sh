# Sourced by scripts/run.sh: the automatic captioning of the local run. The
# speech (flite's "slt" voice reading a short news script), the local
# recogniser, the engine tarrow as the captioner, and the scoring of what
# reached the encoder. Uses run.sh's variables ($root, $work, $company,
# $access_code, $user_pw, $run_dir, $client_dir) and its stop_pid.

recogniser_pid=""
recogniser_port=""
# VORO_CHANNELS: the audio programs the encoder sends the speech on and
# tarrow captions, each channel's words after its speaker label (C1: ...).
channels="${VORO_CHANNELS:-1}"
[[ "$channels" =~ ^[1-6]$ ]] || { echo "VORO_CHANNELS must be 1 to 6, not '$channels'" >&2; exit 1; }
speaker_labels=()
if ((channels > 1)); then
  for c in $(seq 1 "$channels"); do speaker_labels+=("C$c:"); done
fi

# make_news_speech WAV WORDS: the speech, and when each of its words ends.
make_news_speech() {
  /usr/bin/python3 "$root/scripts/news-speech.py" "$1" "$2"
}

# Starts scripts/local-recogniser.py on a free port of 127.0.0.1; sets
# recogniser_pid and recogniser_port.
start_local_recogniser() {
  local out="$work/recogniser.out"
  /usr/bin/python3 -u "$root/scripts/local-recogniser.py" --host 127.0.0.1 --port 0 \
    >"$out" 2>"$work/recogniser.log" &
  recogniser_pid=$!
  for _ in $(seq 1 100); do
    grep -q "listening on" "$out" 2>/dev/null && break
    kill -0 "$recogniser_pid" 2>/dev/null || break
    sleep 0.1
  done
  recogniser_port=$(sed -n 's/^local-recogniser: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out")
  if [[ -z "$recogniser_port" ]]; then
    cat "$work/recogniser.log" >&2
    echo "the local recogniser did not start" >&2
    return 1
  fi
  echo "== local recogniser (pocketsphinx) on 127.0.0.1:$recogniser_port (pid $recogniser_pid)"
}

stop_local_recogniser() {
  stop_pid "$recogniser_pid"
  recogniser_pid=""
}

# start_tarrow BINARY USER: the engine as USER's captioner on the access
# code, with the on-premises recogniser at the local recogniser's address,
# reaching castellan's TLS port ($tls_port). The password goes in an INI
# file only its owner can read; the rest is on the command line. Its status
# packets go to scripts/status-listener.py, started first, which writes
# them to $work/tarrow/status.out. Sets tarrow_pid and status_pid.
tarrow_pid=""
status_pid=""
start_tarrow() {
  local bin=$1 user=$2
  local dir="$work/tarrow"
  mkdir -p "$dir/logs"
  # The client library looks for the connection server's log-in key here.
  cp "$run_dir/pub.key" "$dir/pub.key"
  (
    umask 077
    {
      echo "# Written by scripts/run.sh for one local run."
      echo "voropass = ${user_pw[$user]}"
    } >"$dir/tarrow.ini"
  )
  chmod 600 "$dir/tarrow.ini"
  /usr/bin/python3 -u "$root/scripts/status-listener.py" "$dir/status.sock" >"$dir/status.out" 2>"$dir/status.err" &
  status_pid=$!
  for _ in $(seq 1 50); do
    [[ -S "$dir/status.sock" ]] && break
    sleep 0.1
  done
  [[ -S "$dir/status.sock" ]] || { cat "$dir/status.err" >&2; echo "the status listener did not start" >&2; return 1; }
  # The engine trusts the run's own certificate for castellan's TLS port.
  (cd "$dir" && exec env SSL_CERT_FILE="$run_dir/tls.pem" "$bin" -c "$dir/tarrow.ini" \
    --voroco "$company" --vorouser "$user" --voroaccesscode "$access_code" --server "127.0.0.1:$tls_port" \
    --engine speechmatics --sm_type vm --sm_ip "127.0.0.1:$recogniser_port" --base_model en \
    --display_style rollup --logdir "$dir/logs" --statussocket "$dir/status.sock" \
    --num_channels_audio "$channels" ${speaker_labels[@]+--speaker_label "${speaker_labels[@]}"} \
    >"$dir/tarrow.out" 2>&1) &
  tarrow_pid=$!
  echo "== tarrow captions $access_code as $user (pid $tarrow_pid, output $dir/tarrow.out, logs $dir/logs)"
}

# wait_for_captioning SECONDS: waits until tarrow's status says it holds
# caption control ("Captioning"), showing each step of its connection and,
# once each, why it could not log in. Status 0 once captioning; 1 when
# tarrow ended or the time ran out.
wait_for_captioning() {
  local limit=$1 status_file="$work/tarrow/status.out" seen=0 n line voro reason last="" captioning=0
  local -A said=()
  for _ in $(seq 1 $((limit * 5))); do
    n=$(wc -l <"$status_file")
    if ((n > seen)); then
      while IFS= read -r line; do
        voro=$(sed -n 's/.*"VoroStatus":"\([^"]*\)".*/\1/p' <<<"$line")
        reason=$(sed -n 's/.*"ErrorReason":"\([^"]*\)".*/\1/p' <<<"$line")
        # A status copied to "Track" is an error: a connection or log-in that failed.
        if [[ -n "$voro" && "$line" == *'"Track":'* ]]; then
          [[ -n "${said[$voro]:-}" ]] ||
            echo "tarrow: could not log in to castellan at 127.0.0.1:$tls_port: $voro"
          said[$voro]=1
        elif [[ -n "$voro" && "$voro" != "$last" ]]; then
          echo "tarrow: $voro"
          last=$voro
          [[ "$voro" == Captioning ]] && captioning=1
        fi
        if [[ -n "$reason" && -z "${said[$reason]:-}" ]]; then
          echo "tarrow: $reason"
          said[$reason]=1
        fi
      done < <(sed -n "$((seen + 1)),${n}p" "$status_file")
      seen=$n
    fi
    ((captioning)) && return 0
    kill -0 "$tarrow_pid" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}

# show_script_and_captions WORDS ENCODER_OUT: the script that was spoken
# and, under it, the captions the encoder showed (finished rows and pop-on
# captions, then what was typed of a row not yet finished), so that a reader
# sees what the word error rate counts.
show_script_and_captions() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import json, re, sys, textwrap
script = json.load(open(sys.argv[1], encoding="utf-8"))["text"]
shown, typed = [], ""
for line in open(sys.argv[2], encoding="utf-8", errors="replace"):
    m = re.match(r"^@[0-9.]+ (row|caption|typed)(?: (.*))?$", line.rstrip("\n"))
    if not m:
        continue
    kind, text = m.group(1), m.group(2) or ""
    if kind == "typed":
        typed += text
    else:
        shown.append(text)
        typed = ""
if typed.strip():
    shown.append(typed)
def show(title, text):
    print("== " + title)
    for row in textwrap.wrap(text, 72) or ["(none)"]:
        print("   " + row)
show("the script, as spoken:", script)
show("the captions, as the encoder showed them:", " ".join(t.strip() for t in shown))
PY
}

# score_captions WORDS ENCODER_OUT: prints the script beside the captions,
# then the word error rate and the latency, each channel's on its own when
# there are several; its status is caption-score.py's (0 pass, 1 no
# captions, 2 too many errors).
score_captions() {
  show_script_and_captions "$1" "$2"
  /usr/bin/python3 "$root/scripts/caption-score.py" "$1" "$2" --max-wer 50 \
    ${speaker_labels[@]+--labels "${speaker_labels[@]}"} | sed -u 's/^/== /'
  return "${PIPESTATUS[0]}"
}
