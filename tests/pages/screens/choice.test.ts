// The place and model choice screens in Chromium: menu, plan and the compute engine.
import { healthy } from '../harness/browser.mjs';
import { next, type Opened, type Setup, useHarness } from '../harness/suite';

const harness = useHarness();

const option = (t: Opened, key: string) => t.page.locator(`[data-option="${key}"]`);

async function openMenu(setup: Setup) {
  const t = await harness().openInstaller(setup);
  await t.page.getByRole('radiogroup').waitFor();
  return t;
}

const RECOMMENDED = {
  fit: { verdict: 'fit', ram_gb: 16, disk_free_gb: 40, chip: 'Apple M1' },
  models: [
    { id: 'qwen3:4b', role: 'fast', size_gb: 2.5, is_installed: true },
    { id: 'gemma3:12b', role: 'writing', size_gb: 8.1 },
    { id: 'llama3.3:70b', role: 'reasoning', size_gb: 42 },
  ],
};
const PLAN = healthy({
  answers: {
    host_info: { ok: { chip: 'Apple M1', ram_gb: 16, free_gb: 40.2, os: '14.5', documents: '/Users/anna/Documents' } },
    ollama_status: { ok: { installed: false, running: false, managed: false, supported: true } },
  },
  routes: {
    'GET /api/setup/recommendations': { json: RECOMMENDED },
    'GET /api/v1/models/fit': { json: { models: [{ id: 'gemma3:12b', fit: 'tight' }, { id: 'llama3.3:70b', fit: 'no' }, { id: 'qwen3:4b', fit: 'good' }] } },
  },
});

describe('menu', () => {
  test('offline manifest: the local choice first, with the size of the built-in set and the plan link', async () => {
    const t = await openMenu(healthy());
    await expect(option(t, 'local').locator('.mark').innerText()).resolves.toBe('offline manifest');
    await expect(option(t, 'local').locator('.choice-desc').innerText()).resolves.toBe(
      'De modellen komen op je Mac en werken daarna ook zonder internet. Er gaat niets naar buiten. Ophalen kost 5,8 GB en duurt 10 minuten tot een uur.',
    );
    await expect(option(t, 'local').locator('input').isChecked()).resolves.toBe(true);
    await expect(next(t).innerText()).resolves.toBe('Installeren');
    await expect(t.page.getByRole('button', { name: 'Ik kies zelf welke modellen' }).isVisible()).resolves.toBe(true);
    // No way back from the first screen.
    expect(await t.page.getByRole('button', { name: 'Terug', exact: true }).count()).toBe(0);
    await t.shot('menu-offline');

    for (const [key, label, screen] of [['cloud', 'Aanmelden', 'cloud'], ['server', 'Verbinden', 'server']]) {
      await option(t, key).click();
      await expect(next(t).innerText()).resolves.toBe(label);
      await expect(option(t, key).getAttribute('class')).resolves.toContain('chosen');
    }
    await next(t).click();
    await expect.poll(() => t.screen()).toBe('server');
    await expect(t.page.locator('nav.rail').getAttribute('data-route')).resolves.toBe('server');
  });

  test.each([
    {
      name: 'memory',
      fit: { verdict: 'nofit', dimensions: { disk: 'no', ram: 'no' }, ram_gb: 7.6, disk_free_gb: 6 },
      text: 'Deze computer heeft 8 GB geheugen. Voor lokale modellen is minstens 16 GB nodig.',
    },
    {
      name: 'disk',
      fit: { verdict: 'nofit', dimensions: { disk: 'no', ram: 'ok' }, ram_gb: 32, disk_free_gb: 6.44 },
      text: 'Deze computer heeft nog 6,4 GB vrij. Dat is te weinig voor een lokaal model.',
    },
  ])('a $name block disables the local choice with its reason and starts on the server', async ({ name, fit, text }) => {
    const t = await openMenu(healthy({ routes: { 'GET /api/setup/recommendations': { json: { fit, models: [] } } } }));
    await expect(option(t, 'local').locator('input').isDisabled()).resolves.toBe(true);
    await expect(option(t, 'local').getByTestId('block').innerText()).resolves.toBe(text);
    await expect(option(t, 'server').locator('input').isChecked()).resolves.toBe(true);
    await expect(next(t).innerText()).resolves.toBe('Verbinden');
    expect(await t.page.getByRole('button', { name: 'Ik kies zelf welke modellen' }).count()).toBe(0);
    await option(t, 'local').click({ force: true });
    await expect(option(t, 'server').locator('input').isChecked()).resolves.toBe(true);
    await t.shot(`menu-block-${name}`);
  });

  test('English: the same menu in the system language', async () => {
    const t = await openMenu({ ...healthy(), locale: 'en-GB' });
    await expect(t.page.locator('h1').innerText()).resolves.toBe('Where will Kavelo compute?');
    expect(await t.page.locator('.choice-title').allInnerTexts()).toEqual([
      'On this computer\noffline manifest',
      'Connect to a Kavelo Server',
      'In the Kavelo cloud',
    ]);
    // No English for the local description: it shows in Dutch, with the size in English form.
    await expect(option(t, 'local').locator('.choice-desc').innerText()).resolves.toContain('Ophalen kost 5.8 GB');
    await expect(t.page.getByRole('button', { name: 'I choose which models myself' }).isVisible()).resolves.toBe(true);
    await expect(next(t).innerText()).resolves.toBe('Install');
    await t.shot('menu-en');
  });
});

