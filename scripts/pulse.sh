# Sourced by test.sh: starts a private PulseAudio in user mode with one null
# sink, "capture", whose monitor the end-to-end tests record. It leaves nothing
# behind: the server is stopped when the calling shell exits.
velmora_pulse_dir=$(mktemp -d)
export PULSE_RUNTIME_PATH=$velmora_pulse_dir PULSE_STATE_PATH=$velmora_pulse_dir/state
export XDG_RUNTIME_DIR=$velmora_pulse_dir
HOME=$velmora_pulse_dir pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
  --disallow-exit --disable-shm=yes \
  -L "module-native-protocol-unix socket=$velmora_pulse_dir/native auth-anonymous=1" \
  -L "module-null-sink sink_name=capture rate=48000 channels=2 format=float32le norewinds=1 sink_properties=device.description=Capture" \
  >"$velmora_pulse_dir/server.log" 2>&1 &
velmora_pulse_pid=$!
export PULSE_SERVER=unix:$velmora_pulse_dir/native
velmora_stop_pulse() {
  kill "$velmora_pulse_pid" 2>/dev/null || true
  wait "$velmora_pulse_pid" 2>/dev/null || true
  rm -rf "$velmora_pulse_dir"
}
trap velmora_stop_pulse EXIT
for _ in $(seq 1 100); do
  pactl info >/dev/null 2>&1 && break
  sleep 0.1
done
if ! pactl info >/dev/null 2>&1; then
  echo "The private PulseAudio server did not start:" >&2
  cat "$velmora_pulse_dir/server.log" >&2
  exit 1
fi
pactl set-default-sink capture
