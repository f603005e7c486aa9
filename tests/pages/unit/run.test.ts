// The install run against the fake engine (a real HTTP server on 127.0.0.1) and the fake page bridge: its
// stages, pause and resume, the token that makes late events harmless, and the progress record it keeps.
import { setLanguage } from '../../../boot/setup/src/i18n';
import { startFakeEngine } from '../harness/fake-engine.mjs';
import { installRunBridge } from '../harness/run-bridge';
import { Runner, type RunDeps } from '../../../boot/setup/src/flow/run';
import type { SetupProgress } from '../../../boot/setup/src/flow/progress';
import type { RunPlan } from '../../../boot/setup/src/flow/runPlan';
import type { RunState } from '../../../boot/setup/src/flow/types';

type Engine = Awaited<ReturnType<typeof startFakeEngine>>;
type Call = { command: string; args: Record<string, unknown> };
type FakeBridge = { calls: Call[]; answer: (c: string, a: unknown) => void; emit: (name: string, payload: unknown) => void };

const g = globalThis as unknown as { window: unknown; __fakeBridge: FakeBridge };
let engine: Engine;
const sse = (...events: unknown[]) => events.map((e) => `data: ${JSON.stringify(e)}\n\n`);
const ROUTES = {
  'POST /api/models/pull': {
    chunks: sse(
      { type: 'progress', status: 'pulling manifest' },
      { type: 'progress', status: 'pulling aabbccddeeff00112233', completed: 1e9, total: 2e9 },
      { type: 'progress', status: 'pulling aabbccddeeff00112233', completed: 2e9, total: 2e9 },
      { type: 'done' },
    ),
  },
  'GET /api/models/installed': { json: { models: [{ id: 'qwen3:4b', size_bytes: 2e9, digest: 'sha256:0123456789abcdef' }, { id: 'gemma3:4b', size_gb: 3.3 }] } },
  'GET /api/v1/models/qwen3%3A4b/manifest': { json: { manifest: { digest_short: 'abc123', license_name: 'Apache 2.0' } } },
  'GET /api/v1/models/gemma3%3A4b/manifest': { status: 404, json: {} },
  'POST /api/benchmark/run': {
    chunks: sse(
      { type: 'progress', category: 'code', model: 'qwen3:4b', test: 1, total: 2 },
      { type: 'category_done', category: 'code', model: 'qwen3:4b', score: 0.8125, confidence: 6 },
      { type: 'model_done', model: 'qwen3:4b', overall: 0.8 },
      { type: 'complete' },
    ),
  },
  'POST /api/benchmark/stop': { json: {} },
  'POST /api/setup/warmup': { chunks: sse({ type: 'load', load_ms: 1234 }, { type: 'probe', role: 'fast', probe_ms: 88, ok: true }, { type: 'done' }) },
  'GET /api/system/ollama-version': { json: { installed: '0.33.2' } },
};

beforeAll(async () => {
  setLanguage('nl');
  engine = await startFakeEngine({ routes: {} });
});
afterAll(() => engine.close());

const bridge = () => g.__fakeBridge;
const calls = (command: string) => bridge().calls.filter((c) => c.command === command);
const writes = () => calls('setup_state_write').map((c) => c.args.value as Record<string, unknown> | null);

const install = (answers: Record<string, unknown> = {}) => installRunBridge(engine.url, answers);

const entry = (id: string, role: string, gb: number, have: boolean) => ({ id, role, m: id, gb, rec: true, fit: 'ok' as const, have });

function plan(over: Partial<RunPlan> = {}): RunPlan {
  return {
    catalog: [entry('qwen3:4b', 'Snelle, korte vragen', 2.5, false), entry('gemma3:4b', 'Algemene vragen', 3.34, true)],
    selection: ['qwen3:4b', 'gemma3:4b'],
    engineArt: { url: 'https://example.invalid/ollama/ollama/releases/download/v0.33.2/ollama-darwin.tgz', sha256: 'ab'.repeat(32), size_mb: 151 },
    engineGb: 0.151,
    needsEngine: false,
    free: 400,
    ollama: { installed: true, running: true },
    ollamaVersion: '0.33.2',
    engineVersion: '0.33.2',
    ...over,
  };
}

