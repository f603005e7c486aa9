// The update run's rules: gathering the offer (team mode, snooze, app and model updates, sizes), the snooze,
// the update screen's contents, the switch verdicts and the done screen's summary.
import { startFakeEngine } from '../harness/fake-engine.mjs';
import { scriptBridge, type Answer } from '../harness/script-bridge';
import { setLanguage } from '../../../boot/setup/src/i18n';
import {
  isSnoozed, scoresOf, snooze, updateOffer, updateSummary, verdicts, type ModelUpdate, type UpdateInfo,
} from '../../../boot/setup/src/flow/update';

const g = globalThis as Record<string, unknown>;
const NOW = Date.parse('2026-09-05T10:00:00Z');
const NOW_S = NOW / 1000;

beforeEach(() => setLanguage('nl'));
afterEach(() => {
  delete g.__KAVELO_BRIDGE__;
});

describe('gathering the offer', () => {
  let engine: Awaited<ReturnType<typeof startFakeEngine>>;
  afterEach(() => engine?.close());

  const roles = { roleLabel: (w: string) => `label:${w}`, catalogRole: (id: string) => ({ 'gemma3:4b': 'Algemene vragen', 'qwen3:4b': 'Snelle, korte vragen' })[id], now: () => NOW };

  async function gather(answers: Record<string, Answer>, routes: Record<string, unknown>) {
    engine = await startFakeEngine({ routes: { 'GET /api/health': { json: { status: 'ok' } }, ...routes } });
    const calls = scriptBridge({ engine_url_local: { ok: engine.url }, team_status: { ok: { mode: 'local' } }, get_config: { ok: {} }, pending_update: { ok: null }, ...answers });
    vi.resetModules();
    const { gatherUpdates } = await import('../../../boot/setup/src/flow/update');
    return { upd: await gatherUpdates(roles), calls };
  }

  test('in team mode only the app is asked about', async () => {
    const { upd } = await gather(
      { team_status: { ok: { mode: 'team' } }, check_update: { ok: { status: 'update', version: '2.2.0', notes: 'Sneller.' } } },
      { 'GET /api/v1/models/updates': { json: { updates: [{ id: 'qwen3:4b', status: 'update' }] } } },
    );
    expect(upd).toEqual({ app: { status: 'update', version: '2.2.0', notes: 'Sneller.' }, models: [], roles: {} });
    expect(engine.requests).toEqual([]);
  });

  test("the engine's own list: same-id updates with their catalog role and the sizes of one fit request", async () => {
    const { upd } = await gather(
      { check_update: { ok: { status: 'none' } } },
      {
        'GET /api/v1/models/updates': {
          json: { updates: [{ id: 'qwen3:4b', status: 'update', notes: ['beter'] }, { id: 'gemma3:4b', status: 'current' }, { id: 'x:1', status: 'update' }] },
        },
        'GET /api/v1/models/fit': { json: { models: [{ id: 'qwen3:4b', size_gb: 2.6 }] } },
      },
    );
    expect(upd).toEqual({
      app: { status: 'none' },
      models: [
        { id: 'qwen3:4b', from: 'qwen3:4b', same: true, notes: ['beter'], role: 'Snelle, korte vragen', gb: 2.6 },
        { id: 'x:1', from: 'x:1', same: true, notes: [], role: 'Algemene vragen', gb: 0 },
      ],
      roles: { 'qwen3:4b': 'Snelle, korte vragen', 'x:1': 'Algemene vragen' },
    });
    expect(engine.requests.filter((r) => r.path.startsWith('/api/v1/models/fit')).map((r) => r.path)).toEqual([
      `/api/v1/models/fit?ids=${encodeURIComponent('qwen3:4b,x:1')}`,
    ]);
  });

  test('without that list, the recommended replacements not yet installed, with their own role word', async () => {
    const { upd } = await gather(
      { check_update: { error: 'offline' }, pending_update: { ok: { status: 'update', version: '2.2.0' } } },
      {
        'GET /api/model-updates': {
          json: {
            updates: [
              { installed_model: 'gemma3:4b', installed_role: 'writing', recommended_update: 'gemma3:12b', note: 'groter' },
              { installed_model: 'qwen3:4b', recommended_update: 'qwen3:8b' },
              { installed_model: 'a', recommended_update: 'b', replacement_installed: true },
              { installed_model: 'c' },
            ],
          },
        },
      },
    );
    expect(upd?.app).toEqual({ status: 'update', version: '2.2.0' });
    expect(upd?.models).toEqual([
      { id: 'gemma3:12b', from: 'gemma3:4b', same: false, notes: ['groter'], role: 'label:writing', gb: 0 },
      { id: 'qwen3:8b', from: 'qwen3:4b', same: false, notes: [], role: 'Snelle, korte vragen', gb: 0 },
    ]);
  });

  test('nothing new, or a snoozed question: nothing to offer', async () => {
    expect((await gather({ check_update: { ok: { status: 'none' } } }, { 'GET /api/v1/models/updates': { json: { updates: [] } } })).upd).toBeNull();
    await engine.close();
    const snoozed = await gather({ get_config: { ok: { update_snoozed_until: String(NOW_S + 60) } }, check_update: { ok: { status: 'update', version: '9' } } }, {});
    expect(snoozed.upd).toBeNull();
    expect(snoozed.calls.map((c) => c.cmd)).toEqual(['team_status', 'get_config']);
  });

  test('an engine that does not answer five health checks: the app update alone', async () => {
    const { upd } = await gather(
      { check_update: { ok: { status: 'update', version: '2.2.0' } } },
      { 'GET /api/health': { status: 503, json: {} }, 'GET /api/v1/models/updates': { json: { updates: [{ id: 'q', status: 'update' }] } } },
    );
    expect(upd?.models).toEqual([]);
    expect(engine.count('GET', '/api/health')).toBe(5);
    expect(engine.count('GET', '/api/v1/models/updates')).toBe(0);
  }, 30_000);
});

