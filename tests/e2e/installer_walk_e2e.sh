#!/usr/bin/env bash
# A whole first start in the real kavelo-desktop on a virtual X server of its own: the Installer's local route
# from the menu through the plan, the compute engine, the install run, the assistant (given a new name) and the
# first question (answered) to the done screen, without skipping a step; finishing marks setup complete, and
# window main goes to the boot page and on to the engine's page. The fake engine program answers the Installer's
# engine requests as scripts/try has it answer them, and the fake `ollama` program, found on PATH and answering
# on Ollama's own port, is the compute engine the run finds running. A screenshot of each
# screen is kept in the artefact folder.
#
#   installer_walk_e2e.sh <kavelo-desktop> <fake-engine> <fake-ollama> <artefact-folder>
set -euo pipefail
bin=$1
engine=$2
ollama=$3
art=$4
mkdir -p "$art"
rm -f "$art"/walk-*.png
. "$(dirname "$0")/lib.sh"
requests=$t/engine/fake-engine-requests.jsonl

shown=("$logs/app.log" "$requests" "$t/engine.out" "$t/ollama.out")

start_display
unset KAVELO_DESKTOP_PROFILE
mkdir -p "$HOME/Documents" "$XDG_RUNTIME_DIR" "$t/bin" "$t/engine" "$cfgdir"
chmod 700 "$XDG_RUNTIME_DIR"

# The machine's facts, as the macOS programs would give them.
cat >"$t/bin/sysctl" <<'SH'
#!/bin/sh
case "$2" in
  machdep.cpu.brand_string) echo "Apple M2 Pro" ;;
  hw.memsize) echo 34359738368 ;;
  *) exit 1 ;;
esac
SH
printf '#!/bin/sh\necho 15.1\n' >"$t/bin/sw_vers"
chmod +x "$t/bin/sysctl" "$t/bin/sw_vers"

# Ollama is installed (on PATH) and already serves on its own port.
! python3 -c 'import socket; socket.create_connection(("127.0.0.1", 11434), 1)' 2>/dev/null ||
  fail "something already listens on 127.0.0.1:11434; the fake Ollama needs Ollama's own port"
cp "$ollama" "$t/bin/ollama"
echo '{"mode": "serve", "port": 11434, "version": "0.33.2"}' >"$t/bin/fake-ollama.json"
"$t/bin/ollama" serve >"$t/ollama.out" 2>&1 &
pids+=($!)
wait_for 120 python3 -c 'import socket; socket.create_connection(("127.0.0.1", 11434), 1)' || fail "the fake Ollama does not listen"
export PATH=$t/bin:$PATH

