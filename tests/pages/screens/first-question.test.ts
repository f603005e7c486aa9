// The assistant Worker and the first question in Chromium, against the fake engine.
import { healthy, RUN_ROUTES } from '../harness/browser.mjs';
import { next, type Opened, type Setup, useHarness } from '../harness/suite';

const harness = useHarness();

const sse = (...events: unknown[]) => events.map((e) => `data: ${JSON.stringify(e)}\n\n`);
const bodies = (t: Opened, method: string, path: string) =>
  t.engine.requests.filter((r) => r.method === method && r.path === path).map((r) => JSON.parse(r.body));

/**
 * Opens the Installer on a route and goes the shortest way to the worker screen. On the server route that is
 * a join by code; after it the page reaches the server through the shell's engine_url, here the fake engine.
 * On the local route the install run goes on to the worker screen by itself.
 */
async function toWorker(route: 'local' | 'server', setup: Setup): Promise<Opened> {
  const t = await harness().openInstaller({ ...setup, ...(route === 'server' ? { hash: '#server' } : {}) });
  if (route === 'server') {
    await t.answer('hub_probe', { ok: { url: 'https://10.0.0.2:7337', fp: 'ab'.repeat(32) } });
    await t.answer('hub_join', { ok: { name: 'Acme', role: 'member', cert_fp: 'ab'.repeat(32) } });
    await t.answer('engine_url', { ok: t.engine.url });
    await t.page.locator('input[name="address"]').fill('10.0.0.2:7337');
    await t.page.locator('input[name="code"]').fill('123456');
    await next(t).click();
    await expect.poll(() => t.page.locator('section.screen').getAttribute('data-phase')).toBe('connected');
  }
  const path = route === 'server' ? ['worker'] : ['engine', 'worker'];
  if (route === 'local') await t.page.getByRole('radiogroup').waitFor();
  for (const screen of path) {
    await next(t).click();
    await expect.poll(() => t.screen()).toBe(screen);
  }
  return t;
}

async function toPrompt(setup: Setup): Promise<Opened> {
  const t = await toWorker('local', setup);
  await t.page.getByRole('button', { name: 'Overslaan' }).click();
  await expect.poll(() => t.screen()).toBe('prompt');
  return t;
}

const switches = (t: Opened) =>
  t.page.locator('.perm-row').evaluateAll((rows) =>
    rows.map((r) => {
      const s = r.querySelector('[role="switch"]') as HTMLButtonElement;
      return `${r.getAttribute('data-perm')} ${r.querySelector('.perm-state')!.textContent} ${s.disabled ? 'fixed' : 'switchable'}`;
    }),
  );

