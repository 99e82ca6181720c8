# start_keyring FOLDER: a gnome-keyring-daemon on the current session bus as
# the Secret Service, keeping its keyrings in FOLDER. Its login keyring has
# an empty password, so it is open without a prompt (the daemon keeps such a
# keyring unencrypted; it is made here the way the daemon writes one), and it
# is the default collection. Returns once the daemon owns its name on the
# bus; it ends with the bus.
start_keyring() {
  local folder=$1
  mkdir -p "$folder/keyrings" "$folder/run"
  chmod 700 "$folder/run"
  printf '[keyring]\ndisplay-name=Login\nctime=0\nmtime=0\nlock-on-idle=false\nlock-after=false\n' \
    > "$folder/keyrings/login.keyring"
  printf 'login' > "$folder/keyrings/default"
  printf '' | XDG_DATA_HOME=$folder XDG_RUNTIME_DIR=$folder/run \
    gnome-keyring-daemon --unlock --components=secrets > /dev/null || return 1
  local _
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
      string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && return 0
    sleep 0.1
  done
  return 1
}
