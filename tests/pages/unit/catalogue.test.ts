// The model catalogue, the fit verdict's block, the version order and the derived values of the local route.
import { blockOf, buildCatalog, deriveChoice, fitWord, placeOf, roleLabel } from '../../../boot/setup/src/flow/catalogue';
import { isNewer } from '../../../boot/setup/src/flow/version';
import fs from 'node:fs';
import { BUILTIN_MANIFEST } from '../../../boot/setup/src/flow/manifest';

const NOTHING = { recommended: [], manifest: BUILTIN_MANIFEST, fits: {}, installed: [], ollama: null, ollamaVersion: null, selection: null, fit: null };
const brief = (c: ReturnType<typeof buildCatalog>) => c.map((e) => `${e.id} ${e.rec ? 'rec' : '-'} ${e.fit} ${e.have ? 'have' : e.gb}`);

describe('catalogue', () => {
  test('engine down: the built-in manifest, its two required models recommended, every fit ok', () => {
    const c = deriveChoice(NOTHING);
    expect(brief(c.catalog)).toEqual(['qwen3:4b rec ok 2.5', 'gemma3:4b rec ok 3.34', 'qwen2.5-coder:7b - ok 4.68']);
    expect(c.recommendedSet).toEqual(['qwen3:4b', 'gemma3:4b']);
    expect(c.selection).toEqual(['qwen3:4b', 'gemma3:4b']);
    expect(c.catalog.map((e) => e.role)).toEqual(['Snelle, korte vragen', 'Algemene vragen', 'Code']);
  });

  test.each([
    {
      name: "the engine's recommendations come first, then the manifest's models not yet listed",
      recommended: [{ id: 'llama3.1:8b', role: 'reasoning', size_gb: 4.9 }, { id: 'gemma3:4b', role: 'writing', size_gb: 3.3 }],
      installed: [],
      fits: {},
      expected: ['llama3.1:8b rec ok 4.9', 'gemma3:4b rec ok 3.3', 'qwen3:4b - ok 2.5', 'qwen2.5-coder:7b - ok 4.68'],
    },
    {
      name: 'embedding models never enter, whatever their case',
      recommended: [{ id: 'nomic-Embed-text', role: 'general', size_gb: 0.3 }, { id: 'qwen3:4b', role: 'fast', size_gb: 2.5 }],
      installed: [],
      fits: {},
      expected: ['qwen3:4b rec ok 2.5', 'gemma3:4b - ok 3.34', 'qwen2.5-coder:7b - ok 4.68'],
    },
    {
      name: 'installed by the list or by the recommendation',
      recommended: [{ id: 'qwen3:4b', size_gb: 2.5, is_installed: true }, { id: 'gemma3:4b', size_gb: 3.34 }],
      installed: [{ id: 'qwen2.5-coder:7b' }],
      fits: {},
      expected: ['qwen3:4b rec ok have', 'gemma3:4b rec ok 3.34', 'qwen2.5-coder:7b - ok have'],
    },
    {
      name: 'fit words: good ok, tight slow, no no, anything else ok',
      recommended: [],
      installed: [],
      fits: { 'qwen3:4b': 'tight', 'gemma3:4b': 'no', 'qwen2.5-coder:7b': 'great' },
      expected: ['qwen3:4b rec slow 2.5', 'gemma3:4b rec no 3.34', 'qwen2.5-coder:7b - ok 4.68'],
    },
    {
      name: 'a size that is no number counts 0, an entry without id is skipped',
      recommended: [{ id: 'x:1b', size_gb: 'big' as unknown as number }, { id: '' }],
      installed: [],
      fits: {},
      expected: ['x:1b rec ok 0', 'qwen3:4b - ok 2.5', 'gemma3:4b - ok 3.34', 'qwen2.5-coder:7b - ok 4.68'],
    },
  ])('$name', ({ recommended, installed, fits, expected }) => {
    expect(brief(buildCatalog({ recommended, manifest: BUILTIN_MANIFEST, fits, installed }))).toEqual(expected);
  });

  test('a recommended model that does not fit is left out of the recommended set', () => {
    const c = deriveChoice({ ...NOTHING, fits: { 'gemma3:4b': 'no' } });
    expect(c.recommendedSet).toEqual(['qwen3:4b']);
  });

  test('installed models add nothing to the size to fetch', () => {
    const c = deriveChoice({ ...NOTHING, installed: [{ id: 'gemma3:4b' }], ollama: { installed: true }, ollamaVersion: '0.33.2' });
    expect(c.needsEngine).toBe(false);
    expect(c.needGb).toBeCloseTo(2.5 + 2);
  });

  test.each([
    ['general', 'Algemene vragen'],
    ['instruction_following', 'Algemene vragen'],
    ['something-new', 'Algemene vragen'],
    [undefined, 'Algemene vragen'],
    ['creative_writing', 'Schrijven en samenvatten'],
    ['speed', 'Snelle, korte vragen'],
    ['code_generation', 'Code'],
    ['reasoning', 'Grondig nadenken, langzamer'],
    ['translation', 'Vertalen'],
    ['speech-to-text', 'Gesprekken uitschrijven'],
  ])('role %s reads as %s', (role, label) => {
    expect(roleLabel(role)).toBe(label);
  });

  test.each([
    ['good', 'ok'],
    ['tight', 'slow'],
    ['no', 'no'],
    [undefined, 'ok'],
  ])('fit %s is %s', (fit, word) => {
    expect(fitWord(fit)).toBe(word);
  });
});

