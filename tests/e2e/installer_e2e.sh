#!/usr/bin/env bash
# The real kavelo-desktop's first start on a virtual X server of its own: window main shows the Installer from
# the asset table, and its hardware box is filled from host_info through the real page bridge. The machine
# facts come from stand-ins for the macOS programs the shell asks (sysctl, sw_vers), placed first on PATH;
# they record that the shell asked them. A screenshot of window main is kept in the artefact folder.
#
#   installer_e2e.sh <kavelo-desktop> <artefact-folder>
set -euo pipefail
bin=$1
art=$2
mkdir -p "$art"
rm -f "$art"/installer-*.png
. "$(dirname "$0")/lib.sh"
shown=("$logs/app.log")

start_display
unset KAVELO_DESKTOP_PROFILE
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$t/bin"
chmod 700 "$XDG_RUNTIME_DIR"

cat >"$t/bin/sysctl" <<SH
#!/bin/sh
echo "sysctl \$*" >>"$t/asked"
case "\$2" in
  machdep.cpu.brand_string) echo "Apple M2 Pro" ;;
  hw.memsize) echo 34359738368 ;;
  *) exit 1 ;;
esac
SH
cat >"$t/bin/sw_vers" <<SH
#!/bin/sh
echo "sw_vers \$*" >>"$t/asked"
echo 15.1
SH
chmod +x "$t/bin/sysctl" "$t/bin/sw_vers"
export PATH=$t/bin:$PATH

"$bin" 2>"$t/stderr" &
pids+=($!)
wait_for 120 grep -q 'main window built: setup/index.html (1040x720)' "$logs/app.log" ||
  fail "the Installer was not opened"
wait_for 120 main_window_shown || fail "no window main on screen"
# The Installer asks host_info at once; the shell answers it by asking the machine's programs.
wait_for 120 grep -q 'sysctl -n hw.memsize' "$t/asked" || fail "host_info did not reach the shell"
grep -q 'sw_vers -productVersion' "$t/asked" || fail "host_info did not ask for the macOS version"

# The box sits at the bottom of the step rail; drawn, its region holds its border and text, not one colour.
# On a busy machine the web view may take long to present its first frames, so the wait is generous.
box_drawn() {
  grab "$t/shot.png" || return 1
  local h
  h=$(identify -format '%h' "$t/shot.png")
  local spread
  spread=$(convert "$t/shot.png" -crop "180x70+40+$((h - 110))" -colorspace Gray -format '%[fx:standard_deviation*1000]' info:)
  [ "${spread%.*}" -gt 20 ]
}
wait_for 120 box_drawn || { cp "$t/shot.png" "$art/installer-first-start.png" 2>/dev/null; fail "no hardware box in the step rail"; }
settle "$art/installer-first-start.png" || fail "no screenshot of window main"
echo "ok: screenshot $art/installer-first-start.png"
echo "e2e: the Installer shows this computer's facts from host_info"
