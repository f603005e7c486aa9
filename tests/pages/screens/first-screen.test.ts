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
  const painted = await rootMarkup(before);
  expect(painted).toContain('data-screen="menu"');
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
