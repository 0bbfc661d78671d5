#!/bin/bash
# A headless GNOME Shell with its own portal backend behind the real portal frontend, on private
# buses, for the GNOME tests and the demo.
#   usage: gnome-desktop.sh DIR [--no-prime]
# Prints "ready BUS=<address> WAYLAND_DISPLAY=<name> A11Y=<address>" once every part answers,
# then stays until they have all ended; the pid of every process it started is in DIR/pids, in
# start order (gnome-desktop-stop.sh DIR ends them by pid, newest first). On a failure it prints "failed: <what>" and exits 1, leaving
# DIR/pids for the stop script.
#
# As root, the desktop side (compositor, PipeWire, accessibility bus, portal backend) runs as
# "nobody" with a private 0700 runtime folder, as a user's session would; the portal frontend
# and the permission store run as the caller, like the helper the tests run.
set -u
D=$1
PRIME=1
[ "${2:-}" = --no-prime ] && PRIME=0
mkdir -p "$D/run" "$D/home/.config/glib-2.0/settings" "$D/services" "$D/portals" "$D/callerhome" \
  "$D/share/gnome-shell/modes" || exit 1
chmod 755 "$D" && chmod 700 "$D/run" || exit 1
: > "$D/pids"
T0=$(date +%s%N)
fail() { echo "failed: $*"; exit 1; }
# Polls for a condition every 50 ms up to a limit; GNOME Shell takes 5 s on a quiet machine and
# up to 30 s beside a busy build, hence the generous limits.
wait_for() {
  local limit=$1 what=$2; shift 2
  local deadline=$(( $(date +%s) + limit ))
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "$what within ${limit}s"
    sleep 0.05
  done
}
alive() { kill -0 "$1" 2>/dev/null; }

# A session bus and a stand-in system bus (gnome-shell aborts without one; nothing owns login1
# or accounts on it), each open to both users of this desktop.
for b in bus sysbus; do
  cat > "$D/$b.conf" <<EOC
<busconfig><type>session</type><listen>unix:path=$D/$b</listen><auth>EXTERNAL</auth>
<servicedir>$D/services</servicedir><policy context="default"><allow user="*"/>
<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
EOC
  dbus-daemon --config-file="$D/$b.conf" --nofork --print-address=1 > "$D/$b.addr" \
    2> "$D/$b.log" & echo $! >> "$D/pids"
  B=$!
  announced() { [ -s "$D/$b.addr" ] || { alive $B || fail "dbus-daemon ended"; false; }; }
  wait_for 20 "dbus-daemon" announced
done
BUS=$(head -1 "$D/bus.addr"); SYS=$(head -1 "$D/sysbus.addr")

# Our session mode: the user session without the Activities overview it opens at start-up, which
# would take the first keys meant for windows; animations off.
echo '{"parentMode":"user","hasOverview":false,"showWelcomeDialog":false}' \
  > "$D/share/gnome-shell/modes/qeltest.json"
# No notification banners: GNOME greets a session without a display manager with one ("Screen
# Lock disabled") that covers the top of the screen, where the recorder's button is.
printf '[org/gnome/desktop/interface]\nenable-animations=false\n[org/gnome/desktop/notifications]\nshow-banners=false\n' \
  > "$D/home/.config/glib-2.0/settings/keyfile"

DROP=()
if [ "$(id -u)" = 0 ]; then
  chown -R 65534:65534 "$D/run" "$D/home" || exit 1
  DROP=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
# The desktop side, started in the background so that $! is the program itself.
desk() {
  exec "${DROP[@]}" env -i HOME="$D/home" XDG_RUNTIME_DIR="$D/run" PATH=/usr/bin:/bin \
    LANG=C.UTF-8 DBUS_SESSION_BUS_ADDRESS="$BUS" DBUS_SYSTEM_BUS_ADDRESS="$SYS" \
    XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland "$@"
}
# The caller's side: a home of its own, no settings daemon.
caller() {
  exec env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$D/callerhome" \
    XDG_DATA_HOME="$D/callerhome/share" XDG_CONFIG_HOME="$D/callerhome/config" \
    XDG_CACHE_HOME="$D/callerhome/cache" DBUS_SESSION_BUS_ADDRESS="$BUS" \
    GSETTINGS_BACKEND=memory GIO_USE_VFS=local "$@"
}
has() {
  DBUS_SESSION_BUS_ADDRESS=$BUS dbus-send --session --print-reply=literal \
    --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null |
    grep -q true
}
owned() { has "$1" || { alive "$2" || fail "$3 ended"; false; }; }

desk nice -n 10 pipewire > "$D/pipewire.log" 2>&1 & echo $! >> "$D/pids"
PW=$!
pipewire_up() { [ -S "$D/run/pipewire-0" ] || { alive $PW || fail "pipewire ended"; false; }; }
wait_for 20 "pipewire" pipewire_up
desk nice -n 10 wireplumber > "$D/wireplumber.log" 2>&1 & echo $! >> "$D/pids"
desk /usr/libexec/at-spi-bus-launcher --launch-immediately --a11y=1 > "$D/a11y.log" 2>&1 &
echo $! >> "$D/pids"
A=$!
wait_for 20 "the accessibility bus" owned org.a11y.Bus $A at-spi-bus-launcher

