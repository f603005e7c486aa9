import { useState } from 'react';
import { tt } from '../i18n';
import { useFlow } from '../flow/InstallerFlow';
import { updateOffer, type UpdateChoice } from '../flow/update';
import { desktopInfo } from '../lib/bridge';
import { Footer } from '../frame/Footer';
import { Rows } from './RouteParts';

/** The offered update: everything (recommended when there are new model versions) or the app alone. */
export function Update() {
  const f = useFlow();
  const offer = updateOffer(f.upd, desktopInfo.appVersion ?? '');
  const [choice, setChoice] = useState<UpdateChoice>(offer.options[0]?.key ?? 'app');
  return (
    <section className="screen">
      <div className="screen-body">
        <p className="version-line" data-testid="versions">{offer.versions}</p>
        <h1>{offer.title}</h1>
        <p className="lead">{offer.lead}</p>
        <div className="choices" role="radiogroup" aria-label={offer.title}>
          {offer.options.map((o) => (
            <label key={o.key} className={`choice${choice === o.key ? ' chosen' : ''}`} data-option={o.key}>
              <input type="radio" name="update" value={o.key} checked={choice === o.key} onChange={() => setChoice(o.key)} />
              <span className="choice-text">
                <span className="choice-title">
                  {o.title}
                  {o.mark && <span className="mark">{o.mark}</span>}
                </span>
                <span className="choice-desc">{o.description}</span>
              </span>
            </label>
          ))}
        </div>
        <details className="changes">
          <summary>{tt('Wat er verandert')}</summary>
          <Rows testId="changes" rows={offer.changes.map((c, i) => ({ ...c, key: `${i}` }))} />
        </details>
      </div>
      <Footer
        extra={
          <button type="button" className="btn" onClick={() => void f.later()}>
            {tt('Later')}
          </button>
        }
        onNext={() => f.startUpdate(choice)}
        nextLabel={tt('Bijwerken')}
      />
    </section>
  );
}
