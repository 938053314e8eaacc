# Runs the desktop program under Wine inside the demo namespace, for
# scripts/test-e2e, scripts/screenshots and scripts/demo. Sourced, not run.
#
#   desktop_init WORK           set up names under WORK (app folder, data folder)
#   desktop_find_exe            sets GW_EXE to the built gleanwright.exe, or fails
#   desktop_display [virtual]   use $DISPLAY, or start an Xvfb of our own
#   desktop_prefix DPI          a fresh Wine prefix whose system DPI is DPI
#   in_demo COMMAND...          run COMMAND in the namespace with the Wine settings
#   desktop_start               start gleanwright.exe with an empty data folder
#   desktop_drive SCRIPT        run gwdrive.exe over a script of steps
#   desktop_shot FILE           PNG screenshot of the main window
#   desktop_fill_screen         do for a maximised main window what a window manager
#                               would: make its X window cover the screen
#   desktop_wait_exit SECONDS   wait until the program has ended
#   desktop_stop                end what desktop_* started
#
# Needs GW_DEMO_NS (the demo namespace, already up) and the repository root in
# $root.

WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver

desktop_init() {
  DESK=$1
  DESK_APP=$DESK/app
  DESK_DATA=$DESK/data
  DESK_XVFB_PID=""
  DESK_APP_PID=""
  mkdir -p "$DESK_APP" "$DESK_DATA"
}

desktop_find_exe() {
  if [ -n "${GW_EXE:-}" ] && [ -f "$GW_EXE" ]; then return 0; fi
  local c
  for c in "$root"/build/windows/cmd/gleanwright/gleanwright.exe "$root"/build/*/cmd/gleanwright/gleanwright.exe; do
    if [ -f "$c" ]; then GW_EXE=$c; return 0; fi
  done
  return 1
}

# The driver is built with the Windows test tree: beside the desktop program's
# folder when that is a build's, else in build/windows.
desktop_driver() {
  local out=$root/build/windows/tools/gui-driver/gwdrive.exe
  if [ -n "${GW_EXE:-}" ] && [ -f "$(dirname "$GW_EXE")/../../tools/gui-driver/gwdrive.exe" ]; then
    out=$(dirname "$GW_EXE")/../../tools/gui-driver/gwdrive.exe
  fi
  if [ ! -f "$out" ]; then
    echo "desktop: $out is missing (bash scripts/test-windows builds it)" >&2
    return 1
  fi
  DESK_DRIVER=$(realpath "$out")
}

desktop_display() {
  if [ "${1:-}" != virtual ] && [ -n "${DISPLAY:-}" ]; then return 0; fi
  local n
  for n in $(seq 91 130); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break
  done
  Xvfb ":$n" -screen 0 1920x1200x24 -nolisten tcp >"$DESK/xvfb.log" 2>&1 &
  DESK_XVFB_PID=$!
  export DISPLAY=":$n"
  local i
  for i in $(seq 1 50); do
    [ -e "/tmp/.X11-unix/X$n" ] && return 0
    sleep 0.1
  done
  echo "desktop: Xvfb did not start" >&2
  return 1
}

desktop_prefix() {
  local dpi=$1
  export WINEPREFIX=$DESK/wine-$dpi WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ ! -d "$WINEPREFIX" ]; then
    "$WINE" wineboot -i >/dev/null 2>&1 || true
    # The system DPI follows this value once the prefix's server restarts.
    "$WINE" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
    "$WINESERVER" -k 2>/dev/null || true
    "$WINESERVER" -w 2>/dev/null || true
  fi
}

# The data folder is handed over as the Windows program sees it (drive Z: is /).
in_demo() {
  ip netns exec "$GW_DEMO_NS" env WINEPREFIX="$WINEPREFIX" WINEDEBUG=-all DISPLAY="$DISPLAY" \
    GLEANWRIGHT_DATA_DIR="Z:${DESK_DATA//\//\\}" "$@"
}

desktop_start() {
  cp "$GW_EXE" "$DESK_APP/gleanwright.exe"
  (cd "$DESK_APP" && in_demo "$WINE" "$DESK_APP/gleanwright.exe" >>"$DESK/app.log" 2>&1) &
  DESK_APP_PID=$!
}

desktop_drive() {
  in_demo "$WINE" "$DESK_DRIVER" "Z:$1"
}

desktop_wait_exit() {
  local i
  for i in $(seq 1 $(( $1 * 10 ))); do
    kill -0 "$DESK_APP_PID" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

desktop_shot() {
  local id
  id=$(xdotool search --onlyvisible --name '^Orrinvale Gleanwright v' 2>/dev/null | head -1)
  if [ -n "$id" ]; then
    /usr/bin/import -window "$id" "$1"
  else
    /usr/bin/import -window root "$1"
  fi
}

# Xvfb runs no window manager: a maximise changes the window for the program
# but leaves its X window as it was, and a screenshot would show the old
# rectangle over a layout made for the whole screen.
desktop_fill_screen() {
  local id size
  id=$(xdotool search --onlyvisible --name '^Orrinvale Gleanwright v' 2>/dev/null | head -1)
  [ -n "$id" ] || return 1
  size=$(xwininfo -root | sed -n 's/^ *-geometry \([0-9]*\)x\([0-9]*\).*/\1 \2/p')
  # shellcheck disable=SC2086
  xdotool windowmove --sync "$id" 0 0 windowsize --sync "$id" $size
}

desktop_stop() {
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then "$WINESERVER" -k 2>/dev/null || true; fi
  if [ -n "${DESK_APP_PID:-}" ]; then kill "$DESK_APP_PID" 2>/dev/null || true; fi
  if [ -n "${DESK_XVFB_PID:-}" ]; then
    kill "$DESK_XVFB_PID" 2>/dev/null || true
    wait "$DESK_XVFB_PID" 2>/dev/null || true
  fi
  DESK_APP_PID=""
  DESK_XVFB_PID=""
}