desk GSETTINGS_BACKEND=keyfile XDG_DATA_DIRS="$D/share:/usr/share" nice -n 10 gnome-shell \
  --mode=qeltest --headless --wayland --no-x11 --virtual-monitor 1280x800 > "$D/shell.log" 2>&1 &
echo $! >> "$D/pids"
S=$!
wait_for 120 "gnome-shell" owned org.gnome.Shell.Screenshot $S gnome-shell
WD=$(cd "$D/run" && ls | grep -E '^wayland-[0-9]+$' | head -1)
[ -n "$WD" ] || fail "no Wayland socket"

caller nice -n 10 /usr/libexec/xdg-permission-store > "$D/permstore.log" 2>&1 & echo $! >> "$D/pids"
wait_for 20 "the permission store" owned org.freedesktop.impl.portal.PermissionStore $! \
  xdg-permission-store
# The answer "always allow" to GNOME Shell's own "Allow applications to take screenshots?"
# dialog, given beforehand: that dialog is drawn by the shell, not on the accessibility bus, so
# no user stand-in can click it. Applications outside a sandbox have the id "".
DBUS_SESSION_BUS_ADDRESS=$BUS dbus-send --session --print-reply=literal \
  --dest=org.freedesktop.impl.portal.PermissionStore /org/freedesktop/impl/portal/PermissionStore \
  org.freedesktop.impl.portal.PermissionStore.SetPermission string:screenshot boolean:true \
  string:screenshot string:"" array:string:yes > /dev/null || fail "the screenshot permission"

desk WAYLAND_DISPLAY="$WD" GDK_BACKEND=wayland GSETTINGS_BACKEND=memory nice -n 10 \
  /usr/libexec/xdg-desktop-portal-gnome > "$D/xdpgnome.log" 2>&1 & echo $! >> "$D/pids"
wait_for 30 "xdg-desktop-portal-gnome" owned org.freedesktop.impl.portal.desktop.gnome $! \
  xdg-desktop-portal-gnome
# Version 1.16 of the frontend reads .portal files from this one folder only.
cp /usr/share/xdg-desktop-portal/portals/gnome.portal \
  /usr/share/xdg-desktop-portal/portals/gnome-shell.portal "$D/portals/" || exit 1
caller XDG_CURRENT_DESKTOP=GNOME XDG_DESKTOP_PORTAL_DIR="$D/portals" XDG_RUNTIME_DIR="$D/run" \
  nice -n 10 /usr/libexec/xdg-desktop-portal > "$D/frontend.log" 2>&1 & echo $! >> "$D/pids"
wait_for 30 "xdg-desktop-portal" owned org.freedesktop.portal.Desktop $! xdg-desktop-portal

if [ $PRIME = 1 ]; then
  # A headless seat has no keyboard and no pointer until a first event is injected: the first
  # key of a fresh RemoteDesktop session is answered and then lost while mutter creates the
  # virtual keyboard and clients bind it, and a newly mapped window gets no keyboard focus. A
  # user's machine has real devices from the start; this session of mutter's own
  # RemoteDesktop API, primed with one Shift press and a 1-pixel move and held open, stands
  # in for them. (It also puts GNOME's screen-sharing indicator into the top bar.)
  caller /usr/bin/python3 -c '
import dbus, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
b = dbus.SessionBus()
M = "org.gnome.Mutter.RemoteDesktop"
p = dbus.Interface(b.get_object(M, "/org/gnome/Mutter/RemoteDesktop"), M).CreateSession()
s = dbus.Interface(b.get_object(M, p), M + ".Session")
s.Start()
s.NotifyKeyboardKeysym(dbus.UInt32(0xffe1), True)
s.NotifyKeyboardKeysym(dbus.UInt32(0xffe1), False)
s.NotifyPointerMotionRelative(1.0, 1.0)
print("primed", flush=True)
GLib.MainLoop().run()' > "$D/seat.out" 2> "$D/seat.log" & echo $! >> "$D/pids"
  H=$!
  primed() { grep -q primed "$D/seat.out" || { alive $H || fail "the seat primer ended"; false; }; }
  wait_for 20 "the seat primer" primed
fi

A11Y=$(DBUS_SESSION_BUS_ADDRESS=$BUS dbus-send --session --print-reply=literal --dest=org.a11y.Bus \
  /org/a11y/bus org.a11y.Bus.GetAddress | tr -d ' ')
echo "startup_ms $(( ($(date +%s%N) - T0) / 1000000 ))"
echo "ready BUS=$BUS WAYLAND_DISPLAY=$WD A11Y=$A11Y"
# Stays the parent of the desktop, so that every part is reaped when the stop script ends it.
exec > /dev/null
wait