function runner(p: RunPlan = plan(), over: Partial<RunDeps> = {}) {
  const screens: string[] = [];
  const flow: Record<string, unknown> = {};
  const seen: RunState[] = [];
  const r = new Runner({
    plan: () => p,
    publish: (run) => seen.push({ ...run, pr: { ...run.pr } }),
    go: (screen) => screens.push(screen),
    setFlow: (x) => Object.assign(flow, x),
    refreshOllama: async () => {},
    dataLoad: async () => null,
    findAssistant: async () => ({ agent: { id: '1234567890abcdef', name: 'Wimke' } }),
    appVersion: '2.1.23',
    now: () => Date.now(),
    sleep: async () => {},
    ...over,
  });
  return { r, screens, flow, seen };
}

beforeEach(() => {
  for (const key of Object.keys(ROUTES)) engine.setRoute(key, null);
  for (const [key, reply] of Object.entries(ROUTES)) engine.setRoute(key, reply);
  engine.requests.length = 0;
  install();
});

test('a whole run: the engine already runs, one model is fetched, checked, measured, warmed, and Wimke is set up', async () => {
  const { r, screens, flow } = runner();
  r.startRun();
  await expect.poll(() => screens).toEqual(['run', 'worker']);
  expect(r.run).toMatchObject({ running: false, finished: true, error: null });
  expect(r.run.pr).toEqual({ engine: 100, models: 100, verify: 100, measure: 100, warm: 100, worker: 100 });
  // Only the missing model is fetched; the present one counts as done from the start.
  expect(engine.requests.filter((q) => q.path === '/api/models/pull').map((q) => JSON.parse(q.body))).toEqual([{ name: 'qwen3:4b' }]);
  expect(JSON.parse(engine.requests.find((q) => q.path === '/api/benchmark/run')!.body)).toEqual({
    models: ['qwen3:4b', 'gemma3:4b'], quick: true, only_stale: false,
  });
  expect(r.run.models[0]).toMatchObject({ state: 'done', done: 2e9, total: 2.5e9 });
  expect(r.run.measured).toEqual({ kinds: new Set(['code']), entries: 6, scores: { 'qwen3:4b': 0.8 } });
  expect(r.run.log).toEqual([
    'ollama 0.33.2 draait op 127.0.0.1:11434',
    'pulling manifest · qwen3:4b',
    'pulling manifest',
    'pulling aabbccddeeff · 2,0 GB',
    'qwen3:4b · sha256 abc123 · Apache 2.0 · 2,0 GB',
    'gemma3:4b · ok · 3,3 GB',
    'meten: code · qwen3:4b',
    'code · qwen3:4b · 81,3',
    'loading model into memory · qwen3:4b · 1,2 s',
    'probe fast · 88 ms · ok',
    'Wimke klaargezet · 12345678',
  ]);
  expect(flow.assistant).toEqual({ id: '1234567890abcdef', name: 'Wimke' });
  // Keep-alive on for the run and off at its end; the person is called back; the record ends as null.
  expect(calls('installer_keep_alive').map((c) => c.args.on)).toEqual([true, false]);
  expect(calls('installer_attention')).toHaveLength(1);
  await expect.poll(() => writes().at(-1)).toBeNull();
  expect(writes().slice(0, -1).every((w) => w?.flow === 'installer-v3')).toBe(true);
});

