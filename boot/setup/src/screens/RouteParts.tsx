// Pieces the server, cloud and update screens share: a running status line and a card of label/value rows.
import type { InputHTMLAttributes, ReactNode } from 'react';
import './routes.css';

/** A status that is under way: a small spinner, a line and an optional note below it. */
export function Running({ text, note }: { text: string; note?: ReactNode }) {
  return (
    <div className="running" role="status" aria-busy="true">
      <div className="running-line">
        <span className="spinner small" aria-hidden="true" />
        <span>{text}</span>
      </div>
      {note && <p className="running-note">{note}</p>}
    </div>
  );
}

export type Row = { label: string; value: ReactNode; mono?: boolean; key?: string };

/** A card of rows, each a label and its value. */
export function Rows({ rows, testId }: { rows: Row[]; testId?: string }) {
  return (
    <dl className="card rows" data-testid={testId}>
      {rows.map((r) => (
        <div key={r.key ?? r.label} className="row">
          <dt>{r.label}</dt>
          <dd className={r.mono ? 'mono' : undefined}>{r.value}</dd>
        </div>
      ))}
    </dl>
  );
}

/** A labelled text field whose value is given and changed as text. */
export function Field({ label, onText, mono, ...input }: { label: string; onText: (text: string) => void; mono?: boolean } & InputHTMLAttributes<HTMLInputElement>) {
  return (
    <label className="field">
      <span className="field-label">{label}</span>
      <input type="text" autoComplete="off" spellCheck={false} {...input} className={`input${mono ? ' mono' : ''} ${input.className ?? ''}`.trim()} onChange={(e) => onText(e.target.value)} />
    </label>
  );
}
