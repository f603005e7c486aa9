// The first screen of a plain first start, painted before the page's script has loaded. The build renders that
// screen (the page's own components, once per language: firstScreenMarkup.tsx) into the page as templates and
// inlines this small script after them. It puts the template of the page's language into the root and loads the
// page's script only once that has been painted, so that the first paint waits for neither the script's
// loading nor its running. The script's first render then replaces it with the same markup.
import { firstRoute, firstScreen, pickMode } from './flow/start';
import { pageLanguage } from './i18n/language';

/** Whether the page opens on the screen the templates hold: the menu of the local route, waiting for data. */
export function opensOnTheTemplateScreen(hash: string, setupMode: unknown): boolean {
  return firstScreen(pickMode(hash, setupMode), hash) === 'menu' && firstRoute(hash) === 'local';
}

/** Shows the template of the page's language when the page opens on its screen; whether it did. */
function showFirstScreen(): boolean {
  const setupMode = (globalThis as { __KAVELO_SETUP_MODE?: unknown }).__KAVELO_SETUP_MODE;
  if (!opensOnTheTemplateScreen(location.hash, setupMode)) return false;
  const template = document.querySelector<HTMLTemplateElement>(`template[data-first-screen="${pageLanguage()}"]`);
  const root = document.getElementById('root');
  if (!template || !root) return false;
  // The colour scheme as the page sets it, for the same first paint.
  document.documentElement.dataset.mode = matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
  root.replaceChildren(template.content.cloneNode(true));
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
  if (!showFirstScreen() || !root || typeof IntersectionObserver === 'undefined') return load();
  const painted = new IntersectionObserver(() => {
    painted.disconnect();
    load();
  });
  painted.observe(root);
  setTimeout(load, 250);
}