describe('worker', () => {
  test('server route: the offered assistant, no mail switch, a rename and the permissions, no local access', async () => {
    const t = await toWorker(
      'server',
      healthy({
        routes: {
          'GET /api/v1/workers/assistant': { json: { agent: { id: 'w1', name: 'Wimke', kavelo: true }, created: false } },
          'PATCH /api/agents/w1': { json: { ok: true } },
          'PATCH /api/v1/agents/w1/worker': { json: { ok: true } },
        },
      }),
    );
    await expect(t.page.locator('h1').innerText()).resolves.toBe('Dit is Wimke');
    const field = t.page.getByLabel('Naam');
    await expect.poll(() => field.inputValue()).toBe('Wimke');
    expect(await switches(t)).toEqual(['read Mag fixed', 'docs Mag switchable', 'mail Mag niet fixed', 'auto Mag niet fixed']);
    await field.fill('Nova');
    await expect(t.page.locator('.perms-head').innerText()).resolves.toBe('Wat Nova mag\nAlleen wat aan staat. De rest vraagt hij eerst.');
    await expect(t.page.locator('.fine').innerText()).resolves.toBe(
      'Nova leest alleen, en verandert of verstuurt nooit iets zonder jou. Alles gebeurt op de server van je bedrijf.',
    );
    await t.shot('worker-server');

    await next(t).click();
    await expect.poll(() => t.screen()).toBe('prompt');
    expect(bodies(t, 'PATCH', '/api/agents/w1')).toEqual([{ name: 'Nova' }]);
    expect(bodies(t, 'PATCH', '/api/v1/agents/w1/worker')).toEqual([
      { permissions: { connectors: {}, fs_roots: ['/Users/anna/Documents'], web_search: false } },
    ]);
    expect(t.engine.count('PUT', '/api/local-access')).toBe(0);
    expect(t.engine.count('POST', '/api/agents')).toBe(0);
    // The assistant keeps its new name when the screen is shown again.
    await t.page.getByRole('button', { name: 'Terug', exact: true }).click();
    await expect.poll(() => t.page.getByLabel('Naam').inputValue()).toBe('Nova');
  });

  test('local route: a failed save keeps the screen with its note; mail switched on reaches the local access', async () => {
    const t = await toWorker(
      'local',
      healthy({
        routes: {
          ...RUN_ROUTES,
          'GET /api/v1/workers/assistant': { status: 404, json: { detail: 'Not Found' } },
          'GET /api/agents': { json: [{ id: 'n7', name: ' Nilo ' }] },
          'PATCH /api/agents/n7': { json: { ok: true } },
          'PATCH /api/v1/agents/n7/worker': [{ status: 500, json: {} }, { json: { ok: true } }],
          'PUT /api/local-access': { json: { ok: true } },
        },
      }),
    );
    const field = t.page.getByLabel('Naam');
    await expect.poll(() => field.inputValue()).toBe(' Nilo ');
    expect(await switches(t)).toEqual(['read Mag fixed', 'docs Mag switchable', 'mail Mag niet switchable', 'auto Mag niet fixed']);
    await t.page.getByRole('switch', { name: 'Je mail lezen' }).click();
    await t.page.getByRole('switch', { name: 'De map Documenten lezen' }).click();
    expect(await switches(t)).toEqual(['read Mag fixed', 'docs Mag niet switchable', 'mail Mag switchable', 'auto Mag niet fixed']);
    await expect(t.page.locator('.fine').innerText()).resolves.toContain('Alles gebeurt op deze computer.');

    await next(t).click();
    const note = t.page.getByRole('alert');
    await expect.poll(() => note.innerText()).toBe('Dit kon niet worden opgeslagen. Je kunt het later onder Team aanpassen.');
    expect(await t.screen()).toBe('worker');
    expect(t.engine.count('POST', '/api/agents')).toBe(0);
    expect(bodies(t, 'PATCH', '/api/v1/agents/n7/worker')[0].permissions.fs_roots).toEqual([]);
    expect(bodies(t, 'PUT', '/api/local-access')).toEqual([{ sources: { mail: { on: true } } }]);
    await t.shot('worker-save-failed');

    // The first save renamed the assistant to its trimmed name; the second has nothing to rename.
    await next(t).click();
    await expect.poll(() => t.screen()).toBe('prompt');
    expect(bodies(t, 'PATCH', '/api/agents/n7')).toEqual([{ name: 'Nilo' }]);
    expect(bodies(t, 'PATCH', '/api/v1/agents/n7/worker')).toHaveLength(2);
  });

  test('no assistant to be had: the default name, and the main button goes straight on without saving', async () => {
    const t = await toWorker('server', healthy({ routes: { 'GET /api/v1/workers/assistant': { status: 500, json: {} } } }));
    await expect.poll(() => t.engine.count('GET', '/api/v1/workers/assistant')).toBe(1);
    await expect(t.page.getByLabel('Naam').inputValue()).resolves.toBe('Wimke');
    await next(t).click();
    await expect.poll(() => t.screen()).toBe('prompt');
    expect(t.engine.requests.filter((r) => r.method !== 'GET').map((r) => r.path)).toEqual([]);
  });
});

