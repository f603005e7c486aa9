// The build's rendering of a plain first start's first screen, once per language, for the page's HTML (see
// firstScreen.ts). Runs only in the build, never in the page.
import { renderToStaticMarkup } from 'react-dom/server';
import { App } from './App';
import { LANGUAGES, setLanguage, type Language } from './i18n';

/** The first screen's markup per language. */
export function firstScreens(): Record<Language, string> {
  const screens = {} as Record<Language, string>;
  for (const lang of LANGUAGES) {
    setLanguage(lang);
    screens[lang] = renderToStaticMarkup(<App />);
  }
  return screens;
}
