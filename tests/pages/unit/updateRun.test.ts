// The update run on the stage engine, against the fake engine on 127.0.0.1 and the fake page bridge: the
// app stage over install_update with its progress and phase events, the old scores read before the fetch,
// and the switch that keeps a lower-scoring new model out of use.
import { setLanguage } from '../../../boot/setup/src/i18n';
import { startFakeEngine } from '../harness/fake-engine.mjs';
import { installRunBridge } from '../harness/run-bridge';
import { Runner } from '../../../boot/setup/src/flow/run';
import type { SetupProgress } from '../../../boot/setup/src/flow/progress';
import type { RunPlan } from '../../../boot/setup/src/flow/runPlan';
import type { ModelUpdate, UpdateInfo } from '../../../boot/setup/src/flow/update';
import { readOldScores, updateRunRecord, updateSteps, UPDATE_STAGES } from '../../../boot/setup/src/flow/updateRun';

type Call = { command: string; args: Record<string, unknown> };
type FakeBridge = { calls: Call[]; emit: (name: string, payload: unknown) => void };
type PageBridge = { core: { invoke: (c: string, a?: unknown) => Promise<unknown> } };
const g = globalThis as unknown as { window: unknown; __fakeBridge: FakeBridge; __KAVELO_BRIDGE__: PageBridge };

let engine: Awaited<ReturnType<typeof startFakeEngine>>;
const sse = (...events: unknown[]) => events.map((e) => `data: ${JSON.stringify(e)}\n\n`);
const caps = (scores: Record<string, number>) => ({
  json: { models: Object.fromEntries(Object.entries(scores).map(([id, s]) => [id, { _aggregate: { weighted_score: s } }])) },
});

beforeAll(async () => {
  setLanguage('nl');
  engine = await startFakeEngine({ routes: {} });
});
afterAll(() => engine.close());

const calls = (command: string) => g.__fakeBridge.calls.filter((c) => c.command === command);

const install = (answers: Record<string, unknown> = {}) => installRunBridge(engine.url, answers);

const PLAN = { selection: [], entry: () => undefined, engineArt: null, engineGb: 0, needsEngine: false, free: 400 } as unknown as RunPlan;

function runner(appVersion = '2.1.23') {
  const screens: string[] = [];
  const r = new Runner({
    plan: () => PLAN,
    publish: () => {},
    go: (screen) => screens.push(screen),
    setFlow: () => {},
    refreshOllama: async () => {},
    dataLoad: async () => null,
    findAssistant: async () => ({ agent: null }),
    updateRun: { stages: UPDATE_STAGES, steps: updateSteps },
    appVersion,
    now: () => Date.now(),
    sleep: async () => {},
  });
  r.beforeModels = (token) => readOldScores(r, token);
  return { r, screens };
}

function start(r: Runner, upd: UpdateInfo, choice: 'all' | 'app') {
  r.run = updateRunRecord(upd, choice, '2.1.23', r.run.token + 1);
  void r.runStages();
}

const same: ModelUpdate = { id: 'qwen3:4b', from: 'qwen3:4b', same: true, notes: [], role: 'Snelle, korte vragen', gb: 2.5 };
const replacement: ModelUpdate = { id: 'gemma3:12b', from: 'gemma3:4b', same: false, notes: [], role: 'Algemene vragen', gb: 8 };

function routes(benchmark: Record<string, number>, before: Record<string, number>, after: Record<string, number>) {
  engine.requests.length = 0;
  const table: Record<string, unknown> = {
    'POST /api/models/qwen3%3A4b/update': { chunks: sse({ type: 'kept', previous: { backup_tag: 'qwen3:4b-prev' } }, { type: 'done' }) },
    'POST /api/models/pull': { chunks: sse({ type: 'done' }) },
    'GET /api/models/installed': { json: { models: [{ id: 'qwen3:4b', size_gb: 2.5 }, { id: 'gemma3:12b', size_gb: 8 }, { id: 'gemma3:4b', size_gb: 3.3 }, { id: 'phi4:14b', size_gb: 9 }] } },
    'POST /api/benchmark/run': { chunks: sse(...Object.entries(benchmark).map(([model, overall]) => ({ type: 'model_done', model, overall })), { type: 'complete' }) },
    'GET /api/capabilities': [caps(before), caps(after)],
    'POST /api/models/gemma3%3A12b/deactivate': { json: { success: true } },
  };
  for (const [k, v] of Object.entries(table)) engine.setRoute(k, v);
}

