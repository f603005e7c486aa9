// The Installer's texts are written in Dutch and looked up, when shown, in the chosen language's dictionary,
// keyed by the exact Dutch text. The language is chosen once per page load.
import de from './de';
import en from './en';
import es from './es';
import fr from './fr';
import { pageLanguage, type Language } from './language';

export { chooseLanguage, LANGUAGES, type Language } from './language';
export type Dictionary = Readonly<Record<string, string>>;

export const DICTIONARIES: Record<Exclude<Language, 'nl'>, Dictionary> = { en, de, fr, es };

let current: Language = pageLanguage();

export function currentLanguage(): Language {
  return current;
}

/** Which language the lookups use from now on: for tests, and for the build's rendering of the first screen. */
export function setLanguage(lang: Language): void {
  current = lang;
}

/** The text in the current language; the Dutch text itself when there is no (non-empty) entry. */
export function tt<T>(text: T): T | string {
  if (current === 'nl' || typeof text !== 'string') return text;
  const found = DICTIONARIES[current][text];
  return found ? found : text;
}

/** The looked-up text with each "{name}" filled from the values, in the values' order. */
export function ttf(text: string, values: Record<string, unknown>): string {
  let out = String(tt(text));
  for (const [name, value] of Object.entries(values)) out = out.split(`{${name}}`).join(String(value));
  return out;
}

/** The text for a count, `one` when it is 1 and `many` otherwise, looked up and with "{n}" filled with it. */
export function ttCount(n: number, one: string, many: string): string {
  return ttf(n === 1 ? one : many, { n });
}

// Rounds halves upward on the number's shortest decimal form, so 1.005 (stored as 1.00499…) rounds as the
// 1.005 that was written.
function fixed(value: unknown, decimals: number): string {
  let n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  if (!Number.isFinite(n)) n = 0;
  const [mantissa, exponent] = n.toPrecision(15).split('e');
  const shifted = Number(`${mantissa}e${Number(exponent ?? 0) + decimals}`);
  let text = (Math.round(shifted) / 10 ** decimals).toFixed(decimals);
  if (/^-0(\.0+)?$/.test(text)) text = text.slice(1);
  return current === 'en' ? text : text.replace('.', ',');
}

export const formatOneDecimal = (n: unknown): string => fixed(n, 1);
export const formatTwoDecimals = (n: unknown): string => fixed(n, 2);
export const formatGb = (n: unknown): string => `${formatOneDecimal(n)} GB`;
