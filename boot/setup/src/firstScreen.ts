// The first screen of a plain first start, painted before the page's script has loaded. The build renders that
// screen (the page's own components, once per language: firstScreenMarkup.tsx) into the page as templates and
// inlines this small script after them. It puts the template of the page's language into the root once the
// page's font has loaded, and loads the page's script only once that screen has been painted, so that the first
// paint waits for neither the script's loading nor its running. The script's first render then replaces it with
// the same markup.
import { firstRoute, firstScreen, pickMode } from './flow/start';
import { pageLanguage } from './i18n/language';

/** Whether the page opens on the screen the templates hold: the menu of the local route, waiting for data. */
export function opensOnTheTemplateScreen(hash: string, setupMode: unknown): boolean {
  return firstScreen(pickMode(hash, setupMode), hash) === 'menu' && firstRoute(hash) === 'local';
}

/**
 * Shows the template of the page's language when the page opens on its screen, once the font its text is set in
 * has loaded, then calls shown; whether it will. Text laid out while that font is still loading is first set in
 * each of the fallback families at each of the screen's sizes, and on a software renderer finding those costs
 * more than the rest of the first paint. Until the screen is in, the page paints no colour of its own, so the web
 * view's blank goes straight over to the whole screen as before, not to the bare stage first.
 */
function showFirstScreen(shown: () => void): boolean {
  const setupMode = (globalThis as { __KAVELO_SETUP_MODE?: unknown }).__KAVELO_SETUP_MODE;
  if (!opensOnTheTemplateScreen(location.hash, setupMode)) return false;
  const template = document.querySelector<HTMLTemplateElement>(`template[data-first-screen="${pageLanguage()}"]`);
  const root = document.getElementById('root');
  if (!template || !root) return false;
  // The colour scheme as the page sets it, for the same first paint.
  document.documentElement.dataset.mode = matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
  const body = document.body;
  const text = getComputedStyle(body);
  body.style.setProperty('background', 'none');
  let done = false;
  const show = () => {
    if (done) return;
    done = true;
    root.replaceChildren(template.content.cloneNode(true));
    body.style.removeProperty('background');
    shown();
  };
  // A font that fails shows the screen in the fallback; one that does not arrive holds it back no longer.
  const font = document.fonts?.load(`${text.fontWeight} ${text.fontSize} ${text.fontFamily}`);
  if (!font) show();
  else {
    font.then(show, show);
    setTimeout(show, 250);
  }
  return true;
}

/**
 * Loads the page's script: at once when no first screen is shown, else after the rendering that paints it. An
 * intersection observer reports in a task after that rendering (it is no timer, so a page whose clock is held
 * still reports too); a page that is not rendered, being hidden, loads it after a short while all the same.
 */
export function start(entry: string): void {
  let loaded = false;
  const load = () => {
    if (loaded) return;
    loaded = true;
    void import(/* @vite-ignore */ entry);
  };
  const root = document.getElementById('root');
  if (!root || typeof IntersectionObserver === 'undefined') return load();
  const afterPaint = () => {
    const painted = new IntersectionObserver(() => {
      painted.disconnect();
      load();
    });
    painted.observe(root);
    setTimeout(load, 250);
  };
  if (!showFirstScreen(afterPaint)) load();
}
