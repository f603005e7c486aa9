// The shell bridge and the engine client against a scripted page bridge and the fake engine on 127.0.0.1.
import { startFakeEngine } from '../harness/fake-engine.mjs';
import { scriptBridge, type Answer } from '../harness/script-bridge';

const g = globalThis as Record<string, unknown>;

// Each case loads the modules afresh: they read the desktop globals and keep the engine base per page load.
async function load() {
  vi.resetModules();
  const bridge = await import('../../../boot/setup/src/lib/bridge');
  const engine = await import('../../../boot/setup/src/lib/engine');
  return { ...bridge, ...engine };
}

afterEach(() => {
  delete g.__KAVELO_BRIDGE__;
  delete g.__KAVELO_DESKTOP__;
  delete g.open;
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('desktop information', () => {
  test.each([
    [undefined, { surface: 'web', isDesktopApp: false, os: 'mac' }],
    [{ surface: 'desktop-mac', os: 'mac', appVersion: '2.1.23' }, { surface: 'desktop-mac', isDesktopApp: true, os: 'mac' }],
    [{ surface: 'desktop-win' }, { surface: 'desktop-win', isDesktopApp: true, os: 'win' }],
    [{ surface: '', os: 'linux' }, { surface: 'web', isDesktopApp: false, os: 'linux' }],
  ])('global %j gives %j', async (desktop, expected) => {
    if (desktop) g.__KAVELO_DESKTOP__ = desktop;
    const b = await load();
    expect({ surface: b.surface, isDesktopApp: b.isDesktopApp, os: b.os }).toEqual(expected);
    expect(b.desktopInfo).toEqual(desktop ?? {});
  });
});

describe('outside the shell', () => {
  test('every operation degrades as a page without a bridge must', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const opened: unknown[][] = [];
    g.open = (...a: unknown[]) => opened.push(a);
    const b = await load();
    expect(b.hasShellBridge()).toBe(false);
    expect(await b.shellInvoke('host_info')).toBeNull();
    await expect(b.shellInvokeStrict('mark_setup_complete')).rejects.toThrow(b.SHELL_BRIDGE_MISSING);
    expect(typeof b.shellListen('kavelo://update-phase', () => {})).toBe('function');
    await b.openExternal('https://example.invalid/docs');
    expect(opened).toEqual([['https://example.invalid/docs', '_blank', 'noopener']]);
    expect(await b.engineBase()).toBe('');
    expect(warn).not.toHaveBeenCalled();
  });
});

describe('shell calls', () => {
  test('a failed call yields null with a warning; a strict call passes the shell error on unchanged', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    scriptBridge({ host_info: { error: 'boom' }, mark_setup_complete: { error: 'disk full' }, installer_attention: { ok: undefined } });
    const b = await load();
    expect(await b.shellInvoke('host_info')).toBeNull();
    expect(warn).toHaveBeenCalledWith('[surface] invoke host_info failed:', 'boom');
    expect(await b.shellInvoke('installer_attention')).toBeNull();
    await expect(b.shellInvokeStrict('mark_setup_complete')).rejects.toBe('disk full');
  });

  test.each([
    ['succeeds: no second window', { ok: null }, []],
    ['is refused: the window opener takes over', { error: 'not allowed' }, [['https://x.invalid/', '_blank', 'noopener']]],
  ])('open_external %s', async (_name, answer, expected) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const calls = scriptBridge({ open_external: answer as Answer });
    const opened: unknown[][] = [];
    g.open = (...a: unknown[]) => opened.push(a);
    const b = await load();
    await b.openExternal('https://x.invalid/');
    expect(calls).toEqual([{ cmd: 'open_external', args: { url: 'https://x.invalid/' } }]);
    expect(opened).toEqual(expected);
  });

  test('a subscription ended before it completes is undone once it does', async () => {
    let complete!: (u: () => void) => void;
    const undone: string[] = [];
    g.__KAVELO_BRIDGE__ = {
      core: { invoke: () => Promise.resolve(null) },
      event: { listen: () => new Promise<() => void>((r) => (complete = r)) },
    };
    const b = await load();
    const end = b.shellListen('kavelo://update-progress', () => {});
    end();
    expect(undone).toEqual([]);
    complete(() => undone.push('undone'));
    await Promise.resolve();
    await Promise.resolve();
    expect(undone).toEqual(['undone']);
  });
});

describe('engine base', () => {
  test.each([
    {
      name: 'engine_url_local answers: cached',
      answers: { engine_url_local: { ok: 'http://127.0.0.1:9001' } },
      bases: ['http://127.0.0.1:9001', 'http://127.0.0.1:9001'],
      asked: ['engine_url_local'],
    },
    {
      name: 'engine_url_local empty: engine_url is asked',
      answers: { engine_url_local: { ok: '' }, engine_url: { ok: 'http://127.0.0.1:9002/' } },
      bases: ['http://127.0.0.1:9002/', 'http://127.0.0.1:9002/'],
      asked: ['engine_url_local', 'engine_url'],
    },
    {
      name: 'both failing: the fallback, not cached',
      answers: { engine_url_local: { error: 'x' }, engine_url: { ok: null } },
      bases: ['http://localhost:8765', 'http://localhost:8765'],
      asked: ['engine_url_local', 'engine_url', 'engine_url_local', 'engine_url'],
    },
  ])('$name', async ({ answers, bases, asked }) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const calls = scriptBridge(answers as Record<string, Answer>);
    const b = await load();
    expect([await b.engineBase(), await b.engineBase()]).toEqual(bases);
    expect(calls.map((c) => c.cmd)).toEqual(asked);
  });

  test('after useEngineUrlOnly only engine_url is asked, though engine_url_local would answer', async () => {
    const calls = scriptBridge({ engine_url_local: { ok: 'http://127.0.0.1:1' }, engine_url: { ok: 'http://127.0.0.1:2' } });
    const b = await load();
    expect(await b.engineBase()).toBe('http://127.0.0.1:1');
    b.useEngineUrlOnly();
    expect(await b.engineBase()).toBe('http://127.0.0.1:2');
    expect(await b.engineBase()).toBe('http://127.0.0.1:2');
    expect(calls.map((c) => c.cmd)).toEqual(['engine_url_local', 'engine_url']);
  });
});