test('all models present: the models stage is at 100 at once and nothing is fetched', async () => {
  const p = plan();
  p.catalog = p.catalog.map((e) => ({ ...e, have: true }));
  const { r, screens, seen } = runner(p);
  r.startRun();
  await expect.poll(() => screens).toEqual(['run', 'worker']);
  expect(engine.count('POST', '/api/models/pull')).toBe(0);
  const firstWithModels = seen.find((s) => s.pr.models !== undefined)!;
  expect(firstWithModels.pr.models).toBe(0);
  // The stage opens and closes without anything in between: the next record already has it at 100.
  expect(seen.filter((s) => s.pr.models !== undefined && s.pr.models < 100)).toHaveLength(1);
});

test('only embedding models: measure and warm reach 100 without asking the engine', async () => {
  // Embedding models never enter the catalogue; the run still fetches what the selection names.
  const p = plan({ selection: ['nomic-embed-text'] });
  engine.setRoute('GET /api/models/installed', { json: { models: [{ id: 'nomic-embed-text', size_bytes: 3e8 }] } });
  const { r, screens } = runner(p);
  r.startRun();
  await expect.poll(() => screens).toEqual(['run', 'worker']);
  expect(engine.count('POST', '/api/benchmark/run') + engine.count('POST', '/api/setup/warmup')).toBe(0);
  expect(r.run.pr).toMatchObject({ measure: 100, warm: 100 });
});

test('a pause while measuring stops the benchmark; resuming measures again from the start', async () => {
  engine.setRoute('POST /api/benchmark/run', { chunks: sse({ type: 'progress', category: 'code', model: 'qwen3:4b', test: 1, total: 4 }), hold: true });
  const { r, screens } = runner();
  r.startRun();
  await expect.poll(() => r.run.pr.measure).toBe(12.5);
  r.pause();
  expect(r.run.running).toBe(false);
  await expect.poll(() => engine.count('POST', '/api/benchmark/stop')).toBe(1);
  expect(r.run.pr.measure).toBeLessThan(100);
  expect(writes().at(-1)).toMatchObject({ done: ['engine', 'models', 'verify'] });

  engine.setRoute('POST /api/benchmark/run', ROUTES['POST /api/benchmark/run']);
  r.resume();
  await expect.poll(() => screens).toEqual(['run', 'run', 'worker']);
  expect(engine.count('POST', '/api/benchmark/run')).toBe(2);
  expect(engine.count('POST', '/api/models/pull')).toBe(1);
  expect(r.run.pr.measure).toBe(100);
});

test('late events under an old token change nothing: the engine install paused mid-way', async () => {
  install({ ollama_install_managed: { hang: true } });
  const { r, screens } = runner(plan({ needsEngine: true, ollama: { installed: false } }));
  r.startRun();
  await expect.poll(() => calls('ollama_install_managed')).toHaveLength(1);
  expect(calls('ollama_install_managed')[0].args).toEqual({ url: plan().engineArt!.url, sha256: 'ab'.repeat(32) });
  expect(r.run.log).toEqual(['GET ollama-darwin.tgz · 151 MB']);
  bridge().emit('kavelo://ollama-install-progress', { phase: 'extract', percent: 50, detail: 'ollama' });
  expect(r.run.pr.engine).toBeCloseTo(93.5, 10);
  r.pause();
  expect(calls('ollama_install_cancel')).toHaveLength(1);
  bridge().emit('kavelo://ollama-install-progress', { phase: 'start', percent: 100, detail: 'ollama serve' });
  expect(r.run.pr.engine).toBeCloseTo(93.5, 10);
  expect(r.run.log).toEqual(['GET ollama-darwin.tgz · 151 MB', 'extract · ollama']);
  expect(screens).toEqual(['run']);
});

// The fetched bytes of the first model in each progress record written so far.
const savedBytes = () => writes().map((w) => (w as { models?: Record<string, { done: number }> } | null)?.models?.['qwen3:4b']?.done);
const layerAt = (completed: number) => sse({ type: 'progress', status: 'pulling aabbccddeeff00112233', completed, total: 2e9 })[0];

