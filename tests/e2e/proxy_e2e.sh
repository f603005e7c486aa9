#!/usr/bin/env bash
# The local proxy of the real kavelo-desktop against a team server that does what a hostile one would, on a
# virtual X server of its own, with the fake team server program active:
#   1. a local client's request with a 70 KiB header (also one with a refused Host) gets 400, and the
#      server's answer with a 70 KiB header gets the proxy's 502 JSON; the program stays up;
#   2. 600 fetches that the server never answers, each abandoned by its client, leave the program's count
#      of open descriptors near where it was, and the next proxied request is answered;
#   3. another user of this computer (curl as "nobody", when the test runs as root) and a request the browser
#      marks as cross-site get 403 and reach nothing; a no-referrer form post of the proxy's own page
#      (Origin: null, marked same-origin) reaches the server.
#
#   proxy_e2e.sh <kavelo-desktop> <fake-team-server>
set -euo pipefail
bin=$1
team=$2
. "$(dirname "$0")/lib.sh"
shown=("$logs/app.log" "$t/stderr" "$t/team.out")
start_display
unset KAVELO_DESKTOP_PROFILE
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$cfgdir" "$t/team"
chmod 700 "$XDG_RUNTIME_DIR"

member_of_team_een
"$bin" 2>"$t/stderr" &
desk=$!
pids+=($desk)
team_een_proxy "the local proxy did not start"
port=${proxy##*:}
phost=${proxy#http://}
phost=${phost%:*}

python3 - "$phost" "$port" "$desk" "$t/team/team-requests.jsonl" <<'PY' || fail "the proxy did not hold, served whom it must not, or refused its own page"
import json, os, socket, subprocess, sys, time
phost, port, pid, log = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
own = b"%s:%d" % (phost.encode(), port)

def exchange(raw):
    with socket.create_connection((phost, port), timeout=60) as s:
        s.sendall(raw)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data

def request(target, extra=b"", host=own):
    return b"GET " + target + b" HTTP/1.1\r\nHost: " + host + b"\r\n" + extra + b"Connection: close\r\n\r\n"

big = b"X-Big: " + b"h" * (70 * 1024) + b"\r\n"
for what, raw, status in [
    ("a 70 KiB header", request(b"/api/health", big), b"400"),
    ("a 70 KiB header with a refused Host", request(b"/api/health", big, b"evil.example"), b"400"),
    ("the server's 70 KiB header", request(b"/api/big-head", b"Accept: application/json\r\n"), b"502"),
]:
    answer = exchange(raw)
    assert answer[9:12] == status, (what, answer[:200])
    print("ok:", what, "->", status.decode())
assert b'"error":"server_unreachable"' in exchange(request(b"/api/big-head"))

def descriptors():
    return len(os.listdir(f"/proc/{pid}/fd"))

def seen(target):
    with open(log) as f:
        return [r for r in (json.loads(line) for line in f if line.endswith("\n")) if r["target"] == target]

assert exchange(request(b"/api/health"))[9:12] == b"200"
before = descriptors()
for i in range(1, 601):
    s = socket.create_connection((phost, port), timeout=60)
    s.sendall(b"GET /api/never HTTP/1.1\r\nHost: " + own + b"\r\nAccept: */*\r\n\r\n")
    end = time.monotonic() + 30
    while len(seen("/api/never")) < i:
        assert time.monotonic() < end, f"fetch {i} never reached the server"
        time.sleep(0.005)
    s.close()
end = time.monotonic() + 60
while descriptors() > before + 10:
    assert time.monotonic() < end, f"{descriptors()} descriptors open, {before} before the 600 abandoned fetches"
    time.sleep(0.2)
print(f"ok: 600 abandoned fetches: {before} descriptors before, {descriptors()} after")
answer = exchange(request(b"/api/health"))
assert answer[9:12] == b"200", answer[:200]
print("ok: the next request through the proxy is answered")

if os.geteuid() == 0:
    out = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "curl", "-s", "-o", "/dev/null",
                          "-w", "%{http_code}", f"http://{phost}:{port}/api/health?as=nobody"],
                         capture_output=True, text=True, timeout=60).stdout
    assert out == "403", out
    assert not seen("/api/health?as=nobody")
    print("ok: curl as nobody -> 403, nothing forwarded")
head = b"Host: " + own + b"\r\nConnection: close\r\n"
answer = exchange(b"GET /api/health?from=elsewhere HTTP/1.1\r\n" + head + b"Sec-Fetch-Site: cross-site\r\n\r\n")
assert answer[9:12] == b"403", answer[:200]
assert not seen("/api/health?from=elsewhere")
print("ok: a request marked cross-site without an admitted Origin -> 403, nothing forwarded")
answer = exchange(b"POST /report?form=1 HTTP/1.1\r\n" + head + b"Origin: null\r\nSec-Fetch-Site: same-origin\r\n"
                  b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 6\r\n\r\nnote=1")
assert answer[9:12] == b"200", answer[:200]
assert [r["body"] for r in seen("/report?form=1")] == ["note=1"], seen("/report?form=1")
print("ok: a no-referrer form post of the proxy's own page reaches the server ->", answer[9:12].decode())
PY
! ended "$desk" || fail "the program ended"
pass "the program runs on after over-long headers both ways and 600 abandoned fetches, and serves only this user's own"
kill "$desk"
wait "$desk" 2>/dev/null || true
echo "e2e: all checks passed"