describe('engine requests', () => {
  let engine: Awaited<ReturnType<typeof startFakeEngine>>;
  beforeEach(async () => {
    engine = await startFakeEngine({
      routes: {
        'GET /ok': { json: { up: true } },
        'GET /empty': { status: 200, body: '' },
        'GET /html': { status: 200, body: '<html>' },
        'GET /missing': { status: 404, json: { detail: 'no' } },
        'GET /slow': { hang: true },
        'POST /echo': { status: 201, json: { made: true } },
        'POST /bad': { status: 500, body: 'x'.repeat(400) },
        'POST /stream': {
          chunks: [
            '\n: a comment\nevent: progress\n',
            'data: {"n":1}\n\ndata:{"n":',
            '2}\ndata: not json\n   data: {"n":3}   \n',
            'data: {"n":4}',
          ],
        },
        'POST /long': { chunks: Array.from({ length: 200 }, (_, i) => `data: {"n":${i}}\n`) },
        'POST /held': { chunks: ['data: {"n":1}\n'], hold: true },
      },
    });
    scriptBridge({ engine_url_local: { ok: engine.url } });
  });
  afterEach(() => engine.close());

  test('getJson yields the JSON of a 2xx answer and null otherwise', async () => {
    const b = await load();
    expect(await b.getJson('/ok')).toEqual({ up: true });
    for (const path of ['/empty', '/html', '/missing']) expect(await b.getJson(path)).toBeNull();
  });

  test('getJson gives up after 30 s without an answer', async () => {
    const b = await load();
    const timers: number[] = [];
    const ctl = new AbortController();
    vi.spyOn(AbortSignal, 'timeout').mockImplementation((ms: number) => {
      timers.push(ms);
      return ctl.signal;
    });
    const pending = b.getJson('/slow');
    await vi.waitFor(() => expect(engine.count('GET', '/slow')).toBe(1), { timeout: 30_000 });
    ctl.abort();
    expect(await pending).toBeNull();
    expect(timers).toEqual([30_000]);
  });

  test('requestJson: answers with their status and data, no answer with the error', async () => {
    const b = await load();
    expect(await b.requestJson('POST', '/echo', { a: 1 }, undefined, 'tok')).toEqual({ ok: true, status: 201, data: { made: true } });
    expect(engine.requests.at(-1)).toMatchObject({ method: 'POST', path: '/echo', body: '{"a":1}' });
    expect(await b.requestJson('GET', '/html')).toEqual({ ok: true, status: 200, data: null });
    expect(await b.requestJson('GET', '/missing')).toEqual({ ok: false, status: 404, data: { detail: 'no' } });
    const down = await b.requestJson('GET', '/x', undefined, 'http://127.0.0.1:1');
    expect(down).toMatchObject({ ok: false, status: 0, data: null });
    expect(typeof down.error).toBe('string');
  });

  test('streamPost reads only whole "data:" lines that hold JSON, across chunks', async () => {
    const b = await load();
    const seen: unknown[] = [];
    const result = await b.streamPost('/stream', { name: 'm' }, (e) => seen.push(e));
    expect(seen).toEqual([{ n: 1 }, { n: 2 }, { n: 3 }]);
    expect(result).toEqual({ ok: true, ended: true });
  });

  test('streamPost ends at the first event the decision function answers', async () => {
    const b = await load();
    const seen: unknown[] = [];
    const verdict = { ok: true, first: true };
    expect(await b.streamPost('/long', {}, (e) => seen.push(e), undefined, () => verdict)).toBe(verdict);
    expect(seen).toEqual([{ n: 0 }]);
  });

  test('streamPost failures: offline, paused, http status with detail, interrupted', async () => {
    const b = await load();
    expect(await b.streamPost('/x', {}, undefined, undefined, undefined, 'http://127.0.0.1:1')).toEqual({ ok: false, error: 'offline' });
    const aborted = new AbortController();
    aborted.abort();
    expect(await b.streamPost('/stream', {}, undefined, aborted.signal)).toEqual({ ok: false, error: 'paused' });
    expect(await b.streamPost('/bad', {})).toEqual({ ok: false, error: 'http_500', status: 500, detail: 'x'.repeat(300) });

    const ctl = new AbortController();
    const paused = b.streamPost('/held', {}, () => ctl.abort(), ctl.signal);
    expect(await paused).toEqual({ ok: false, error: 'paused' });

    // The engine goes away in the middle of the stream.
    const cut = b.streamPost('/held', {}, () => void engine.close());
    expect(await cut).toEqual({ ok: false, error: 'stream_interrupted' });
  });
});
