#!/usr/bin/env python3
"""A stand-in for the engine on a loopback port: the health answer, the models gate, and a page that calls the
shell through its bridge and posts what it got back to /report.

    fake_engine.py <state-folder>    writes <state-folder>/port once it listens; reports go to report.json
"""
import json
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATE = sys.argv[1]

PAGE = """<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Kavelo engine</title>
<style>body{font:16px system-ui;background:#13110E;color:#FBF8F2;display:grid;place-items:center;height:100vh;margin:0}</style>
</head><body><main><h1>Engine page</h1><p id="state">calling the shell…</p></main><script>
(async () => {
  const b = window.__KAVELO_BRIDGE__;
  const out = { bridge: typeof b };
  const call = async (name, cmd, args) => {
    try { out[name] = { ok: await b.core.invoke(cmd, args || {}) }; } catch (e) { out[name] = { error: e }; }
  };
  await call('engine_url', 'engine_url');
  await call('host_info', 'host_info');
  out.desktop = window.__KAVELO_DESKTOP__ || null;
  document.getElementById('state').textContent = JSON.stringify(out);
  await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
})();
</script></body></html>"""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        with open(os.path.join(STATE, "requests.log"), "a") as f:
            f.write("%s %s\n" % (self.command, self.path))

    def answer(self, status, body, ctype="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/api/health":
            return self.answer(200, json.dumps({"status": "ok", "engine": "kavelo", "version": "2.1.23"}))
        if self.path == "/api/onboarding/recommended-models":
            return self.answer(200, json.dumps({"any_installed": True, "models": [], "hardware_tier": "test"}))
        if self.path == "/":
            return self.answer(200, PAGE, "text/html; charset=utf-8")
        self.answer(404, "{}")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/report":
            tmp = os.path.join(STATE, "report.json.tmp")
            with open(tmp, "wb") as f:
                f.write(body)
            os.rename(tmp, os.path.join(STATE, "report.json"))
            return self.answer(200, "{}")
        self.answer(404, "{}")


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(os.path.join(STATE, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(STATE, "port.tmp"), os.path.join(STATE, "port"))
server.serve_forever()
