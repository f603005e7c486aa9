// The flow's rules without a page: routes and rail, hardware facts and the done screen's summary.
import { setLanguage, type Language } from '../../../boot/setup/src/i18n';
import { hardware, hardwareBox, railRoute, shownScreen, smallestModel, summary } from '../../../boot/setup/src/flow/logic';

afterEach(() => setLanguage('nl'));

test.each([
  ['update-run', 'local', 'update'],
  ['done', 'update', 'update'],
  ['done', 'server', 'server'],
  ['cloud', 'cloud', 'cloud'],
  ['menu', 'nowhere', 'local'],
])('screen %s on route %s shows the rail of route %s', (screen, route, expected) => {
  expect(railRoute(screen, route)).toBe(expected);
});

test('an unknown screen key shows the menu', () => {
  expect(shownScreen('err-disk')).toBe('menu');
  expect(shownScreen('err-perm')).toBe('err-perm');
});

test('the smallest installed model leaves out embedding models, and a missing size counts 0', () => {
  const m = (id: string, size_bytes?: number) => ({ id, size_bytes });
  expect(smallestModel([m('qwen3:4b', 2e9), m('nomic-EMBED-text', 1e8), m('gemma3:4b', 3e9)])?.id).toBe('qwen3:4b');
  expect(smallestModel([m('qwen3:4b', 2e9), m('tiny')])?.id).toBe('tiny');
  expect(smallestModel([m('bge-embed')])).toBeNull();
});

describe('hardware box', () => {
  const host = { chip: 'Apple M1', ram_gb: 15.6, free_gb: 120.4, os: 'macOS 14.5', documents: '/Users/a/Documents' };
  test.each([
    ['host facts', host, null, { title: 'Deze computer', name: 'Apple M1', line: '16 GB geheugen · 120 GB vrij' }],
    ['no chip: the macOS version', { ...host, chip: null }, null, { title: 'Deze computer', name: 'macOS 14.5', line: '16 GB geheugen · 120 GB vrij' }],
    ['memory only', { ...host, chip: null, free_gb: null }, null, { title: 'Deze computer', name: 'macOS 14.5', line: '16 GB geheugen' }],
    ['the fit verdict stands in', null, { chip: 'Intel i7', ram_gb: 8, disk_free_gb: 30.5 }, { title: 'Deze computer', name: 'Intel i7', line: '8 GB geheugen · 31 GB vrij' }],
    ['neither chip nor memory: no box', { ...host, chip: null, ram_gb: null }, null, null],
  ])('%s', (_name, h, fit, expected) => {
    expect(hardwareBox(hardware(h, fit))).toEqual(expected);
  });

  test('in English', () => {
    setLanguage('en');
    expect(hardwareBox(hardware(host, null))?.line).toBe('16 GB memory · 120 GB free');
  });
});

describe('summary', () => {
  const base = { server: null, cloud: null, run: { models: [], measuredKinds: 0, questions: 0 }, installed: [], ollamaVersion: null, manifestEngineVersion: ' 0.33.2 ' };
  test.each([
    {
      name: 'server with a name',
      args: { ...base, route: 'server', server: { name: 'Acme' } },
      lead: 'Je werkt op Acme, met de Workers van je team.',
      rows: [['Server', 'Acme'], ['Op deze computer', 'Geen modellen']],
    },
    {
      name: 'server without a name',
      args: { ...base, route: 'server' },
      lead: 'Je werkt op Kavelo Server, met de Workers van je team.',
      rows: [['Server', 'Kavelo Server'], ['Op deze computer', 'Geen modellen']],
    },
    {
      name: 'cloud with an email only',
      args: { ...base, route: 'cloud', cloud: { token: 't', identity: { org: '', plan: '', email: 'a@b.nl' } } },
      lead: 'Je werkt in de Kavelo-cloud. Lokale modellen kun je later toevoegen onder Modellen.',
      rows: [['Omgeving', 'a@b.nl'], ['Op deze computer', 'Niets']],
    },
    {
      name: 'cloud with organisation and plan',
      args: { ...base, route: 'cloud', cloud: { token: 't', identity: { org: 'Acme', plan: 'Team' } } },
      lead: 'Je werkt in de Kavelo-cloud. Lokale modellen kun je later toevoegen onder Modellen.',
      rows: [['Omgeving', 'Acme · Team'], ['Op deze computer', 'Niets']],
    },
    {
      name: 'local, measured, two run models',
      args: {
        ...base,
        route: 'local',
        ollamaVersion: '0.33.2',
        run: { models: [{ id: 'a', total: 2_500_000_000, gb: 9 }, { id: 'b', total: 0, gb: 3.34 }], measuredKinds: 3, questions: 12 },
      },
      lead: '2 modellen staan op je Mac. Ze zijn gemeten. Wimke werkt ook zonder internet.',
      rows: [['Rekenmotor', 'Ollama 0.33.2'], ['Modellen', '2, samen 5,8 GB'], ['Gemeten', '3 soorten werk, 12 vragen'], ['Naar buiten', 'Niets']],
    },
    {
      name: 'local, one installed model, nothing measured',
      args: { ...base, route: 'local', installed: [{ id: 'x' }] },
      lead: 'Eén model staat op je Mac. Wimke werkt ook zonder internet.',
      rows: [['Rekenmotor', '0.33.2'], ['Modellen', '1, samen 0,0 GB'], ['Naar buiten', 'Niets']],
    },
  ])('$name', ({ args, lead, rows }) => {
    const s = summary(args as Parameters<typeof summary>[0]);
    expect(s.lead).toBe(lead);
    expect(s.rows.map((r) => [r.label, r.value])).toEqual(rows);
  });

  // A count of one takes the singular, in every language, each count on its own.
  test.each<[Language, number, number, string]>([
    ['nl', 1, 1, '1 soort werk, 1 vraag'],
    ['en', 1, 2, '1 kind of work, 2 questions'],
    ['en', 2, 1, '2 kinds of work, 1 question'],
    ['de', 1, 1, '1 Art von Arbeit, 1 Frage'],
    ['fr', 1, 1, '1 type de travail, 1 question'],
    ['es', 1, 1, '1 tipo de trabajo, 1 pregunta'],
  ])('a count of one takes the singular: in %s, %d and %d measured read "%s"', (lang, measuredKinds, questions, expected) => {
    setLanguage(lang);
    const s = summary({ ...base, route: 'local', run: { models: [], measuredKinds, questions } } as Parameters<typeof summary>[0]);
    expect(s.rows[2].value).toBe(expected);
  });
});
