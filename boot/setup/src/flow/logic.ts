// The flow's rules that need no page: mode and first screen, routes and the step rail, hardware facts and
// the done screen's summary.
import { formatGb, tt, ttCount, ttf } from '../i18n';
import type { CloudInfo, FitVerdict, HostInfo, InstalledModel, RunSummary, ServerInfo } from './types';

export const SCREENS = [
  'checking', 'menu', 'plan', 'engine', 'run', 'err-net', 'err-space', 'err-perm',
  'cloud', 'server', 'worker', 'prompt', 'update', 'update-run', 'done',
] as const;
export type Screen = (typeof SCREENS)[number];

export const ROUTES = {
  local: ['menu', 'engine', 'run', 'worker', 'prompt'],
  cloud: ['menu', 'cloud', 'worker', 'prompt'],
  server: ['menu', 'server', 'worker', 'prompt'],
  update: ['update', 'update-run', 'done'],
} as const satisfies Record<string, readonly Screen[]>;
export type Route = keyof typeof ROUTES;

export const STEP_LABELS: Record<string, string> = {
  menu: 'Kiezen', engine: 'Rekenmotor', run: 'Installeren', worker: 'Wimke', prompt: 'Eerste vraag',
  cloud: 'Aanmelden', server: 'Verbinden', update: 'Bijwerken', 'update-run': 'Installeren', done: 'Klaar',
};

// Screens that are not a step of their own light up the step they belong to.
const SCREEN_STEP: Record<string, string> = { plan: 'menu', 'err-net': 'run', 'err-space': 'run', 'err-perm': 'engine', done: 'prompt' };

/** The step a screen lights up on the rail. */
export const stepOf = (screen: string): string => SCREEN_STEP[screen] ?? screen;

export { firstRoute, firstScreen, pickMode, type Mode } from './start';

const isRoute = (r: string): r is Route => Object.hasOwn(ROUTES, r);

/** The screen a key shows: itself when it is one of the fifteen, else the menu. */
export const shownScreen = (key: string): Screen => ((SCREENS as readonly string[]).includes(key) ? (key as Screen) : 'menu');

export function railRoute(screen: string, route: string): Route {
  if (screen.startsWith('update') || (screen === 'done' && route === 'update')) return 'update';
  return isRoute(route) ? route : 'local';
}

export type RailStep = { key: string; label: string; number: number; mark: 'done' | 'now' | 'next' };

export function railSteps(screen: string, route: string): RailStep[] {
  // While the update check runs, the rail shows the update route with its first step.
  const railScreen = screen === 'checking' ? 'update' : screen;
  const steps: readonly string[] = ROUTES[railRoute(railScreen, route)];
  const now = stepOf(railScreen);
  const at = steps.indexOf(now);
  return steps.map((key, i) => ({
    key,
    label: STEP_LABELS[key],
    number: i + 1,
    mark: screen === 'done' || (at >= 0 && i < at) ? 'done' : key === now ? 'now' : 'next',
  }));
}

export type Hardware = { chip: string | null; ram: number | null; free: number | null; os: string | null; documents: string | null };

export function hardware(host: HostInfo | null, fit: FitVerdict | null): Hardware {
  const known = <T,>(v: T | null | undefined): T | null => (v === undefined || v === null ? null : v);
  return {
    chip: known(host?.chip) ?? known(fit?.chip),
    ram: known(host?.ram_gb) ?? (fit ? known(fit.ram_gb) : null),
    free: known(host?.free_gb) ?? (fit ? known(fit.disk_free_gb) : null),
    os: known(host?.os),
    documents: known(host?.documents),
  };
}

/** The rail's hardware box, or null while neither the chip nor the memory is known. */
export function hardwareBox(hw: Hardware): { title: string; name: string; line: string } | null {
  if (hw.chip === null && hw.ram === null) return null;
  const parts: string[] = [];
  if (hw.ram !== null) parts.push(`${Math.round(hw.ram)} GB ${tt('geheugen')}`);
  if (hw.free !== null) parts.push(`${Math.round(hw.free)} GB ${tt('vrij')}`);
  return { title: tt('Deze computer'), name: hw.chip ?? hw.os ?? '', line: parts.join(' · ') };
}

/** The smallest installed model that is not an embedding model (its id is used for the first question). */
export function smallestModel(installed: InstalledModel[]): InstalledModel | null {
  let best: InstalledModel | null = null;
  for (const m of installed) {
    if (/embed/i.test(m.id)) continue;
    if (!best || (m.size_bytes ?? 0) < (best.size_bytes ?? 0)) best = m;
  }
  return best;
}

export type Summary = { lead: string; rows: { label: string; value: string }[] };

export function summary(args: {
  route: Route;
  server: ServerInfo | null;
  cloud: CloudInfo | null;
  run: RunSummary;
  installed: InstalledModel[];
  ollamaVersion: string | null;
  manifestEngineVersion: string | undefined;
}): Summary {
  const { route, server, cloud, run } = args;
  if (route === 'server') {
    const name = server?.name || tt('Kavelo Server');
    return {
      lead: ttf('Je werkt op {name}, met de Workers van je team.', { name }),
      rows: [
        { label: tt('Server'), value: name },
        { label: tt('Op deze computer'), value: tt('Geen modellen') },
      ],
    };
  }
  if (route === 'cloud') {
    const id = cloud?.identity ?? null;
    const env = id ? [id.org, id.plan].filter(Boolean).join(' · ') || id.email || '—' : '—';
    return {
      lead: tt('Je werkt in de Kavelo-cloud. Lokale modellen kun je later toevoegen onder Modellen.'),
      rows: [
        { label: tt('Omgeving'), value: env },
        { label: tt('Op deze computer'), value: tt('Niets') },
      ],
    };
  }
  const n = run.models.length > 0 ? run.models.length : args.installed.length;
  const measured = run.measuredKinds > 0;
  const count = ttCount(n, 'Eén model staat op je Mac.', '{n} modellen staan op je Mac.');
  const after = measured ? tt('Ze zijn gemeten. Wimke werkt ook zonder internet.') : tt('Wimke werkt ook zonder internet.');
  const gb = run.models.reduce((sum, m) => sum + (m.total > 0 ? m.total : m.gb * 1e9), 0) / 1e9;
  const engine = args.ollamaVersion ? `Ollama ${args.ollamaVersion}` : (args.manifestEngineVersion ?? '').trim();
  const rows = [
    { label: tt('Rekenmotor'), value: engine },
    { label: tt('Modellen'), value: ttf('{n}, samen {gb}', { n, gb: formatGb(gb) }) },
  ];
  if (measured)
    rows.push({
      label: tt('Gemeten'),
      value: `${ttCount(run.measuredKinds, '{n} soort werk', '{n} soorten werk')}, ${ttCount(run.questions, '{n} vraag', '{n} vragen')}`,
    });
  rows.push({ label: tt('Naar buiten'), value: tt('Niets') });
  return { lead: `${count} ${after}`, rows };
}

/** The text of a failed shell call: the error itself when it is text, else its detail, message or text form. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object') {
    const o = e as { detail?: unknown; message?: unknown };
    if (o.detail !== undefined && o.detail !== null) return String(o.detail);
    if (o.message !== undefined && o.message !== null) return String(o.message);
  }
  return String(e);
}
