// Which of the five languages the page shows. Apart from the dictionaries, so that the small script that paints
// the first screen before the page's script (firstScreen.ts) carries no texts.
export const LANGUAGES = ['nl', 'en', 'de', 'fr', 'es'] as const;
export type Language = (typeof LANGUAGES)[number];

const isLanguage = (v: unknown): v is Language => typeof v === 'string' && (LANGUAGES as readonly string[]).includes(v);

/**
 * The stored choice ("kavelo_lang") when it is one of the five, else the preferred language's first two
 * letters when those are one of the five, else English; English too when either cannot be read.
 */
export function chooseLanguage(readStored: () => string | null, readPreferred: () => string): Language {
  try {
    const stored = readStored();
    if (isLanguage(stored)) return stored;
    const code = (readPreferred() || 'en').slice(0, 2).toLowerCase();
    return isLanguage(code) ? code : 'en';
  } catch {
    return 'en';
  }
}

/** The page's language: its stored choice or the browser's preferred language, as chooseLanguage picks. */
export function pageLanguage(): Language {
  const g = globalThis as unknown as { localStorage?: Storage; navigator?: Navigator };
  return chooseLanguage(
    () => g.localStorage!.getItem('kavelo_lang'),
    () => g.navigator!.language,
  );
}
