// The assistant Worker against the fake engine, and the first question's events, think blocks and proof box.
import { startFakeEngine } from '../harness/fake-engine.mjs';
import {
  applyChatEvent, EMPTY_ATTEMPT, findOrCreateAssistant, INITIAL_PERMISSIONS, localAccessBody, proofView, saveWorker, stripThink,
  workerPermissions, type AttemptResult,
} from '../../../boot/setup/src/flow/assistant';
import { setLanguage } from '../../../boot/setup/src/i18n';

let engine: Awaited<ReturnType<typeof startFakeEngine>>;
afterEach(async () => {
  await engine?.close();
  setLanguage('nl');
});
async function withEngine(routes: Record<string, unknown>) {
  engine = await startFakeEngine({ routes });
  return { base: engine.url };
}
const sent = () => engine.requests.map((r) => `${r.method} ${r.path}`);
const bodyOf = (method: string, path: string) => JSON.parse(engine.requests.find((r) => r.method === method && r.path === path)!.body);

describe('finding or creating the assistant', () => {
  test('the engine offers its assistant: nothing else is asked', async () => {
    const target = await withEngine({ 'GET /api/v1/workers/assistant': { json: { agent: { id: 'a1', name: 'Wimke' }, created: false } } });
    expect(await findOrCreateAssistant('Wimke', target)).toEqual({ agent: { id: 'a1', name: 'Wimke' } });
    expect(sent()).toEqual(['GET /api/v1/workers/assistant']);
  });

  test.each([
    ['an agent named " Nilo "', [{ id: 'x', name: 'Boekhouder' }, { id: 'n1', name: ' Nilo ' }], 'n1'],
    ['the product flag', { agents: [{ id: 'k1', name: 'Iets', kavelo: true }] }, 'k1'],
    ['"Assistent" in another case', { agents: [{ id: 's1', name: 'ASSISTENT' }] }, 's1'],
    ['the wanted name', [{ id: 'm1', name: 'mijn wimke' }, { id: 'w2', name: 'Wimke' }], 'w2'],
  ])('404, then %s is reused and none is created', async (_name, agents, id) => {
    const target = await withEngine({ 'GET /api/v1/workers/assistant': { status: 404, json: { detail: 'Not Found' } }, 'GET /api/agents': { json: agents } });
    expect((await findOrCreateAssistant('Wimke', target)).agent?.id).toBe(id);
    expect(engine.count('POST', '/api/agents')).toBe(0);
  });

  test('405, no known agent: one is created with the wanted name and the Dutch persona', async () => {
    const target = await withEngine({
      'GET /api/v1/workers/assistant': { status: 405, json: {} },
      'GET /api/agents': { json: { agents: [{ id: 'x', name: 'Boekhouder' }] } },
      'POST /api/agents': { status: 201, json: { id: 'new1', name: 'Wimke' } },
    });
    expect(await findOrCreateAssistant('Wimke', target)).toEqual({ agent: { id: 'new1', name: 'Wimke' } });
    expect(bodyOf('POST', '/api/agents')).toEqual({
      name: 'Wimke',
      role: 'general',
      persona: { description: 'Beantwoordt vragen van iedereen en verdeelt grote opdrachten over de rest van het team.', tone: 'friendly', language: 'nl' },
    });
  });

  test('a 500 from the assistant call gives no assistant and creates nothing', async () => {
    const target = await withEngine({ 'GET /api/v1/workers/assistant': { status: 500, json: { detail: 'boom' } }, 'POST /api/agents': { json: { id: 'no' } } });
    expect(await findOrCreateAssistant('Wimke', target)).toEqual({ agent: null, error: 'http_500' });
    expect(sent()).toEqual(['GET /api/v1/workers/assistant']);
  });

  test('a failed creation gives its status; an engine that cannot be reached gives the request error', async () => {
    const target = await withEngine({ 'POST /api/agents': { status: 422, json: { detail: 'bad' } } });
    expect(await findOrCreateAssistant('Wimke', target)).toEqual({ agent: null, error: 'http_422' });
    const gone = engine.url;
    await engine.close();
    const r = await findOrCreateAssistant('Wimke', { base: gone });
    expect(r.agent).toBeNull();
    expect(r.error).toMatch(/fetch failed/);
  });

  test('the cloud: every call goes to the given base with the bearer token', async () => {
    const target = await withEngine({ 'POST /api/agents': { json: { id: 'c1', name: 'Wimke' } } });
    expect((await findOrCreateAssistant('Wimke', { ...target, bearer: 'tok-1' })).agent?.id).toBe('c1');
    expect(engine.requests.map((r) => `${r.method} ${r.path} ${r.authorization}`)).toEqual([
      'GET /api/v1/workers/assistant Bearer tok-1',
      'GET /api/agents Bearer tok-1',
      'POST /api/agents Bearer tok-1',
    ]);
  });
});

