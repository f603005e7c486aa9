// A plain first start's first screen is in the built page, so that it is painted before the page's script has
// loaded; the script's first render replaces it with the same markup. Other starts show nothing before it.
import { useHarness, type Opened, type Setup } from '../harness/suite';

const harness = useHarness();

// Start-up loading that never ends: the page stays on its first screen.
const WAITING: Setup = { clock: 'paused', bridge: { answers: { host_info: { hang: true }, ollama_status: { hang: true } } } };

// The root's content, each element with its attributes in name order and addresses resolved: the page's render
// sets an image's address last and as a full address, which the browser then shows the same.
const rootMarkup = (t: Opened) =>
  t.page.evaluate(() => {
    const write = (n: Node): string => {
      if (!(n instanceof Element)) return n.textContent ?? '';
      const attributes = [...n.attributes]
        .map((a) => `${a.name}="${a.name === 'src' ? (n as HTMLImageElement).src : a.value}"`)
        .sort();
      return `<${[n.localName, ...attributes].join(' ')}>${[...n.childNodes].map(write).join('')}</${n.localName}>`;
    };
    return [...document.getElementById('root')!.childNodes].map(write).join('');
  });
const mode = (t: Opened) => t.page.evaluate(() => document.documentElement.dataset.mode);

test.each([
  // locale, stored choice, colour scheme
  ['nl-NL', null, 'light'],
  ['en-GB', null, 'dark'],
  ['de-DE', null, 'light'],
  ['fr-FR', null, 'light'],
  ['es-ES', null, 'light'],
  ['pt-BR', null, 'light'],
  ['de-DE', 'fr', 'dark'],
] as const)('before the script: the first screen as the page renders it (%s, stored %s, %s)', async (locale, lang, colorScheme) => {
  const setup: Setup = { ...WAITING, locale, colorScheme, storage: lang ? { kavelo_lang: lang } : null };
  const before = await harness().openInstaller({ ...setup, script: false });
  await expect.poll(() => rootMarkup(before)).toContain('data-screen="menu"');
  const painted = await rootMarkup(before);
  expect(await mode(before)).toBe(colorScheme);

  const rendered = await harness().openInstaller(setup);
  // The script has run (it sets this lookup before its first render).
  await expect.poll(() => rendered.page.evaluate(() => typeof (globalThis as { tt?: unknown }).tt)).toBe('function');
  // What the root holds now is the page's render, not the copy it replaced.
  expect(await rendered.page.evaluate(() => Object.keys(document.querySelector('.stage')!).some((k) => k.startsWith('__react')))).toBe(true);
  expect(await rootMarkup(rendered)).toBe(painted);
  expect(await mode(rendered)).toBe(colorScheme);
});

test.each([
  ['an update', { hash: '#update' }],
  ['an update the shell asks for', { bridge: { setupMode: 'update' } }],
  ['the server route', { hash: '#server' }],
] as const)('before the script: nothing for %s, which opens on another screen', async (_, setup) => {
  const t = await harness().openInstaller({ ...WAITING, ...setup, bridge: { ...WAITING.bridge, ...setup.bridge }, script: false });
  expect(await rootMarkup(t)).toBe('');
});

// The page's text font, as the built page asks for it, and the body's colour: what it is now, and the stage's.
const FONT = /\/setup\/assets\/Geist-400-[^/]+\.woff2$/;
const colours = (page: Opened['page']) =>
  page.evaluate(() => {
    const probe = document.createElement('i');
    probe.style.background = 'var(--stage)';
    document.documentElement.append(probe);
    const stage = getComputedStyle(probe).backgroundColor;
    probe.remove();
    return { body: getComputedStyle(document.body).backgroundColor, stage };
  });

test.each([
  ['arrives', 'continue'],
  ['fails', 'abort'],
] as const)('before the script: the first screen goes in once its font %s, and nothing of the page shows before it', async (_, answer) => {
  let whileLoading!: Promise<{ root: string; body: string; stage: string }>;
  const t = await harness().openInstaller({
    ...WAITING,
    script: false,
    prepare: (page: Opened['page']) =>
      page.route(FONT, (route) => {
        whileLoading = (async () => {
          const seen = { root: await page.evaluate(() => document.getElementById('root')!.innerHTML), ...(await colours(page)) };
          await (answer === 'continue' ? route.continue() : route.abort());
          return seen;
        })();
      }),
  });
  await expect.poll(() => whileLoading !== undefined).toBe(true);
  const seen = await whileLoading;
  expect(seen.root).toBe('');
  expect(seen.body).toBe('rgba(0, 0, 0, 0)');
  await expect.poll(() => rootMarkup(t)).toContain('data-screen="menu"');
  const after = await colours(t.page);
  expect(after.body).toBe(after.stage);
  expect(after.stage).not.toBe('rgba(0, 0, 0, 0)');
});
