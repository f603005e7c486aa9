// A page bridge for tests that run without a page: it answers each command from a table (a list gives its
// answers in turn, repeating the last) and records every call.
export type Answer = { ok: unknown } | { error: unknown };

export function scriptBridge(answers: Record<string, Answer | Answer[]>) {
  const calls: { cmd: string; args: unknown }[] = [];
  (globalThis as Record<string, unknown>).__KAVELO_BRIDGE__ = {
    core: {
      invoke: (cmd: string, args: unknown) => {
        calls.push({ cmd, args });
        let a = answers[cmd];
        if (Array.isArray(a)) a = a.length > 1 ? a.shift()! : a[0];
        if (!a) return Promise.reject(`not scripted: ${cmd}`);
        return 'error' in a ? Promise.reject(a.error) : Promise.resolve(a.ok);
      },
    },
  };
  return calls;
}
