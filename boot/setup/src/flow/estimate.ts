// Minutes left while models are fetched, from the rate samples of the last 20 seconds.
import { fetchedBytes, totalBytes } from './stages';
import type { RunState } from './types';

const WINDOW_MS = 20_000;
const MIN_SPAN_MS = 3_000;

/** Whole minutes left (at least 1), or null when the samples cannot tell. */
export function minutesLeft(run: Pick<RunState, 'models' | 'rate'>, now: number): number | null {
  const remaining = totalBytes(run.models) - fetchedBytes(run.models);
  if (remaining <= 0) return null;
  const recent = run.rate.filter((s) => now - s.t <= WINDOW_MS);
  if (recent.length < 2) return null;
  const first = recent[0];
  const last = recent[recent.length - 1];
  const span = last.t - first.t;
  const grown = last.bytes - first.bytes;
  if (span < MIN_SPAN_MS || grown <= 0) return null;
  const perSecond = grown / (span / 1000);
  return Math.round(Math.max(1, remaining / perSecond / 60));
}
