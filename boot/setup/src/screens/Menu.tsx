import { useState } from 'react';
import { tt } from '../i18n';
import { useFlow } from '../flow/InstallerFlow';
import type { Route } from '../flow/logic';
import { Footer } from '../frame/Footer';

const OPTIONS: { key: Route; title: string; next: string; label: string }[] = [
  { key: 'local', title: 'Op deze computer', next: 'engine', label: 'Installeren' },
  { key: 'server', title: 'Verbinden met een Kavelo Server', next: 'server', label: 'Verbinden' },
  { key: 'cloud', title: 'In de Kavelo-cloud', next: 'cloud', label: 'Aanmelden' },
];

/** Where the models run. The models of the manifest in use are listed under the local choice. */
export function Menu() {
  const f = useFlow();
  const [choice, setChoice] = useState<Route>('local');
  const chosen = OPTIONS.find((o) => o.key === choice)!;
  return (
    <section className="screen">
      <div className="screen-body">
        <h1>{tt('Waar gaat Kavelo rekenen?')}</h1>
        <div className="choices" role="radiogroup" aria-label={tt('Waar gaat Kavelo rekenen?')}>
          {OPTIONS.map((o) => (
            <label key={o.key} className={`choice${choice === o.key ? ' chosen' : ''}`} data-option={o.key}>
              <input type="radio" name="place" value={o.key} checked={choice === o.key} onChange={() => setChoice(o.key)} />
              <span className="choice-text">
                <span className="choice-title">
                  {tt(o.title)}
                  {o.key === 'local' && f.offlineManifest && <span className="mark">{tt('offline manifest')}</span>}
                </span>
                {o.key === 'local' && (
                  <span className="choice-models mono" data-testid="manifest-models">
                    {f.manifest.models.filter((m) => !m.optional).map((m) => m.id).join(' · ')}
                  </span>
                )}
              </span>
            </label>
          ))}
        </div>
      </div>
      <Footer onNext={() => f.go(chosen.next, chosen.key)} nextLabel={tt(chosen.label)} />
    </section>
  );
}