test('during a fetch the record is saved at most once per 3 s of progress, and on a pause with what was fetched by then', async () => {
  let clock = 100_000;
  engine.setRoute('POST /api/models/pull', { chunks: [layerAt(0.5e9)], hold: true });
  const { r } = runner(plan(), { now: () => clock });
  r.startRun();
  await expect.poll(() => r.run.models[0].done).toBe(0.5e9);
  expect(savedBytes().filter((b) => b !== undefined && b > 0)).toEqual([0.5e9]);
  // Within 3 s of that save: progress shows, and is not saved.
  clock += 2900;
  engine.send('POST /api/models/pull', layerAt(1.0e9));
  await expect.poll(() => r.run.models[0].done).toBe(1.0e9);
  expect(savedBytes().filter((b) => b !== undefined && b > 0)).toEqual([0.5e9]);
  // More than 3 s after it: saved.
  clock += 200;
  engine.send('POST /api/models/pull', layerAt(1.5e9));
  await expect.poll(() => savedBytes().at(-1)).toBe(1.5e9);
  engine.send('POST /api/models/pull', layerAt(1.7e9));
  await expect.poll(() => r.run.models[0].done).toBe(1.7e9);
  expect(savedBytes().at(-1)).toBe(1.5e9);
  r.pause();
  await expect.poll(() => savedBytes().at(-1)).toBe(1.7e9);
  expect(calls('installer_keep_alive').map((c) => c.args.on)).toEqual([true, false]);
});

// A second start while the stages run (the stages started again, "Hervatten" reached twice, the start-up resume
// reading the record the run keeps) joins the run under way: nothing is fetched or measured twice, the computer is kept awake once, and the run ends once, done.
test.each([
  ['the stages started again', (r: Runner) => void r.runStages()],
  ['"Hervatten" while it runs', (r: Runner) => r.resume()],
  ['the start-up resume finding the record this run has written', (r: Runner) => r.resumeFrom(writes().at(-1) as unknown as SetupProgress)],
])('a second start during a fetch (%s) fetches nothing twice and ends the run once', async (_, again) => {
  engine.setRoute('POST /api/models/pull', { chunks: [layerAt(0.5e9)], hold: true });
  const { r, screens } = runner();
  r.startRun();
  await expect.poll(() => r.run.models[0].done).toBe(0.5e9);
  again(r);
  expect(calls('installer_keep_alive').map((c) => c.args.on)).toEqual([true]);
  engine.send('POST /api/models/pull', sse({ type: 'done' })[0], true);
  await expect.poll(() => screens.at(-1)).toBe('worker');
  expect(r.run).toMatchObject({ running: false, finished: true, error: null });
  expect(engine.count('POST', '/api/models/pull')).toBe(1);
  expect(engine.count('POST', '/api/benchmark/run')).toBe(1);
  expect(calls('installer_keep_alive').map((c) => c.args.on)).toEqual([true, false]);
});

test('a failed stage saves the record with what was fetched by then and lets the computer sleep again', async () => {
  const clock = 100_000;
  engine.setRoute('POST /api/models/pull', {
    chunks: [layerAt(0.5e9), layerAt(1.0e9), ...sse({ type: 'error', message: 'write: no space left on device' })],
  });
  const { r, screens } = runner(plan(), { now: () => clock });
  r.startRun();
  await expect.poll(() => screens).toEqual(['run', 'err-space']);
  expect(r.run.failed).toBe('models');
  // The progress save took the first piece only; the failure's save has the second.
  expect(savedBytes().filter((b) => b !== undefined && b > 0)).toEqual([0.5e9, 1.0e9]);
  expect(calls('installer_keep_alive').map((c) => c.args.on)).toEqual([true, false]);
});