describe('snooze', () => {
  test.each([
    [{ update_snoozed_until: String(NOW_S + 1) }, true],
    [{ update_snoozed_until: String(NOW_S) }, false],
    [{ update_snoozed_until: '0' }, false],
    [{ update_snoozed_until: 'morgen' }, false],
    [{ update_snoozed_until: null }, false],
    [null, false],
  ])('%j snoozed: %s', (cfg, snoozed) => {
    expect(isSnoozed(cfg, NOW)).toBe(snoozed);
  });

  test('writes now + 86400 seconds as text into the whole configuration', async () => {
    const calls = scriptBridge({ get_config: { ok: { engine_url: 'http://localhost:8765', servers: [] } }, set_config: { ok: null } });
    await snooze(NOW + 999);
    expect(calls[1]).toEqual({ cmd: 'set_config', args: { cfg: { engine_url: 'http://localhost:8765', servers: [], update_snoozed_until: String(NOW_S + 86400) } } });
  });

  test('without a configuration nothing is written', async () => {
    const calls = scriptBridge({ get_config: { error: 'no config dir' }, set_config: { ok: null } });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await snooze(NOW);
    expect(calls.map((c) => c.cmd)).toEqual(['get_config']);
  });
});

const mu = (p: Partial<ModelUpdate>): ModelUpdate => ({ id: 'qwen3:4b', from: 'qwen3:4b', same: true, notes: [], role: 'Snelle, korte vragen', gb: 2.5, ...p });

