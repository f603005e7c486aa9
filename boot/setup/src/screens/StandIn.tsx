import { tt } from '../i18n';
import { useFlow } from '../flow/InstallerFlow';
import { ROUTES, railRoute, STEP_LABELS, stepOf } from '../flow/logic';
import { Footer } from '../frame/Footer';

/**
 * A screen whose content comes in a later version: it names its step and moves along the route, so the flow
 * between the screens can be walked already.
 */
export function StandIn() {
  const f = useFlow();
  const route = railRoute(f.screen, f.route);
  const steps: readonly string[] = ROUTES[route];
  const at = steps.indexOf(stepOf(f.screen));
  const back = at > 0 ? steps[at - 1] : route === 'update' ? undefined : 'menu';
  const next = at >= 0 && at + 1 < steps.length ? steps[at + 1] : 'done';
  return (
    <section className="screen">
      <div className="screen-body">
        <h1>{tt(STEP_LABELS[f.screen] ?? f.screen)}</h1>
        <p className="lead">{tt('Dit onderdeel volgt in een volgende versie van Kavelo.')}</p>
      </div>
      <Footer onBack={back ? () => f.go(back) : undefined} onNext={() => f.go(next)} />
    </section>
  );
}
