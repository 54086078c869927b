#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring whose files live
# in a fresh temporary home, so tests never touch the user's own keyring and never share one.
# gnome-keyring-daemon returns before its daemon owns the Secret Service's name on the bus, and a
# call meanwhile would have the bus start a second, locked keyring: the command starts only once
# the name is owned and the default collection is unlocked.
set -eu
home=$(mktemp -d "${TMPDIR:-/tmp}/virelo-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -m 700 "$home/run"
HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
XDG_RUNTIME_DIR="$home/run" \
  dbus-run-session -- sh -c '
    printf %s virelo-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    ask() { dbus-send --session --print-reply=literal "$@" 2>/dev/null; }
    tries=0
    until ask --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets |
          grep -q "boolean true" &&
        ask --dest=org.freedesktop.secrets /org/freedesktop/secrets/aliases/default org.freedesktop.DBus.Properties.Get \
          string:org.freedesktop.Secret.Collection string:Locked | grep -q "boolean false"; do
      tries=$((tries + 1))
      if [ "$tries" -ge 600 ]; then echo "the keyring did not come up unlocked on the session bus" >&2; exit 1; fi
      sleep 0.1
    done
    exec "$@"' sh "$@"