test('a same-id update scoring 0.84 before and 0.81 after is kept without deactivation; the app stage is done at once', async () => {
  install();
  routes({ 'qwen3:4b': 0.81 }, { 'qwen3:4b': 0.84 }, { 'qwen3:4b': 0.81 });
  const { r, screens } = runner();
  start(r, { app: { status: 'none' }, models: [same], roles: {} }, 'all');
  await expect.poll(() => screens).toEqual(['done']);
  expect(r.run.pr).toEqual({ app: 100, models: 100, verify: 100, measure: 100, warm: 100 });
  expect(calls('install_update')).toEqual([]);
  expect(engine.requests.map((q) => `${q.method} ${q.path}`)).toEqual([
    'GET /api/capabilities',
    'POST /api/models/qwen3%3A4b/update',
    'GET /api/models/installed',
    'GET /api/v1/models/qwen3%3A4b/manifest',
    'POST /api/benchmark/run',
    'GET /api/capabilities',
    'GET /api/models/installed',
  ]);
  expect(r.run.oldScores).toEqual({ 'qwen3:4b': 0.84 });
  expect(r.run.switched).toHaveLength(1);
  expect(r.run.switched[0]).toMatchObject({ id: 'qwen3:4b', verdict: 'keep' });
  expect(r.run.switched[0].delta).toBeCloseTo(-0.03, 10);
  expect(r.run.log.at(-1)).toBe('qwen3:4b · scoort lager; Kavelo kiest per vraag op score');
  expect(r.run.log).toContain('vorige versie bewaard als qwen3:4b-prev');
});

test('a replacement scoring lower is switched off; one without any score is left to the per-question choice', async () => {
  install();
  routes({ 'gemma3:12b': 0.6 }, { 'gemma3:4b': 0.7 }, {});
  engine.setRoute('POST /api/models/gemma3%3A12b/deactivate', { status: 500, json: { success: false } });
  const { r, screens } = runner();
  const other: ModelUpdate = { ...replacement, id: 'phi4:14b', from: 'phi4:mini' };
  start(r, { app: null, models: [replacement, other], roles: {} }, 'all');
  await expect.poll(() => screens).toEqual(['done']);
  expect(engine.requests.filter((q) => q.path.endsWith('/deactivate')).map((q) => q.path)).toEqual(['/api/models/gemma3%3A12b/deactivate']);
  expect(r.run.switched.map((s) => s.verdict)).toEqual(['keep', 'unknown']);
  expect(r.run.log.slice(-2)).toEqual([
    'gemma3:12b · scoort lager; het vorige model blijft actief · 500',
    'phi4:14b · geen meting; Kavelo kiest per vraag op score',
  ]);
});

