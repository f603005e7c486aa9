// Language choice, lookups and number forms of the Installer's texts.
import fs from 'node:fs';
import {
  chooseLanguage, DICTIONARIES, formatGb, formatOneDecimal, formatTwoDecimals, setLanguage, tt, ttf, type Language,
} from '../../../boot/setup/src/i18n';

afterEach(() => setLanguage('nl'));

test.each([
  ['stored fr wins over the preferred language', 'fr', 'de-DE', 'fr'],
  ['a stored code outside the five falls through', 'pt', 'de-CH', 'de'],
  ['Belgian Dutch', null, 'nl-BE', 'nl'],
  ['Brazilian Portuguese gives English', null, 'pt-BR', 'en'],
  ['upper case region and language', null, 'ES-es', 'es'],
  ['empty preferred language', null, '', 'en'],
])('%s', (_name, stored, preferred, expected) => {
  expect(chooseLanguage(() => stored, () => preferred)).toBe(expected);
});

test('storage that cannot be read gives English, even when the preferred language is one of the five', () => {
  const broken = () => {
    throw new Error('SecurityError');
  };
  expect(chooseLanguage(broken, () => 'fr-FR')).toBe('en');
  expect(chooseLanguage(() => null, broken)).toBe('en');
});

describe('lookups', () => {
  test.each<[Language, string, unknown, unknown]>([
    ['nl', 'Dutch shows as written', 'Terug', 'Terug'],
    ['en', 'found', 'Terug', 'Back'],
    ['de', 'found', 'Terug', 'Zurück'],
    ['en', 'a trailing blank misses', 'Terug ', 'Terug '],
    ['en', 'another quote mark misses', "Kavelo's", "Kavelo's"],
    ['en', 'a text without an entry shows in Dutch', 'Kavelo staat klaar', 'Kavelo staat klaar'],
    ['fr', 'not a text: unchanged', 42, 42],
  ])('%s: %s', (lang, _name, text, expected) => {
    setLanguage(lang);
    expect(tt(text)).toBe(expected);
  });

  test.each<[Language, string]>([
    ['en', 'Could not open Kavelo: disk {x} full'],
    ['de', 'Kavelo ließ sich nicht öffnen: disk {x} full'],
    ['nl', 'Kavelo openen lukte niet: disk {x} full'],
  ])('ttf in %s fills its placeholders and leaves unknown ones', (lang, expected) => {
    setLanguage(lang);
    expect(ttf('Kavelo openen lukte niet: {e}', { e: 'disk {x} full', unused: 1 })).toBe(expected);
  });

  test('ttf fills every occurrence and leaves placeholders without a value', () => {
    setLanguage('en');
    expect(ttf('{n} en {n} en {m}', { n: 2 })).toBe('2 en 2 en {m}');
    expect(ttf('Je werkt op {name}, met de Workers van je team.', { name: '<b>Acme</b>' })).toBe(
      "You are working on <b>Acme</b>, with your team's Workers.",
    );
  });
});

describe('numbers', () => {
  test.each<[string, (n: unknown) => string, unknown, string, string]>([
    ['formatGb', formatGb, 4.68, '4,7 GB', '4.7 GB'],
    ['formatTwoDecimals', formatTwoDecimals, 0.125, '0,13', '0.13'],
    ['formatTwoDecimals', formatTwoDecimals, 1.005, '1,01', '1.01'],
    ['formatOneDecimal', formatOneDecimal, 2.25, '2,3', '2.3'],
    ['formatOneDecimal', formatOneDecimal, 'abc', '0,0', '0.0'],
    ['formatOneDecimal', formatOneDecimal, null, '0,0', '0.0'],
    ['formatOneDecimal', formatOneDecimal, -0.04, '0,0', '0.0'],
    ['formatOneDecimal', formatOneDecimal, -2.25, '-2,2', '-2.2'],
    ['formatOneDecimal', formatOneDecimal, 1234567.89, '1234567,9', '1234567.9'],
    ['formatTwoDecimals', formatTwoDecimals, 1e-7, '0,00', '0.00'],
  ])('%s(%j)', (_name, f, n, dutch, english) => {
    for (const lang of ['nl', 'de', 'fr', 'es'] as Language[]) {
      setLanguage(lang);
      expect(f(n)).toBe(dutch);
    }
    setLanguage('en');
    expect(f(n)).toBe(english);
  });
});

test('all four dictionaries hold the same keys, each with a non-empty text and the same placeholders', () => {
  const placeholders = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
  const keys = Object.keys(DICTIONARIES.en).sort();
  for (const [lang, dict] of Object.entries(DICTIONARIES)) {
    expect(Object.keys(dict).sort(), lang).toEqual(keys);
    for (const [key, text] of Object.entries(dict)) {
      expect(text, `${lang}: ${key}`).not.toBe('');
      expect(placeholders(text), `${lang}: ${key}`).toEqual(placeholders(key));
    }
  }
});

test('sizes keep the units GB and MB in every language', () => {
  const count = (s: string, unit: string) => s.split(unit).length - 1;
  for (const [lang, dict] of Object.entries(DICTIONARIES))
    for (const [key, text] of Object.entries(dict))
      for (const unit of ['GB', 'MB']) expect(count(text, unit), `${lang}: ${key}`).toBe(count(key, unit));
});

test('every text in the dictionaries is one that a page shows', () => {
  const root = new URL('../../../boot/setup/src/', import.meta.url);
  const sources = fs
    .readdirSync(root, { recursive: true, encoding: 'utf8' })
    .filter((f) => /\.tsx?$/.test(f) && !f.startsWith('i18n'))
    .map((f) => fs.readFileSync(new URL(f, root), 'utf8'))
    .join('\n');
  const unused = Object.keys(DICTIONARIES.en).filter((key) => !sources.includes(key));
  expect(unused).toEqual([]);
});
