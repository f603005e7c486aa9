// The page bridge as the shell gives it, faked inside the page before the page's own scripts run. It answers
// each command from a per-test script, records every call, and lets the test emit shell events.
//
// script: { desktop, setupMode, answers: { command: answer | [answer, ...] } } where an answer is
//   { ok: value } | { error: value } | { hang: true } | { held: true }; a list gives its answers in turn,
//   repeating the last. A held call waits until the test releases the command's held calls with an answer.
// A command without an answer is refused, as the shell refuses what it does not know.
export function installFakeBridge(script) {
  const calls = [];
  const listeners = new Map();
  const answers = script.answers ?? {};
  const held = [];
  if (script.desktop !== undefined) window.__KAVELO_DESKTOP__ = script.desktop;
  if (script.setupMode !== undefined) window.__KAVELO_SETUP_MODE = script.setupMode;
  const next = (command) => {
    const a = answers[command];
    return Array.isArray(a) ? (a.length > 1 ? a.shift() : a[0]) : a;
  };
  window.__KAVELO_BRIDGE__ = {
    core: {
      invoke(command, args = {}) {
        calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
        const a = next(command);
        if (a === undefined) return Promise.reject(`Command ${command} not scripted`);
        if (a.hang) return new Promise(() => {});
        if (a.held) return new Promise((resolve, reject) => held.push({ command, resolve, reject }));
        return 'error' in a ? Promise.reject(a.error) : Promise.resolve(a.ok);
      },
    },
    event: {
      listen(name, handler) {
        if (!listeners.has(name)) listeners.set(name, new Set());
        listeners.get(name).add(handler);
        return Promise.resolve(() => listeners.get(name).delete(handler));
      },
    },
  };
  window.__fakeBridge = {
    calls,
    answer(command, a) {
      answers[command] = a;
    },
    /** Answers the calls of the command held so far with { ok } or { error }; says how many there were. */
    release(command, a) {
      const waiting = held.filter((h) => h.command === command);
      for (const h of waiting) {
        held.splice(held.indexOf(h), 1);
        if ('error' in a) h.reject(a.error);
        else h.resolve(a.ok);
      }
      return waiting.length;
    },
    emit(name, payload) {
      for (const h of listeners.get(name) ?? []) h({ event: name, payload });
    },
  };
}