test.each([
  [{ detail: 'cancelled', kind: 'net' }, null, 'paused'],
  [{ detail: 'operation not permitted', kind: 'perm' }, 'err-perm', 'operation not permitted'],
  ['osascript: User canceled', 'err-perm', 'osascript: User canceled'],
  [{ detail: 'checksum mismatch', kind: 'verify' }, 'err-net', 'checksum mismatch'],
  [{ detail: 'macOS 13', kind: 'unsupported' }, 'err-perm', 'macOS 13'],
  [{ detail: 'no space left', kind: 'space' }, 'err-space', 'no space left'],
])('an engine install failing with %j shows %s', async (error, screen, detail) => {
  install({ ollama_install_managed: { error } });
  const { r, screens } = runner(plan({ needsEngine: true }));
  r.startRun();
  await expect.poll(() => r.run.running).toBe(false);
  await expect.poll(() => screens.length).toBe(screen ? 2 : 1);
  expect(screens).toEqual(screen ? ['run', screen] : ['run']);
  if (screen) expect(r.run).toMatchObject({ failed: 'engine', error: { detail } });
  else expect(r.run.error).toBeNull();
  // Only a permission failure clears the half-done download.
  expect(calls('ollama_install_cancel')).toHaveLength((error as { kind?: string }).kind === 'perm' ? 1 : 0);
});

test.each([
  ['already being pulled then done', ['model is already being pulled', null], null, 2],
  ['412 updates the engine once and fetches again', ['pull: 412', null], null, 2],
  ['412 twice: the engine is updated only once', ['pull: 412', 'pull: 412'], 'err-net', 2],
  ['space left', ['write: no space left on device'], 'err-space', 1],
  ['denied is a network stop, not a permission screen', ['open: permission denied'], 'err-net', 1],
])('fetch failure: %s', async (_name, failures, screen, pulls) => {
  install({ ollama_install_managed: { ok: null } });
  const done = ROUTES['POST /api/models/pull'];
  engine.setRoute('POST /api/models/pull', failures.map((f) => (f === null ? done : { chunks: sse({ type: 'error', message: f }) })));
  const { r, screens } = runner();
  r.startRun();
  await expect.poll(() => r.run.running || screens.length < 2).toBe(false);
  expect(screens[1]).toBe(screen ?? 'worker');
  expect(engine.count('POST', '/api/models/pull')).toBe(pulls);
  if (screen) expect(r.run.error?.detail).toBe(`pull qwen3:4b · ${failures.at(-1)}`);
  const updates = (failures as (string | null)[]).filter((f) => f?.includes('412')).length > 0 ? 1 : 0;
  expect(calls('ollama_install_managed')).toHaveLength(updates);
});

test('a fetch that stays busy gives up after 15 attempts', async () => {
  engine.setRoute('POST /api/models/pull', { chunks: sse({ type: 'error', message: 'already being pulled' }) });
  const { r, screens } = runner();
  r.startRun();
  await expect.poll(() => screens).toEqual(['run', 'err-net']);
  expect(engine.count('POST', '/api/models/pull')).toBe(15);
  expect(r.run.error).toEqual({ kind: 'net', detail: 'pull qwen3:4b · busy' });
});

test('a stream that ends without "done" is an interrupted fetch', async () => {
  engine.setRoute('POST /api/models/pull', { chunks: sse({ type: 'progress', status: 'pulling manifest' }) });
  const { r, screens } = runner();
  r.startRun();
  await expect.poll(() => screens).toEqual(['run', 'err-net']);
  expect(r.run.error).toEqual({ kind: 'net', detail: 'pull qwen3:4b · stream_interrupted' });
  expect(r.run.log.at(-1)).toBe('pull qwen3:4b · stream_interrupted');
});

test('a model missing after the fetch stops the run at the check', async () => {
  engine.setRoute('GET /api/models/installed', { json: { models: [{ id: 'gemma3:4b' }] } });
  const { r, screens } = runner();
  r.startRun();
  await expect.poll(() => screens).toEqual(['run', 'err-net']);
  expect(r.run).toMatchObject({ failed: 'verify', error: { kind: 'net', detail: 'qwen3:4b · niet gevonden na het ophalen' } });
});

