import { tt } from '../i18n';
import { useFlow } from '../flow/InstallerFlow';
import { railRoute } from '../flow/logic';
import { Footer } from '../frame/Footer';
import { Check } from '../frame/icons';

export function Done() {
  const f = useFlow();
  const s = f.summary();
  const updated = railRoute(f.screen, f.route) === 'update';
  return (
    <section className="screen">
      <div className="screen-body">
        <div className="done-mark" aria-hidden="true">
          <Check />
        </div>
        <h1>{tt(updated ? 'Kavelo is bijgewerkt' : 'Kavelo staat klaar')}</h1>
        <p className="lead">{s.lead}</p>
        <dl className="card rows">
          {s.rows.map((r) => (
            <div key={r.label} className="row">
              <dt>{r.label}</dt>
              <dd>{r.value}</dd>
            </div>
          ))}
        </dl>
        {f.finishError && (
          <p className="note error" role="alert">
            {f.finishError}
          </p>
        )}
      </div>
      <Footer onNext={f.finishing ? undefined : () => void f.finish()} nextLabel={tt('Kavelo openen')} />
    </section>
  );
}
