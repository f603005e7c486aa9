import { tt } from '../i18n';

/** Shown while the page waits: for the engine and this computer's facts, or for the update check. */
export function Waiting({ text }: { text: string }) {
  return (
    <section className="screen waiting" aria-busy="true">
      <div className="spinner" aria-hidden="true" />
      <p>{tt(text)}</p>
    </section>
  );
}
