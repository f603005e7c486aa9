// What the install run takes from the person's plan: the models chosen and what the catalogue knows of each,
// the compute engine's install archive and whether it must be installed, and the free disk space.
import { toFetchGb, type CatalogEntry, type Choice } from './catalogue';
import type { BundleManifest, OllamaStatus } from './types';

export type RunPlan = Pick<Choice, 'catalog' | 'selection' | 'engineArt' | 'engineGb' | 'needsEngine'> & {
  free: number | null;
  ollama: OllamaStatus | null;
  ollamaVersion: string | null;
  /** The version of the engine the manifest names. */
  engineVersion: string | null;
};

export function runPlanOf(
  choice: Choice,
  s: { ollama: OllamaStatus | null; ollamaVersion: string | null; manifest: BundleManifest; free: number | null },
): RunPlan {
  const { catalog, selection, engineArt, engineGb, needsEngine } = choice;
  return { catalog, selection, engineArt, engineGb, needsEngine, free: s.free, ollama: s.ollama, ollamaVersion: s.ollamaVersion, engineVersion: s.manifest.engine?.version ?? null };
}

/** The catalogue's entry for a model id, if it has one. */
export const entryOf = (plan: Pick<RunPlan, 'catalog'>, id: string): CatalogEntry | undefined => plan.catalog.find((e) => e.id === id);

/** Space a run needs before the buffer: the models still to fetch and, when it must come, the engine. */
export const runNeedGb = (plan: RunPlan, ids: string[]): number => toFetchGb(plan.catalog, ids) + (plan.needsEngine ? plan.engineGb : 0);