describe('saving the worker', () => {
  const assistant = { id: 'a/1', name: 'Wimke' };
  const routes = {
    'PATCH /api/agents/a%2F1': { json: { ok: true } },
    'PATCH /api/v1/agents/a%2F1/worker': { json: { ok: true } },
    'PUT /api/local-access': { json: { ok: true } },
  };

  test.each([
    ['the same name', 'Wimke'],
    ['the same name with blanks', '  Wimke '],
    ['blanks only', '   '],
  ])('%s: no rename, the permissions still go', async (_n, name) => {
    const target = await withEngine(routes);
    const r = await saveWorker({ assistant, name, permissions: INITIAL_PERMISSIONS, route: 'server', documents: '/Users/a/Documents', target });
    expect(r).toEqual({ ok: true, renamed: null });
    expect(sent()).toEqual(['PATCH /api/v1/agents/a%2F1/worker']);
    expect(bodyOf('PATCH', '/api/v1/agents/a%2F1/worker')).toEqual({ permissions: { connectors: {}, fs_roots: ['/Users/a/Documents'], web_search: false } });
  });

  test('a new name is trimmed and sent; on the local route the local access follows', async () => {
    const target = await withEngine(routes);
    const r = await saveWorker({ assistant, name: ' Nova ', permissions: { ...INITIAL_PERMISSIONS, mail: true }, route: 'local', documents: '/Users/a/Documents', target });
    expect(r).toEqual({ ok: true, renamed: 'Nova' });
    expect(sent()).toEqual(['PATCH /api/agents/a%2F1', 'PATCH /api/v1/agents/a%2F1/worker', 'PUT /api/local-access']);
    expect(bodyOf('PATCH', '/api/agents/a%2F1')).toEqual({ name: 'Nova' });
    expect(bodyOf('PUT', '/api/local-access')).toEqual({
      files: { mode: 'folders', folders: [{ path: '/Users/a/Documents', on: true }] },
      sources: { mail: { on: true } },
    });
  });

  test('Documents off and mail off: no folders and no local-access call at all', async () => {
    const target = await withEngine(routes);
    await saveWorker({ assistant, name: 'Wimke', permissions: { ...INITIAL_PERMISSIONS, docs: false }, route: 'local', documents: '/Users/a/Documents', target });
    expect(sent()).toEqual(['PATCH /api/v1/agents/a%2F1/worker']);
    expect(bodyOf('PATCH', '/api/v1/agents/a%2F1/worker').permissions.fs_roots).toEqual([]);
  });

  test.each([
    ['permissions call missing (404) counts as saved', { 'PATCH /api/v1/agents/a%2F1/worker': { status: 404, json: {} } }, 'Wimke', true],
    ['permissions call failing otherwise', { 'PATCH /api/v1/agents/a%2F1/worker': { status: 500, json: {} } }, 'Wimke', false],
    ['rename failing', { 'PATCH /api/agents/a%2F1': { status: 403, json: {} } }, 'Nova', false],
  ])('%s', async (_n, override, name, ok) => {
    const target = await withEngine({ ...routes, ...override });
    expect((await saveWorker({ assistant, name, permissions: INITIAL_PERMISSIONS, route: 'local', documents: null, target })).ok).toBe(ok);
  });

  test.each([
    ['docs on, path known', { ...INITIAL_PERMISSIONS }, '/D', ['/D'], { files: { mode: 'folders', folders: [{ path: '/D', on: true }] } }],
    ['docs on, path unknown', { ...INITIAL_PERMISSIONS }, null, [], null],
    ['mail only', { ...INITIAL_PERMISSIONS, docs: false, mail: true }, '/D', [], { sources: { mail: { on: true } } }],
  ])('bodies: %s', (_n, p, docs, roots, access) => {
    expect(workerPermissions(p, docs).fs_roots).toEqual(roots);
    expect(localAccessBody(p, docs)).toEqual(access);
  });
});

