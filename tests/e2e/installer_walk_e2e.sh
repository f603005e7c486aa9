#!/usr/bin/env bash
# A whole first start in the real kavelo-desktop on a virtual X server of its own: the Installer's local route
# from the menu through the plan, the compute engine, the install run, the assistant and the first question to
# the done screen; finishing marks setup complete, and window main goes to the boot page and on to the engine's
# page. The fake engine program answers the Installer's engine requests, and the fake `ollama` program, found
# on PATH and answering on Ollama's own port, is the compute engine the run finds running. A screenshot of each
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

# The engine: what the Installer asks of it along the local route. The model fetch holds half-way until the
# test has seen the run screen.
KAVELO_PORT=0 KAVELO_DATA=$t/engine "$engine" >"$t/engine.out" 2>&1 &
pids+=($!)
wait_for 120 grep -q 'listening on' "$t/engine.out" || fail "fake engine did not start"
port=$(sed -n 's/^fake engine listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$t/engine.out")
python3 - "$t/engine/fake-engine.json" <<'PY'
import json, sys
def ok(value): return {"status": 200, "json": value}
def stream(*pieces):
    return {"status": 200, "content_type": "text/event-stream",
            "chunks": [p if "await" in p else "data: " + json.dumps(p) + "\n\n" for p in pieces]}
layer = "pulling 5c4f3e2d1a0b99887766"
agent = {"id": "a1b2c3d4e5f60718", "name": "Wimke", "kavelo": True}
json.dump({"routes": {
    "GET /api/setup/recommendations": ok({"fit": {"verdict": "fit", "ram_gb": 32, "disk_free_gb": 400, "chip": "Apple M2 Pro"},
                                          "models": [{"id": "qwen3:4b", "role": "fast", "size_gb": 2.5}]}),
    "GET /api/v1/models/fit": ok({"models": [{"id": "qwen3:4b", "fit": "good"}, {"id": "gemma3:4b", "fit": "tight"}]}),
    "GET /api/system/ollama-version": ok({"installed": "0.33.2"}),
    # Nothing is here at the start; after the fetch the model is.
    "GET /api/models/installed": {"sequence": [ok({"models": []}),
                                               ok({"models": [{"id": "qwen3:4b", "size_bytes": 2500000000,
                                                               "digest": "sha256:5c4f3e2d1a0b99887766"}]})]},
    "POST /api/models/pull": stream({"type": "progress", "status": "pulling manifest"},
                                    {"type": "progress", "status": layer, "completed": 1200000000, "total": 2500000000},
                                    {"await": "pull-go"},
                                    {"type": "progress", "status": layer, "completed": 2500000000, "total": 2500000000},
                                    {"type": "done"}),
    "GET /api/v1/models/qwen3%3A4b/manifest": ok({"manifest": {"digest_short": "5c4f3e2d1a0b", "license_name": "Apache 2.0"}}),
    "POST /api/benchmark/run": stream({"type": "progress", "category": "chat", "model": "qwen3:4b", "test": 1, "total": 2},
                                      {"type": "category_done", "category": "chat", "model": "qwen3:4b", "score": 0.84, "confidence": 6},
                                      {"type": "model_done", "model": "qwen3:4b", "overall": 0.84},
                                      {"type": "complete"}),
    "POST /api/setup/warmup": stream({"type": "load", "load_ms": 1800}, {"type": "probe", "role": "fast", "probe_ms": 240, "ok": True},
                                     {"type": "done"}),
    "GET /api/memory/status": ok({"total_model_ram_gb": 2.9}),
    "GET /api/v1/workers/assistant": ok({"agent": agent, "created": True}),
    "PATCH /api/v1/agents/a1b2c3d4e5f60718/worker": ok({"ok": True}),
    "PUT /api/local-access": ok({"ok": True}),
}}, open(sys.argv[1], "w"))
PY

# A first start: setup never completed, the engine at its address.
cat >"$cfgdir/config.json" <<JSON
{"engine_url": "http://127.0.0.1:$port", "setup_completed": null, "managed_engine": false,
 "ollama_managed": false, "check_updates": false}
JSON

asked() { grep -q "$1" "$requests" 2>/dev/null; }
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
press_main
wait_for 120 asked '"target":"/api/v1/agents/a1b2c3d4e5f60718/worker"' || fail "the worker screen did not save the permissions"
screen prompt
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