describe('block', () => {
  test.each([
    ['no verdict', null, null],
    ['fit', { verdict: 'fit', dimensions: { disk: 'no', ram: 'no' } }, null],
    ['disk too small, memory fine', { verdict: 'nofit', dimensions: { disk: 'no', ram: 'ok' }, disk_free_gb: 6.4, ram_gb: 32 }, { kind: 'disk', free: 6.4 }],
    ['disk too small, memory missing', { verdict: 'nofit', dimensions: { disk: 'no' }, disk_free_gb: 6.4, ram_gb: 32 }, { kind: 'disk', free: 6.4 }],
    ['both too small', { verdict: 'nofit', dimensions: { disk: 'no', ram: 'no' }, disk_free_gb: 6.4, ram_gb: 8 }, { kind: 'memory', ram: 8 }],
    ['no dimensions', { verdict: 'nofit', ram_gb: 7.8 }, { kind: 'memory', ram: 7.8 }],
  ])('%s', (_name, fit, expected) => {
    expect(blockOf(fit)).toEqual(expected);
  });
});

describe('versions', () => {
  test.each([
    ['v0.33.2', '0.33.2', false],
    ['0.33.2', 'v0.33.2', false],
    ['0.33.2', '0.30.1', true],
    ['0.30.1', '0.33.2', false],
    ['0.33.10', '0.33.9', true],
    ['0.33', '0.33.0', false],
    ['0.33.1', '0.33', true],
    ['1.0.x', '0.99.99', true],
    ['0.33.2', '', false],
    ['0.33.2', null, false],
    [undefined, '0.1', false],
  ])('%s newer than %s: %s', (a, b, expected) => {
    expect(isNewer(a, b)).toBe(expected);
  });
});

describe('compute engine', () => {
  const art = BUILTIN_MANIFEST.engine!.artifacts!['darwin-aarch64'];
  test.each([
    { name: 'no status yet', ollama: null, version: null, newer: false, needs: true },
    { name: 'not installed', ollama: { installed: false }, version: null, newer: false, needs: true },
    { name: 'installation unknown', ollama: { installed: null }, version: null, newer: false, needs: false },
    { name: 'installed, same version with a "v"', ollama: { installed: true }, version: 'v0.33.2', newer: false, needs: false },
    { name: 'installed, older', ollama: { installed: true }, version: '0.30.1', newer: true, needs: true },
    { name: 'installed, version unknown', ollama: { installed: true }, version: null, newer: false, needs: false },
  ])('$name', ({ ollama, version, newer, needs }) => {
    const c = deriveChoice({ ...NOTHING, ollama, ollamaVersion: version });
    expect(c.engineArt).toEqual(art);
    expect(c.engineGb).toBeCloseTo(0.151);
    expect(c.engineNewer).toBe(newer);
    expect(c.needsEngine).toBe(needs);
    expect(c.needGb).toBeCloseTo(2.5 + 3.34 + (needs ? 0.151 : 0) + 2);
  });

  test('the built-in archive: one universal macOS archive of the pinned release, checked by sha256', () => {
    const arts = BUILTIN_MANIFEST.engine!.artifacts!;
    expect(arts['darwin-x86_64']).toEqual(arts['darwin-aarch64']);
    expect(art.url).toMatch(/^https:\/\/[^/]+\/ollama\/ollama\/releases\/download\/v0\.33\.2\/ollama-darwin\.tgz$/);
    expect(art.sha256).toMatch(/^[0-9a-f]{64}$/);
    expect(art.size_mb).toBe(151);
  });

  test("every built-in archive lies where the shell's managed install downloads from", () => {
    const shell = fs.readFileSync(new URL('../../../manifest/manifest.hpp', import.meta.url), 'utf8');
    const host = shell.match(/kOllamaReleaseHost = "([^"]+)"/)?.[1];
    expect(host).toBeDefined();
    for (const a of Object.values(BUILTIN_MANIFEST.engine!.artifacts!))
      expect(a.url.startsWith(`https://${host}/ollama/ollama/releases/`)).toBe(true);
  });

  test('a manifest without an archive for this system needs nothing for the engine', () => {
    const manifest = { ...BUILTIN_MANIFEST, engine: { version: '0.40.0', artifacts: { 'windows-x86_64': art } } };
    const c = deriveChoice({ ...NOTHING, manifest, ollama: { installed: true }, ollamaVersion: '0.30.1' });
    expect([c.engineArt, c.engineGb, c.engineNewer, c.needsEngine]).toEqual([null, 0, false, false]);
  });

  test.each([
    ['/Applications/Ollama.app/Contents/Resources/ollama', '/Applications/Ollama.app'],
    ['/Users/anna/Library/Application Support/ai.kavelo.desktop/ollama/bin/ollama', '/Users/anna/Library/Application Support/ai.kavelo.desktop/ollama/bin'],
    ['/opt/homebrew/bin/ollama', '/opt/homebrew/bin'],
    ['ollama', null],
    [null, null],
  ])('the place of %s is %s', (path, place) => {
    expect(placeOf(path)).toBe(place);
  });
});
