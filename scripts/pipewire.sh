# Sourced by test.sh: starts a private PipeWire stack (pipewire, wireplumber,
# pipewire-pulse, on a session bus of its own) in one folder, with one null
# sink, "capture", that outlives pipewire-pulse, as the default. Its runtime
# folder, PulseAudio service and bus are exported, so both Velmora's own
# PipeWire client and pactl/parec find it. It leaves nothing behind: the
# stack is stopped when the calling shell exits.
velmora_pw_dir=$(mktemp -d)
chmod 700 "$velmora_pw_dir"
export XDG_RUNTIME_DIR=$velmora_pw_dir PIPEWIRE_RUNTIME_DIR=$velmora_pw_dir
export PULSE_RUNTIME_PATH=$velmora_pw_dir/pulse PULSE_SERVER=unix:$velmora_pw_dir/pulse/native
export XDG_CONFIG_HOME=$velmora_pw_dir/cfg XDG_STATE_HOME=$velmora_pw_dir/state
export DBUS_SESSION_BUS_ADDRESS=unix:path=$velmora_pw_dir/bus
mkdir -p "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d" "$velmora_pw_dir/home"
# The graph may run at each sink's own rate.
printf 'context.properties = {\n  default.clock.rate = 48000\n  default.clock.allowed-rates = [ 44100 48000 88200 96000 176400 192000 ]\n}\n' \
  >"$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/10-rates.conf"
velmora_pw_pids=()
velmora_pw_start() {  # NAME COMMAND...: one process of the stack, its output in NAME.log
  local name=$1
  shift
  HOME=$velmora_pw_dir/home "$@" >>"$velmora_pw_dir/$name.log" 2>&1 &
  velmora_pw_pids+=($!)
}
velmora_stop_pipewire() {
  local pid
  for pid in "${velmora_pw_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${velmora_pw_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$velmora_pw_dir"
}
trap velmora_stop_pipewire EXIT
velmora_pw_start dbus dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile
for _ in $(seq 1 50); do [ -S "$velmora_pw_dir/bus" ] && break; sleep 0.1; done
velmora_pw_start pipewire pipewire
for _ in $(seq 1 50); do [ -S "$velmora_pw_dir/pipewire-0" ] && break; sleep 0.1; done
velmora_pw_start wireplumber wireplumber
velmora_pw_start pipewire-pulse pipewire-pulse
for _ in $(seq 1 100); do
  pactl info >/dev/null 2>&1 && break
  sleep 0.1
done
if ! pactl info >/dev/null 2>&1; then
  echo "The private PipeWire stack did not start:" >&2
  tail -n 20 "$velmora_pw_dir"/*.log >&2
  exit 1
fi
pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=capture
  node.description=Capture media.class=Audio/Sink object.linger=true
  audio.position=[FL FR] audio.rate=48000 }' >/dev/null
for _ in $(seq 1 50); do
  pactl list short sinks 2>/dev/null | grep -q capture && break
  sleep 0.1
done
pactl set-default-sink capture