describe('the first answer', () => {
  test.each([
    ['<think>plan</think>\n\n  Hallo daar', 'Hallo daar'],
    ['Eerst <think>a</think> dan <think>b</think> klaar', 'Eerst  dan <think>b</think> klaar'],
    ['<think>nog bezig', ''],
    ['Antwoord <think>half', 'Antwoord '],
    ['geen blok', 'geen blok'],
  ])('think blocks: %j shows %j', (text, shown) => {
    expect(stripThink(text)).toBe(shown);
  });

  test('events: meta routes, a forced model wins, chunks append, answer replaces, proofs merge', () => {
    const events = [
      { type: 'meta', proof: { egress: [] }, routing: { model_id: 'gemma3:4b', reasoning: 'algemeen' } },
      { type: 'meta', routing: { model: 'other' } },
      { type: 'chunk', content: '<think>x</think>Hal' },
      { type: 'chunk', content: 'lo' },
      { type: 'proof', proof: { trace: { ms: 1234 } } },
      { type: 'mystery' },
      'not an object',
    ];
    const a = events.reduce((acc, e) => applyChatEvent(acc, e, null), EMPTY_ATTEMPT);
    expect(a).toEqual({ text: '<think>x</think>Hallo', proof: { egress: [], trace: { ms: 1234 } }, model: 'gemma3:4b', reason: 'algemeen' });
    const forced = applyChatEvent(a, { type: 'routing', model: 'big:70b', reasoning: 'snel' }, 'qwen3:4b');
    expect([forced.model, forced.reason]).toEqual(['qwen3:4b', 'snel']);
    expect(applyChatEvent(a, { type: 'answer', content: 'Alles' }, null).text).toBe('Alles');
  });

  const result = (over: Partial<AttemptResult> = {}): AttemptResult & { fallback: boolean } => ({
    text: 'x', proof: {}, model: null, reason: null, timedOut: false, ms: 2345, fallback: false, ...over,
  });
  test.each([
    { name: 'local, nothing went out', route: 'local', r: result({ model: 'gemma3:4b', reason: 'algemeen' }),
      label: 'Beantwoord op deze computer. Er ging niets naar buiten.', rows: [['Model', 'gemma3:4b'], ['Waarom', 'algemeen'], ['Tijd', '2,3 s']] },
    { name: 'server with egress', route: 'server', r: result({ proof: { egress: ['web'] } }),
      label: 'Beantwoord op je Kavelo Server.', rows: [['Tijd', '2,3 s']] },
    { name: 'cloud never says nothing went out', route: 'cloud', r: result(),
      label: 'Beantwoord in de Kavelo-cloud, Eindhoven.', rows: [['Tijd', '2,3 s']] },
    { name: 'the engine\'s own line, sources and its time', route: 'local',
      r: result({ proof: { line: 'Lokaal, 2 bestanden', sources: [{ label: 'Plan.pdf' }, { name: 'notes' }, { type: 'mail' }, {}], trace: { ms: 850 } } }),
      label: 'Lokaal, 2 bestanden', rows: [['Gelezen', 'Plan.pdf, notes, mail'], ['Tijd', '0,9 s']] },
    { name: 'a fallback explains why', route: 'local', r: result({ model: 'qwen3:4b', reason: 'algemeen', fallback: true }),
      label: 'Beantwoord op deze computer. Er ging niets naar buiten.',
      rows: [['Model', 'qwen3:4b'], ['Waarom', 'Het eerste model laadde niet binnen 20 seconden, dus antwoordde het kleinste'], ['Tijd', '2,3 s']] },
  ])('proof box: $name', ({ route, r, label, rows }) => {
    const v = proofView(r, route);
    expect(v.label).toBe(label);
    expect(v.rows).toEqual(rows);
  });

  test('proof box in English', () => {
    setLanguage('en');
    const v = proofView(result({ model: 'm', fallback: true }), 'server');
    expect(v.label).toBe('Answered on your Kavelo Server. Nothing left.');
    expect(v.rows).toEqual([['Model', 'm'], ['Why', 'The first model did not load within 20 seconds, so the smallest one answered'], ['Time', '2.3 s']]);
  });
});