test('choosing the app alone runs only the app stage: progress up to 95, phases in the log, a returned install fails the stage', async () => {
  install();
  const installAsked: { answer?: (v: unknown) => void } = {};
  const bridge = g.__KAVELO_BRIDGE__;
  const invoke = bridge.core.invoke;
  bridge.core.invoke = (command, args) =>
    command === 'install_update' ? new Promise((resolve) => (installAsked.answer = resolve)) : invoke(command, args);
  routes({}, {}, {});
  const { r, screens } = runner();
  start(r, { app: { status: 'update', version: '2.2.0' }, models: [same], roles: {} }, 'app');
  await expect.poll(() => r.run.log).toEqual(['Kavelo 2.1.23 → 2.2.0']);
  expect(r.run.pr).toEqual({ app: 0, models: 100, verify: 100, measure: 100, warm: 100 });
  // The record is saved with the version awaited before the install is asked for.
  await expect.poll(() => calls('setup_state_write').length).toBeGreaterThan(0);
  const before = calls('setup_state_write').at(-1)!.args.value as { kind: string; update: { pending_app: string } };
  expect(before).toMatchObject({ kind: 'update', update: { app: '2.2.0', from: '2.1.23', pending_app: '2.2.0' } });

  const emit = (name: string, payload: unknown) => g.__fakeBridge.emit(name, payload);
  // The run listens to the shell's events before it asks for the install: once asked, they reach it.
  await expect.poll(() => installAsked.answer !== undefined).toBe(true);
  emit('kavelo://update-progress', { received: 50, total: 100 });
  expect(r.run.pr.app).toBe(47.5);
  emit('kavelo://update-progress', { received: 100, total: null });
  expect(r.run.pr.app).toBe(47.5);
  emit('kavelo://update-progress', { received: 100, total: 100 });
  expect(r.run.pr.app).toBe(95);
  emit('kavelo://update-phase', 'installing');
  emit('kavelo://update-phase', 'restarting');
  emit('kavelo://update-phase', 'iets anders');
  expect(r.run.log).toEqual(['Kavelo 2.1.23 → 2.2.0', 'handtekening geldig · installeren', 'Kavelo start opnieuw', 'iets anders']);

  installAsked.answer!({ error: 'signature mismatch' });
  await expect.poll(() => r.run.failed).toBe('app');
  expect(r.run.error).toEqual({ kind: 'app', detail: 'signature mismatch' });
  expect(r.run.pr.app).toBe(95);
  expect(screens).toEqual([]);
  expect(r.run.log.at(-1)).toBe('signature mismatch');
  expect((calls('setup_state_write').at(-1)!.args.value as { update: { pending_app: unknown } }).update.pending_app).toBeNull();
  // Events after the call returned change nothing.
  emit('kavelo://update-phase', 'late');
  expect(r.run.log.at(-1)).toBe('signature mismatch');
});

test('an install call that fails without an answer names install_update', async () => {
  install({ install_update: { error: 'Command install_update not allowed by ACL' } });
  routes({}, {}, {});
  const { r } = runner();
  start(r, { app: { status: 'update', version: '2.2.0' }, models: [], roles: {} }, 'all');
  await expect.poll(() => r.run.error).toEqual({ kind: 'app', detail: 'install_update' });
});

// The shell's install_update as it behaves: the first call downloads until the test lets it finish, and
// finishing restarts the app (the call never answers); a call while one is under way is refused, and after
// the restart there is nothing left to install.
function fakeUpdateShell() {
  const bridge = g.__KAVELO_BRIDGE__;
  const invoke = bridge.core.invoke;
  let installing = false;
  let restarted = false;
  bridge.core.invoke = (command, args) => {
    if (command !== 'install_update') return invoke(command, args);
    // Recorded by the fake bridge, which holds its own answer back.
    void invoke(command, args);
    if (restarted) return Promise.resolve({ ok: false, error: 'no update available' });
    if (installing) return Promise.resolve({ ok: false, error: 'an update is already being installed' });
    installing = true;
    return new Promise(() => {});
  };
  return {
    /** The install ends; what "install.json" holds then is what the restarted app finds. */
    restart: () => {
      restarted = true;
      return calls('setup_state_write').at(-1)!.args.value as SetupProgress;
    },
  };
}

// Lets every answer already on its way reach the page (the bridge answers at once, without a timer).
const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};

test.each([
  ['"Pauzeren" then "Hervatten"', (r: Runner) => {
    r.pause();
    r.resume();
  }],
  ['a second press that starts the stages while they run', (r: Runner) => void r.runStages()],
  ['the start-up resume finding the record this run has just written', (r: Runner) => {
    r.resumeFrom(calls('setup_state_write').at(-1)!.args.value as SetupProgress);
  }],
])('a second start during the app download (%s) asks for no second install; the restarted app goes on past the app stage', async (_, again) => {
  install({ install_update: { hang: true } });
  routes({}, {}, {});
  const shell = fakeUpdateShell();
  const { r } = runner();
  start(r, { app: { status: 'update', version: '2.2.0' }, models: [], roles: {} }, 'app');
  await expect.poll(() => calls('install_update').length).toBe(1);
  again(r);
  await settle();
  expect(calls('install_update')).toHaveLength(1);
  const record = shell.restart();
  expect(record).toMatchObject({ kind: 'update', update: { app: '2.2.0', pending_app: '2.2.0' } });

  const after = runner('2.2.0');
  after.r.resumeFrom(record);
  await expect.poll(() => after.screens).toEqual(['update-run', 'done']);
  expect(after.r.run.error).toBeNull();
  expect(calls('install_update')).toHaveLength(1);
});
