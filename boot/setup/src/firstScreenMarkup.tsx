// The build's rendering of a plain first start's first screen, once per language, for the page's HTML (see
// firstScreen.ts). Runs only in the build, never in the page.
import { renderToStaticMarkup } from 'react-dom/server';
import logo from '../../kavelo_beeldmerk.svg';
import { App } from './App';
import { LANGUAGES, setLanguage, type Language } from './i18n';

/** The first screen's markup per language, with the logo at the address it has in the built page. */
export function firstScreens(logoUrl: string): Record<Language, string> {
  const screens = {} as Record<Language, string>;
  for (const lang of LANGUAGES) {
    setLanguage(lang);
    // The server renderer adds a preload hint for the logo, which the page's own render does not make.
    screens[lang] = renderToStaticMarkup(<App />)
      .replace(/<link rel="preload"[^>]*>/g, '')
      .replaceAll(logo, logoUrl);
  }
  return screens;
}
