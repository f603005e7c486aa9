import { tt } from '../i18n';

/** While the update check runs: no buttons, the page moves on by itself. */
export function Checking() {
  return (
    <section className="screen" data-phase="checking">
      <div className="screen-body">
        <h1>{tt('Even kijken of er iets nieuws is')}</h1>
        <p className="lead">{tt('Kavelo vraagt na of er een nieuwe versie klaarstaat. Dit duurt meestal een paar seconden.')}</p>
        <div className="spinner" aria-hidden="true" />
      </div>
    </section>
  );
}