describe('plan', () => {
  const rows = (t: Opened) =>
    t.page.locator('.model-row').evaluateAll((els) =>
      els.map((e) => [
        e.getAttribute('data-model'),
        (e.querySelector('input') as HTMLInputElement).checked ? 'x' : ' ',
        (e.querySelector('input') as HTMLInputElement).disabled ? 'locked' : '',
        e.querySelector('.model-size')!.textContent,
        e.querySelector('.status')!.textContent,
      ].join(' ')),
    );
  const meter = (t: Opened) => t.page.getByTestId('disk-meter').innerText();

  test('the catalogue with its fits, the disk meter with the engine, and the choice stored in catalogue order', async () => {
    const t = await openMenu(PLAN);
    // What is installed already adds nothing: 8.1 GB of gemma.
    await expect(option(t, 'local').locator('.choice-desc').innerText()).resolves.toContain('Ophalen kost 8,1 GB');
    await t.page.getByRole('button', { name: 'Ik kies zelf welke modellen' }).click();
    await expect.poll(() => t.screen()).toBe('plan');
    expect(await rows(t)).toEqual([
      'qwen3:4b x  al binnen Past goed',
      'gemma3:12b x  8,1 GB Past, maar langzaam',
      'llama3.3:70b   locked 42,0 GB Past niet',
      'gemma3:4b    3,3 GB Past goed',
      'qwen2.5-coder:7b    4,7 GB Past goed',
    ]);
    expect(await t.page.locator('.model-role').allInnerTexts()).toEqual([
      'Snelle, korte vragen\nAanbevolen',
      'Schrijven en samenvatten\nAanbevolen',
      'Grondig nadenken, langzamer\nAanbevolen',
      'Algemene vragen',
      'Code',
    ]);
    await expect(meter(t)).resolves.toBe(
      'Schijfruimte\n8,3 GB van 40 GB vrij\nInclusief de rekenmotor van 0,2 GB. Werkgeheugen: het grootste model gebruikt 9,7 GB van 16 GB.',
    );
    await expect(t.page.getByRole('progressbar').getAttribute('aria-valuenow')).resolves.toBe('21');
    await expect(next(t).innerText()).resolves.toBe('2 modellen installeren');
    await t.shot('plan');

    // A model that does not fit cannot be checked; clicking a row toggles it.
    await t.page.locator('[data-model="llama3.3:70b"]').click();
    await t.page.locator('[data-model="gemma3:12b"]').click();
    await t.page.locator('[data-model="qwen2.5-coder:7b"] input').click();
    expect((await rows(t)).map((r) => r.slice(0, r.indexOf(' ') + 2))).toEqual(['qwen3:4b x', 'gemma3:12b  ', 'llama3.3:70b  ', 'gemma3:4b  ', 'qwen2.5-coder:7b x']);
    await expect(meter(t)).resolves.toContain('4,8 GB van 40 GB vrij');
    await t.page.locator('[data-model="qwen3:4b"]').click();
    await t.page.locator('[data-model="qwen2.5-coder:7b"]').click();
    await expect(next(t).isDisabled()).resolves.toBe(true);
    await expect(meter(t)).resolves.toContain('Werkgeheugen: het grootste model gebruikt 0,0 GB van 16 GB.');

    await t.page.getByRole('button', { name: 'Terug naar de aanbevolen set' }).click();
    await t.page.locator('[data-model="gemma3:4b"]').click();
    await expect(next(t).innerText()).resolves.toBe('3 modellen installeren');
    await next(t).click();
    await expect.poll(() => t.screen()).toBe('engine');
    // The stored choice is what the menu now counts: 8.1 + 3.34 GB (qwen3:4b is already here).
    await t.page.getByRole('button', { name: 'Terug', exact: true }).click();
    await expect(option(t, 'local').locator('.choice-desc').innerText()).resolves.toContain('Ophalen kost 11,4 GB');
  });

  test('one model checked, no free space known, Ollama present: no engine in the meter', async () => {
    const t = await openMenu(
      healthy({
        answers: { host_info: { ok: { chip: 'Apple M1', ram_gb: null, free_gb: null, os: '14.5', documents: null } } },
        routes: { 'GET /api/setup/recommendations': { json: { models: [{ id: 'qwen3:4b', role: 'fast', size_gb: 2.5 }] } } },
      }),
    );
    await t.page.getByRole('button', { name: 'Ik kies zelf welke modellen' }).click();
    await expect(meter(t)).resolves.toBe('Schijfruimte\n2,5 GB van ? vrij\nWerkgeheugen: het grootste model gebruikt 3,0 GB van ?.');
    await expect(t.page.getByRole('progressbar').getAttribute('aria-valuenow')).resolves.toBe('0');
    await expect(next(t).innerText()).resolves.toBe('1 model installeren');
    await t.page.getByRole('button', { name: 'Terug', exact: true }).click();
    await expect.poll(() => t.screen()).toBe('menu');
  });
});

