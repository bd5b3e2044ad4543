# Sourced by the wrappers that run a test program in surroundings of its own.

# Removes $work once nothing writes into it any more: a web or bus process the
# test started can still be ending and write a cache file while rm walks the
# tree. Cleaning up never decides the test's outcome.
remove_work() {
  local _
  for _ in $(seq 50); do
    rm -rf "$work" 2>/dev/null && return 0
    sleep 0.1
  done
  rm -rf "$work" || true
}

# A temporary HOME with its XDG folders in $work, removed on exit, and none of
# the caller's display, keyring or session bus left in the environment.
private_home() {
  work=$(mktemp -d)
  trap remove_work EXIT
  mkdir -m 700 "$work/home" "$work/runtime"
  export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime
  export XDG_DATA_HOME=$work/home/.local/share XDG_CONFIG_HOME=$work/home/.config
  export XDG_CACHE_HOME=$work/home/.cache
  unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL DBUS_SESSION_BUS_ADDRESS
}

# On the session bus already running: gnome-keyring-daemon serving a new,
# unlocked keyring, once it answers on the bus.
start_keyring() {
  # An empty password would create no keyring; any other unlocks a new one.
  printf "corvane-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null || return
  # The daemon claims its bus name shortly after it detaches.
  local _
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q "boolean true" && return 0
    sleep 0.1
  done
}

# The command that runs a program on a new session bus with a keyring:
#   "${with_keyring[@]}" <program> [arguments...]
with_keyring=(dbus-run-session -- bash -c 'source "$1" && shift && start_keyring && exec "$@"'
  with-keyring "${BASH_SOURCE[0]}")