test('a measurement already running is skipped; the run goes on', async () => {
  engine.setRoute('POST /api/benchmark/run', { status: 409, json: { detail: 'busy' } });
  const { r, screens } = runner();
  r.startRun();
  await expect.poll(() => screens).toEqual(['run', 'worker']);
  expect(r.run.log).toContain('er loopt al een meting; deze stap wordt overgeslagen');
});

test('no room: the run is refused before anything starts', async () => {
  const { r, screens } = runner(plan({ free: 3.9, needsEngine: true }));
  r.startRun();
  // 2.5 GB to fetch and 0.151 GB of engine, plus 2 GB buffer, is more than 3.9 GB.
  expect(screens).toEqual(['err-space']);
  expect(r.run.error).toEqual({ kind: 'space', detail: 'statfs: 3,9 GB free · need 2,7 GB + 2 GB buffer' });
  expect(calls('installer_keep_alive')).toHaveLength(0);
});

test('the space recheck uses the free space the engine reports now', async () => {
  const p = plan({ free: 3 });
  const { r, screens } = runner(p, { dataLoad: async () => ({ fit: { disk_free_gb: 50 } }) });
  r.startRun();
  expect(screens).toEqual(['err-space']);
  await r.recheckSpace();
  await expect.poll(() => screens).toEqual(['err-space', 'run', 'worker']);
});

test('a paused record resumes on the run screen, paused; "Hervatten" goes on with the models', async () => {
  const { r, screens, flow } = runner();
  r.resumeFrom({
    flow: 'installer-v3', kind: 'install', route: 'local', selection: ['qwen3:4b'], done: ['engine'],
    models: { 'qwen3:4b': { done: 1e9, total: 2e9, state: null, role: 'Snelle, korte vragen', gb: 2.5, same: false } },
    update: null, updated_at: '2026-09-05T10:15:00.000Z',
  });
  expect(screens).toEqual(['run']);
  expect(flow.selection).toEqual(['qwen3:4b']);
  expect(r.run).toMatchObject({ running: false, pr: { engine: 100 } });
  expect(engine.requests).toHaveLength(0);
  r.resume();
  await expect.poll(() => screens).toEqual(['run', 'run', 'worker']);
  expect(engine.count('POST', '/api/models/pull')).toBe(1);
  expect(r.run.log[0]).toBe('pulling manifest · qwen3:4b');
});

test('after an app update restart, an update record resumes with the app stage complete and goes on at once', async () => {
  const ran: string[] = [];
  const step = (k: string) => async () => void ran.push(k);
  const { r, screens } = runner(plan(), {
    updateRun: {
      stages: [{ k: 'app', l: 'App', w: 30 }, { k: 'models', l: 'Modellen', w: 70 }],
      steps: () => ({ app: step('app'), models: step('models') }),
    },
  });
  r.resumeFrom({
    flow: 'installer-v3', kind: 'update', route: 'local', selection: [], done: [], models: {},
    update: { app: '2.1.23', from: '2.1.20', models: [], roles: {}, pending_app: '2.1.23' }, updated_at: '2026-09-05T10:15:00.000Z',
  });
  await expect.poll(() => screens).toEqual(['update-run', 'done']);
  expect(ran).toEqual(['models']);
  expect(r.run.pr).toEqual({ app: 100, models: 100 });
});

test('an update record whose app update has not taken effect runs the app stage again', async () => {
  const ran: string[] = [];
  const step = (k: string) => async () => void ran.push(k);
  const { r, screens } = runner(plan(), {
    updateRun: { stages: [{ k: 'app', l: 'App', w: 30 }], steps: () => ({ app: step('app') }) },
  });
  r.resumeFrom({
    flow: 'installer-v3', kind: 'update', route: 'local', selection: [], done: [], models: {},
    update: { app: '2.2.0', pending_app: '2.2.0' }, updated_at: '2026-09-05T10:15:00.000Z',
  });
  await expect.poll(() => screens).toEqual(['update-run', 'done']);
  expect(ran).toEqual(['app']);
});