describe('the update screen', () => {
  const app = { status: 'update', version: '2.2.0', notes: 'Sneller opstarten.' };
  const AFTER = 'Daarna meet Kavelo opnieuw en schakelt pas om als het nieuwe model minstens even goed is.';
  test.each([
    {
      name: 'the app and one model',
      upd: { app, models: [mu({})], roles: {} },
      versions: '2.1.23 → 2.2.0',
      title: 'Kavelo 2.2 staat klaar',
      lead: 'Sneller opstarten. Je chats, Workers en instellingen blijven zoals ze zijn.',
      options: [['all', `De app en 1 nieuwe modelversie (2,5 GB). ${AFTER}`], ['app', 'Je modellen blijven zoals ze zijn. De nieuwe modelversie kun je later onder Modellen ophalen.']],
      changes: [['Kavelo', '2.1.23 → 2.2.0 · ondertekend'], ['Snelle, korte vragen', 'qwen3:4b nieuwe versie, +2,5 GB'], ['Capability map', 'Wordt opnieuw gemeten']],
    },
    {
      name: 'the app and two models',
      upd: { app: { ...app, notes: '' }, models: [mu({}), mu({ id: 'gemma3:12b', from: 'gemma3:4b', same: false, role: 'Algemene vragen', gb: 8.1 })], roles: {} },
      versions: '2.1.23 → 2.2.0',
      title: 'Kavelo 2.2 staat klaar',
      lead: 'Je chats, Workers en instellingen blijven zoals ze zijn.',
      options: [['all', `De app en 2 nieuwe modelversies (10,6 GB). ${AFTER}`], ['app', 'Je modellen blijven zoals ze zijn. De nieuwe modelversie kun je later onder Modellen ophalen.']],
      changes: [
        ['Kavelo', '2.1.23 → 2.2.0 · ondertekend'],
        ['Snelle, korte vragen', 'qwen3:4b nieuwe versie, +2,5 GB'],
        ['Algemene vragen', 'gemma3:4b → gemma3:12b nieuwe versie, +8,1 GB'],
        ['Capability map', 'Wordt opnieuw gemeten'],
      ],
    },
    {
      name: 'model updates only',
      upd: { app: { status: 'none' }, models: [mu({}), mu({ id: 'b' })], roles: {} },
      versions: '2.1.23',
      title: 'Er staat een nieuwe modelversie klaar',
      lead: 'Je chats, Workers en instellingen blijven zoals ze zijn.',
      options: [['all', `2 nieuwe modelversies (5,0 GB). ${AFTER}`]],
      changes: [['Snelle, korte vragen', 'qwen3:4b nieuwe versie, +2,5 GB'], ['Snelle, korte vragen', 'b nieuwe versie, +2,5 GB'], ['Capability map', 'Wordt opnieuw gemeten']],
    },
    {
      name: 'one model update only',
      upd: { app: null, models: [mu({ gb: 0 })], roles: {} },
      versions: '2.1.23',
      title: 'Er staat een nieuwe modelversie klaar',
      lead: 'Je chats, Workers en instellingen blijven zoals ze zijn.',
      options: [['all', `1 nieuwe modelversie (0,0 GB). ${AFTER}`]],
      changes: [['Snelle, korte vragen', 'qwen3:4b nieuwe versie, +0,0 GB'], ['Capability map', 'Wordt opnieuw gemeten']],
    },
    {
      name: 'the app only (team mode)',
      upd: { app, models: [], roles: {} },
      versions: '2.1.23 → 2.2.0',
      title: 'Kavelo 2.2 staat klaar',
      lead: 'Sneller opstarten. Je chats, Workers en instellingen blijven zoals ze zijn.',
      options: [['app', 'Je modellen blijven zoals ze zijn. De nieuwe modelversie kun je later onder Modellen ophalen.']],
      changes: [['Kavelo', '2.1.23 → 2.2.0 · ondertekend']],
    },
  ])('$name', ({ upd, versions, title, lead, options, changes }) => {
    const offer = updateOffer(upd as UpdateInfo, '2.1.23');
    expect({ versions: offer.versions, title: offer.title, lead: offer.lead }).toEqual({ versions, title, lead });
    expect(offer.options.map((o) => [o.key, o.description])).toEqual(options);
    expect(offer.changes.map((c) => [c.label, c.value])).toEqual(changes);
  });

  test('in English', () => {
    setLanguage('en');
    const offer = updateOffer({ app: { status: 'update', version: '2.2.0' }, models: [mu({})], roles: {} }, '2.1.23');
    expect([offer.title, offer.options[0].title, offer.options[0].mark, offer.changes[0].value]).toEqual(['Kavelo 2.2 is ready', 'Alles bijwerken', 'Recommended', '2.1.23 → 2.2.0 · signed']);
  });
});