# The engine: what the Installer asks of it along the local route, as scripts/try answers it (so a person
# trying the program walks what this test walks). The model fetch holds half-way until the test has seen the
# run screen.
KAVELO_PORT=0 KAVELO_DATA=$t/engine "$engine" >"$t/engine.out" 2>&1 &
pids+=($!)
wait_for 120 grep -q 'listening on' "$t/engine.out" || fail "fake engine did not start"
port=$(sed -n 's/^fake engine listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$t/engine.out")
python3 "$(dirname "$0")/../support/local_route_engine.py" "$t/engine/fake-engine.json" --hold-pull pull-go

# A first start: setup never completed, the engine at its address.
cat >"$cfgdir/config.json" <<JSON
{"engine_url": "http://127.0.0.1:$port", "setup_completed": null, "managed_engine": false,
 "ollama_managed": false, "check_updates": false}
JSON

asked() { grep -q "$1" "$requests" 2>/dev/null; }
# at <x> <y>: the pointer to that point of window main (the Installer's screens lie out alike on every start).
at() {
  local wid
  wid=$(main_window)
  xdotool windowfocus --sync "$wid" || true
  xdotool mousemove --window "$wid" "$1" "$2"
}
shots=walk

open_installer "$requests"

# Into the plan by keyboard: Tab reaches the chosen place, the next Tab the link to choose the models.
xdotool windowfocus --sync "$(main_window)" || true
xdotool key --clearmodifiers Tab Tab Return
screen plan
press_main
screen engine
press_main
wait_for 120 asked '"target":"/api/models/pull"' || fail "the run did not fetch the model"
screen run
grep -q '"body":"{\\"name\\":\\"qwen3:4b\\"}"' "$requests" || fail "the run fetched something else than the chosen model"
touch "$t/engine/pull-go"
screen worker
for step in /api/v1/models/qwen3%3A4b/manifest /api/benchmark/run /api/setup/warmup /api/v1/workers/assistant; do
  asked "\"target\":\"$step\"" || fail "the run did not ask $step"
done
pass "the run fetched, checked, measured and warmed the model and found the assistant"
# The assistant gets a name of the person's own, typed into the screen's name field.
# Saved, the page goes on to the first question, and the step rail marks it; a save that fails keeps the worker
# screen with its error, and the rail as it was.
rail() { convert "$1" -crop 240x200+25+150 +repage "$2"; }
at 600 141
settle "$t/worker.png" 50 && rail "$t/worker.png" "$t/rail-worker.png" || fail "no screenshot of the worker screen"
at 600 279
xdotool click 1
xdotool key --clearmodifiers ctrl+a
xdotool type --delay 60 Pieter
press_main
wait_for 120 asked '"target":"/api/v1/agents/a1b2c3d4e5f60718/worker"' || fail "the worker screen did not save the permissions"
grep -q '"body":"{\\"name\\":\\"Pieter\\"}","content_type":"application/json","method":"PATCH","target":"/api/agents/a1b2c3d4e5f60718"' "$requests" ||
  { grab "$art/$shots-worker-name.png"; fail "the worker screen did not send the new name"; }
moved_on() { grab "$t/now.png" && rail "$t/now.png" "$t/rail-now.png" && [ "$(differ "$t/rail-worker.png" "$t/rail-now.png")" -gt 200 ]; }
wait_for 120 moved_on || { cp "$t/now.png" "$art/$shots-prompt-missing.png"; fail "the worker screen stayed: saving the new name failed"; }
screen prompt
# The first question: the first example, clicked, and answered by the engine. Only an answer turns the footer's
# main button from skipping the question into going on to Kavelo, so that corner of the footer changes once the
# answer has come (the pointer is kept off it, so that no hover changes it).
footer() { convert "$1" -gravity southeast -crop 320x90+0+0 +repage "$2"; }
at 600 141
settle "$t/prompt.png" 50 && footer "$t/prompt.png" "$t/footer-before.png" || fail "no screenshot of the first question"
footer_changed() { grab "$t/now.png" && footer "$t/now.png" "$t/footer-now.png" && [ "$(differ "$t/footer-before.png" "$t/footer-now.png")" -gt 200 ]; }
at 600 260
xdotool click 1
wait_for 120 asked '"target":"/api/chat"' || fail "the first question was not asked"
wait_for 120 footer_changed || { cp "$t/now.png" "$art/$shots-answer-missing.png"; fail "no answer to the first question: the footer still offers to skip it"; }
settle "$art/$shots-answer.png" || fail "window main did not settle at the answer"
cp "$art/$shots-answer.png" "$last"
pass "the first question was answered, and the main button goes on to Kavelo"
press_main
screen done

state=$HOME/.kavelo
press_main
wait_for 120 python3 - "$cfgdir/config.json" <<'PY' || fail "finishing did not mark setup complete"
import json, sys
c = json.load(open(sys.argv[1]))
assert c.get("setup_completed") and c.get("last_run_version") == "2.1.23", c
PY
python3 - "$state" <<'PY' || fail "the setup records are not as a finished run leaves them"
import json, os, sys
state = json.load(open(os.path.join(sys.argv[1], "state.json")))
print("state.json:", json.dumps(state))
assert state["mode"] == "local" and state["models"] == ["qwen3:4b"] and state["assistant"] == "a1b2c3d4e5f60718", state
assert state["version"] == "2.1.23", state
# A finished run leaves no progress record to resume from.
path = os.path.join(sys.argv[1], "install.json")
assert not os.path.exists(path) or json.load(open(path)) is None, open(path).read()
PY
pass "finishing marked setup complete and wrote state.json; no progress record is left"

# The boot page hands window main to the engine's page.
through_boot_page asked '"target":"/report"' || fail "window main was not handed over to the engine's page"
settle "$art/walk-engine-page.png" || fail "no screenshot of the engine's page"
pass "window main shows the engine's page: $art/walk-engine-page.png"
echo "e2e: a first start walks the Installer's local route and hands window main to the engine's page"