describe('first question', () => {
  // The install run on the way goes through with the models already there.
  const ASSISTANT = { ...RUN_ROUTES, 'GET /api/v1/workers/assistant': { json: { agent: { id: 'w1', name: 'Wimke' } } } };
  const answer = (t: Opened) => t.page.getByTestId('answer');

  test('a streamed answer without its think block, with the proof box', async () => {
    const t = await toPrompt(
      healthy({
        routes: {
          ...ASSISTANT,
          'POST /api/chat': {
            chunks: sse(
              { type: 'meta', proof: { egress: [] }, routing: { model: 'gemma3:4b', reasoning: 'Een algemene vraag' } },
              { type: 'chunk', content: '<think>eerst de map bekijken</think>\n\nDeze week ' },
              { type: 'chunk', content: 'vragen twee offertes aandacht.' },
              { type: 'proof', proof: { sources: [{ label: 'Offerte-Acme.pdf' }, { name: 'planning.xlsx' }], trace: { ms: 3240 } } },
            ),
          },
        },
      }),
    );
    await expect(t.page.locator('h1').innerText()).resolves.toBe('Stel je eerste vraag');
    expect(await t.page.locator('.example').allInnerTexts()).toEqual([
      'Wat staat er deze week in mijn Documenten dat aandacht vraagt?',
      'Vat het laatste document in Downloads samen',
      'Schrijf een korte mail om een afspraak te verzetten',
    ]);
    await expect(next(t).innerText()).resolves.toBe('Overslaan');
    await t.page.locator('.example').first().click();
    await expect.poll(() => answer(t).locator('.answer-text').count()).toBe(1);
    await expect.poll(() => t.page.locator('.chat').getAttribute('data-phase')).toBe('done');
    await expect(answer(t).locator('.answer-text').innerText()).resolves.toBe('Deze week vragen twee offertes aandacht.');
    expect(bodies(t, 'POST', '/api/chat')).toEqual([
      { prompt: 'Wat staat er deze week in mijn Documenten dat aandacht vraagt?', persona_id: 'w1', stream: true },
    ]);
    const proof = t.page.getByTestId('proof');
    await expect(proof.locator('summary').innerText()).resolves.toBe('Beantwoord op deze computer. Er ging niets naar buiten.');
    await expect(proof.getAttribute('open')).resolves.toBeNull();
    await proof.locator('summary').click();
    expect(await proof.locator('.row').allInnerTexts()).toEqual([
      'Model\ngemma3:4b',
      'Waarom\nEen algemene vraag',
      'Gelezen\nOfferte-Acme.pdf, planning.xlsx',
      'Tijd\n3,2 s',
    ]);
    await expect(next(t).innerText()).resolves.toBe('Naar Kavelo');
    // One question per visit.
    expect(await t.page.locator('.example').count()).toBe(0);
    await t.shot('prompt-answered');
    await next(t).click();
    await expect.poll(() => t.screen()).toBe('done');
  });

  test('no answer text within 20 s: the smallest installed model answers, and the proof says why', async () => {
    // The second request is answered once the test has seen the loading state.
    let load = () => {};
    const loaded = new Promise<void>((resolve) => {
      load = resolve;
    });
    const t = await toPrompt(
      healthy({
        routes: {
          ...ASSISTANT,
          'GET /api/models/installed': {
            json: {
              models: [
                { id: 'gemma3:12b', size_bytes: 8.1e9 },
                { id: 'qwen3:4b', size_bytes: 2.5e9 },
                { id: 'gemma3:4b', size_bytes: 3.3e9 },
                { id: 'nomic-embed-text', size_bytes: 2.7e8 },
              ],
            },
          },
          'POST /api/chat': ({ json }: { json: { model_id?: string } }) =>
            json.model_id
              ? loaded.then(() => ({ chunks: sse({ type: 'routing', model: 'gemma3:12b', reasoning: 'x' }, { type: 'answer', content: 'Verzet naar donderdag.' }, { type: 'proof', proof: { trace: { ms: 1800 } } }) }))
              : { chunks: sse({ type: 'meta', routing: { model: 'gemma3:12b', reasoning: 'Schrijfwerk' } }), hold: true },
        },
      }),
    );
    await t.page.locator('.example').nth(2).click();
    await expect.poll(() => answer(t).locator('.thinking').innerText()).toBe('Denkt na');
    await t.shot('prompt-thinking');
    await t.page.clock.runFor(20_000);
    await expect.poll(() => answer(t).locator('.thinking').innerText()).toBe('Het model wordt geladen');
    load();
    await expect.poll(() => t.page.locator('.chat').getAttribute('data-phase')).toBe('done');
    expect(bodies(t, 'POST', '/api/chat').map((b) => b.model_id ?? null)).toEqual([null, 'qwen3:4b']);
    await expect(answer(t).locator('.answer-text').innerText()).resolves.toBe('Verzet naar donderdag.');
    const proof = t.page.getByTestId('proof');
    await proof.locator('summary').click();
    expect(await proof.locator('.row').allInnerTexts()).toEqual([
      'Model\nqwen3:4b',
      'Waarom\nHet eerste model laadde niet binnen 20 seconden, dus antwoordde het kleinste',
      'Tijd\n1,8 s',
    ]);
    await t.shot('prompt-fallback');
  });

  test('leaving the screen while the answer is under way gives up the request; coming back starts afresh', async () => {
    const t = await toPrompt(healthy({ routes: { ...ASSISTANT, 'POST /api/chat': { chunks: sse({ type: 'chunk', content: 'Even kij' }), hold: true } } }));
    await t.page.locator('.example').first().click();
    await expect.poll(() => answer(t).locator('.answer-text').innerText()).toBe('Even kij');
    await t.page.getByRole('button', { name: 'Terug', exact: true }).click();
    await expect.poll(() => t.screen()).toBe('worker');
    await expect.poll(() => t.engine.requests.find((r) => r.path === '/api/chat')?.cut).toBe(true);
    await next(t).click();
    await expect.poll(() => t.screen()).toBe('prompt');
    expect(await t.page.locator('.example').count()).toBe(3);
  });

  test('an empty answer: the no-answer note and no proof; the footer still leads on', async () => {
    const t = await toPrompt(healthy({ routes: { ...ASSISTANT, 'POST /api/chat': { chunks: sse({ type: 'chunk', content: '<think>hmm' }) } } }));
    await t.page.locator('.example').nth(1).click();
    await expect.poll(() => t.page.locator('.chat').getAttribute('data-phase')).toBe('done');
    await expect(answer(t).locator('.note').innerText()).resolves.toBe('Er kwam geen antwoord. Probeer het zo nog eens.');
    expect(await t.page.getByTestId('proof').count()).toBe(0);
    await expect(next(t).innerText()).resolves.toBe('Overslaan');
  });
});