describe('switching', () => {
  test('scores are read from _aggregate.weighted_score', () => {
    expect(scoresOf({ models: { a: { _aggregate: { weighted_score: 0.8 } }, b: { _aggregate: {} }, c: null } })).toEqual({ a: 0.8 });
    expect(scoresOf(null)).toEqual({});
  });

  test.each([
    ['same id, 0.84 then 0.81: keep', mu({}), { 'qwen3:4b': 0.84 }, { 'qwen3:4b': 0.81 }, {}, 'keep', -0.03],
    ['same id, equal: switch', mu({}), { 'qwen3:4b': 0.8 }, { 'qwen3:4b': 0.8 }, {}, 'switch', 0],
    ['same id without a measurement: unknown', mu({}), { 'qwen3:4b': 0.8 }, {}, { 'qwen3:4b': 0.9 }, 'unknown', null],
    ['replacement scoring at least its predecessor now: switch', mu({ id: 'n', from: 'o', same: false }), null, {}, { o: 0.7, n: 0.75 }, 'switch', 0.05],
    ['replacement, the recorded old score wins', mu({ id: 'n', from: 'o', same: false }), { o: 0.9 }, { n: 0.8 }, { o: 0.1 }, 'keep', -0.1],
    ['no scores at all: unknown', mu({ id: 'n', from: 'o', same: false }), null, {}, {}, 'unknown', null],
  ])('%s', (_name, m, old, measured, current, verdict, delta) => {
    const [s] = verdicts([m], old as Record<string, number> | null, measured, current);
    expect(s.verdict).toBe(verdict);
    if (delta === null) expect(s.delta).toBeNull();
    else expect(s.delta).toBeCloseTo(delta as number, 10);
  });
});

describe('the summary after an update', () => {
  const keep = { ...mu({}), verdict: 'keep' as const, delta: 0.81 - 0.84 };
  test.each([
    {
      name: 'same id scoring lower, no app',
      args: { app: null, from: null, running: '2.1.23', switched: [keep], installedCount: 3 },
      lead: 'Het bijgewerkte model scoort 0,03 lager.',
      rows: [['Modellen', '0 bijgewerkt, 3 ongewijzigd']],
    },
    {
      name: 'the app and a replacement scoring lower',
      args: { app: '2.2.0', from: '2.1.23', running: '2.2.0', switched: [{ ...keep, same: false, delta: -0.1 }], installedCount: 0 },
      lead: 'Je werkt nu met versie 2.2. Het bijgewerkte model scoort 0,10 lager. Het vorige model blijft actief.',
      rows: [['App', '2.1.23 → 2.2.0'], ['Modellen', '0 bijgewerkt, 0 ongewijzigd']],
    },
    {
      name: 'the first measured entry counts; higher',
      args: { app: null, from: null, running: null, switched: [{ ...keep, verdict: 'unknown' as const, delta: null }, { ...keep, verdict: 'switch' as const, delta: 0.02 }], installedCount: 4 },
      lead: 'Het bijgewerkte model is opnieuw gemeten en scoort 0,02 hoger.',
      rows: [['Modellen', '2 bijgewerkt, 2 ongewijzigd']],
    },
    {
      name: 'the app without a known from',
      args: { app: '2.2.0', from: null, running: null, switched: [], installedCount: 2 },
      lead: 'Je werkt nu met versie 2.2.',
      rows: [['App', '2.2.0']],
    },
    { name: 'nothing to say', args: { app: null, from: null, running: '2.1.23', switched: [], installedCount: 2 }, lead: 'Alles is bijgewerkt.', rows: [] },
  ])('$name', ({ args, lead, rows }) => {
    const s = updateSummary(args);
    expect(s.lead).toBe(lead);
    expect(s.rows.map((r) => [r.label, r.value])).toEqual(rows);
  });
});
