// How the page starts: its mode, first screen and first route, from the address's fragment and the mode the
// shell gives. Apart from the rest of the flow's rules, so that the small script that paints the first screen
// before the page's script (firstScreen.ts) decides as the page does and carries nothing else.
import type { Route, Screen } from './logic';

export type Mode = string; // "update", "fresh", "none"; any other text the shell gives behaves as "fresh"

export function pickMode(hash: string, setupMode: unknown): Mode {
  if (hash === '#update') return 'update';
  return typeof setupMode === 'string' && setupMode !== '' ? setupMode : 'fresh';
}

export function firstScreen(mode: Mode, hash: string): Screen {
  if (mode === 'update') return 'checking';
  return hash === '#server' ? 'server' : 'menu';
}

export const firstRoute = (hash: string): Route => (hash === '#server' ? 'server' : 'local');