describe('compute engine', () => {
  const card = (t: Opened) => t.page.getByTestId('engine-card');
  async function openEngine(setup: Setup) {
    const t = await openMenu(setup);
    await next(t).click();
    await expect.poll(() => t.screen()).toBe('engine');
    return t;
  }
  async function details(t: Opened) {
    await t.page.locator('details.tech summary').click();
    return t.page.locator('details.tech pre').innerText();
  }

  test('present: found in its app bundle, with the models it holds', async () => {
    const t = await openEngine(
      healthy({
        answers: {
          ollama_status: { ok: { installed: true, running: true, managed: false, supported: true, version: '0.33.2', path: '/Applications/Ollama.app/Contents/Resources/ollama' } },
        },
        routes: {
          'GET /api/system/ollama-version': { json: { installed: 'v0.33.2' } },
          'GET /api/models/installed': { json: { models: [{ id: 'qwen3:4b', size_bytes: 2.5e9 }, { id: 'gemma3:4b', size_bytes: 3.3e9 }] } },
        },
      }),
    );
    await expect(t.page.locator('h1').innerText()).resolves.toBe('De rekenmotor staat er al');
    await expect(card(t).innerText()).resolves.toBe('Ollama\nGevonden\nv0.33.2 gevonden in /Applications/Ollama.app · 2 modellen aanwezig');
    await expect(card(t).locator('[data-mark]').getAttribute('data-mark')).resolves.toBe('done');
    expect(await t.page.locator('.note').count()).toBe(0);
    await expect(next(t).innerText()).resolves.toBe('Verder');
    await expect(details(t)).resolves.toBe('/Applications/Ollama.app/Contents/Resources/ollama\nGET http://127.0.0.1:11434/api/version');
    await t.shot('engine-present');
    await next(t).click();
    await expect.poll(() => t.screen()).toBe('run');
  });

  test.each([
    {
      name: 'not installed',
      status: { installed: false, running: false, managed: false, supported: true },
      version: null,
      mark: 'Nog niet geïnstalleerd',
    },
    {
      name: 'older version',
      status: { installed: true, running: true, managed: true, supported: true, version: '0.30.1' },
      version: '0.30.1',
      mark: 'Wordt bijgewerkt',
    },
  ])('not present ($name): the archive, its checksum and the install button', async ({ name, status, version, mark }) => {
    const t = await openEngine(
      healthy({ answers: { ollama_status: { ok: status } }, routes: { 'GET /api/system/ollama-version': { json: { installed: version } } } }),
    );
    await expect(t.page.locator('h1').innerText()).resolves.toBe('Kavelo heeft een rekenmotor nodig');
    await expect(card(t).innerText()).resolves.toBe(`Ollama\n${mark}\n0.33.2 · 151 MB · gecontroleerd met sha256`);
    await expect(card(t).locator('[data-mark]').getAttribute('data-mark')).resolves.toBe('idle');
    await expect(t.page.locator('.note').innerText()).resolves.toBe(
      'Kavelo zet Ollama in zijn eigen map. Daarvoor is geen wachtwoord nodig, en als je stopt blijft er niets achter.',
    );
    const lines = (await details(t)).split('\n');
    expect(lines).toHaveLength(5);
    expect(lines[0]).toMatch(/^GET https:\/\/.+\/ollama\/ollama\/releases\/download\/v0\.33\.2\/ollama-darwin\.tgz$/);
    expect(lines[1]).toMatch(/^sha256 [0-9a-f]{16}…$/);
    expect(lines.slice(2)).toEqual(['uitpakken in de eigen map van Kavelo (geen beheerdersrechten)', 'ollama serve', 'GET http://127.0.0.1:11434/api/version']);
    await expect(next(t).innerText()).resolves.toBe('Ollama installeren');
    await expect(next(t).isEnabled()).resolves.toBe(true);
    await t.shot(`engine-${name.replace(' ', '-')}`);
  });

  test('too old a macOS: the note names its version and the install cannot start', async () => {
    const t = await openEngine(
      healthy({ answers: { ollama_status: { ok: { installed: false, running: false, managed: false, supported: false, os_version: '13.6' } } } }),
    );
    await expect(t.page.locator('.note').innerText()).resolves.toBe(
      'Ollama werkt pas vanaf macOS 14. Deze Mac heeft macOS 13.6. Met de Kavelo-cloud of een Kavelo Server werkt het wel.',
    );
    await expect(next(t).isDisabled()).resolves.toBe(true);
    await t.shot('engine-unsupported');
  });

  test("an engine manifest without this system's archive: no file yet and no install", async () => {
    const manifest = { engine: { version: '0.34.0', artifacts: {} }, models: [{ id: 'qwen3:4b', role: 'fast', size_gb: 2.5, optional: false }] };
    const t = await openEngine(
      healthy({
        answers: { ollama_status: { ok: { installed: false, running: false, managed: false, supported: true } } },
        routes: { 'GET /api/setup/bundle-manifest': { json: manifest } },
      }),
    );
    await expect(card(t).innerText()).resolves.toBe('Ollama\nNog niet geïnstalleerd\nNog geen installatiebestand voor dit systeem');
    await expect(details(t)).resolves.toBe('GET http://127.0.0.1:11434/api/version');
    await expect(next(t).isDisabled()).resolves.toBe(true);
    await t.page.getByRole('button', { name: 'Terug', exact: true }).click();
    await expect.poll(() => t.screen()).toBe('menu');
  });
});
