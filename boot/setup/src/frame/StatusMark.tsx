import { Check } from './icons';

export type MarkKind = 'done' | 'working' | 'waiting' | 'failed' | 'idle';

/** A small round mark telling a line's state: done, working, waiting, failed or not started. */
export function StatusMark({ kind }: { kind: MarkKind }) {
  return (
    <span className={`status-mark ${kind}`} data-mark={kind} aria-hidden="true">
      {kind === 'done' && <Check />}
      {kind === 'failed' && '!'}
    </span>
  );
}
