// Small pieces the choice and assistant screens share: status marks, switches and option icons.
import type { ReactNode } from 'react';
import { Check } from '../frame/icons';

export type MarkKind = 'done' | 'waiting' | 'failed' | 'idle';

/** A status mark: a coloured dot (a check when done) and a short text. */
export function StatusMark({ kind, children }: { kind: MarkKind; children: ReactNode }) {
  return (
    <span className={`status ${kind}`} data-mark={kind}>
      <span className="status-dot" aria-hidden="true">
        {kind === 'done' && <Check />}
      </span>
      {children}
    </span>
  );
}

/** An on/off switch with its accessible name; disabled switches keep their state visible. */
export function Switch(props: { on: boolean; label: string; disabled?: boolean; onChange?: (on: boolean) => void }) {
  return (
    <button
      type="button"
      role="switch"
      className="switch"
      aria-checked={props.on}
      aria-label={props.label}
      disabled={props.disabled}
      onClick={() => props.onChange?.(!props.on)}
    >
      <span className="switch-knob" aria-hidden="true" />
    </button>
  );
}

const icon = { width: 22, height: 22, viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor', strokeWidth: 1.6, strokeLinecap: 'round', strokeLinejoin: 'round' } as const;

export const ComputerIcon = () => (
  <svg {...icon} aria-hidden="true">
    <rect x="3" y="4" width="18" height="12" rx="2" />
    <path d="M8 20h8M12 16v4" />
  </svg>
);
export const ServerIcon = () => (
  <svg {...icon} aria-hidden="true">
    <rect x="4" y="3" width="16" height="7" rx="1.5" />
    <rect x="4" y="14" width="16" height="7" rx="1.5" />
    <path d="M8 6.5h.01M8 17.5h.01" />
  </svg>
);
export const CloudIcon = () => (
  <svg {...icon} aria-hidden="true">
    <path d="M7 18h10a4 4 0 0 0 .5-7.97A6 6 0 0 0 6.2 9.6 4.2 4.2 0 0 0 7 18z" />
  </svg>
);

/** The assistant's tile: its initial on the accent colour. */
export function Tile({ name }: { name: string }) {
  return (
    <span className="tile" aria-hidden="true">
      {(name.trim()[0] ?? 'W').toUpperCase()}
    </span>
  );
}
