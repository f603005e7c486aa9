import { useEffect, useRef, useState, type ReactNode } from 'react';
import { formatGb, formatOneDecimal, tt, ttf } from '../i18n';
import { shellInvokeStrict } from '../lib/bridge';
import { useFlow, type Flow } from '../flow/InstallerFlow';
import { recordLocation } from '../flow/records';
import { PROGRESS_FILE } from '../flow/progress';
import { BUFFER_GB, fetchedBytes, modelBytes, totalBytes } from '../flow/stages';
import type { RunModel } from '../flow/types';
import { Footer } from '../frame/Footer';
import { Check } from '../frame/icons';
import { StatusMark, type MarkKind } from '../frame/StatusMark';

type Row = { mark: MarkKind; label: string; value: string };

const RETRY_SECONDS = 30;
const isDone = (m: RunModel) => m.state === 'done' || m.have;

/** One row per run model: in, partly fetched, or not fetched yet. */
function modelRows(models: RunModel[]): Row[] {
  let firstDone = true;
  return models.map((m) => {
    if (isDone(m)) {
      const value = tt(firstDone ? 'Binnen, je kunt het al gebruiken' : 'Binnen');
      firstDone = false;
      return { mark: 'done', label: tt(m.role), value };
    }
    if (m.done > 0)
      return { mark: 'waiting', label: tt(m.role), value: ttf('{a} van {b}', { a: formatOneDecimal(m.done / 1e9), b: formatGb(modelBytes(m) / 1e9) }) };
    return { mark: 'idle', label: tt(m.role), value: tt('Nog niet opgehaald') };
  });
}

function ErrorScreen(props: { title: string; lead: string; rows: Row[]; note: string; detail: string; footer: ReactNode }) {
  return (
    <section className="screen">
      <div className="screen-body">
        <div className="info-mark" aria-hidden="true">i</div>
        <h1>{props.title}</h1>
        <p className="lead">{props.lead}</p>
        <ul className="card rows status-rows">
          {props.rows.map((r, i) => (
            <li key={i} className="row" data-mark={r.mark}>
              <StatusMark kind={r.mark} />
              <span className="row-label">{r.label}</span>
              <span className="row-value">{r.value}</span>
            </li>
          ))}
        </ul>
        <p className="note ok">
          <Check />
          <span data-testid="note">{props.note}</span>
        </p>
        <details className="details">
          <summary>
            {tt('Foutmelding')} <span className="mark">{tt('Voor de beheerder')}</span>
          </summary>
          <pre className="log mono" data-testid="detail">{props.detail.trim()}</pre>
        </details>
      </div>
      {props.footer}
    </section>
  );
}

/** The fetch stopped on a network problem; it tries again by itself after 30 seconds. */
export function ErrNet() {
  const f = useFlow();
  const { run, resume } = f;
  const [left, setLeft] = useState(RETRY_SECONDS);
  const [where, setWhere] = useState('~/.kavelo/install.json');
  useEffect(() => {
    const timer = setInterval(() => setLeft((n) => Math.max(0, n - 1)), 1000);
    return () => clearInterval(timer);
  }, []);
  const retried = useRef(false);
  useEffect(() => {
    if (left > 0 || retried.current) return;
    retried.current = true;
    resume();
  }, [left, resume]);
  useEffect(() => {
    let live = true;
    void recordLocation(PROGRESS_FILE).then((w) => live && setWhere(w));
    return () => {
      live = false;
    };
  }, []);

  const done = run.models.filter(isDone).length;
  const partial = run.models.filter((m) => !isDone(m)).reduce((sum, m) => sum + m.done, 0);
  const note =
    done === 1
      ? tt('Je kunt Kavelo nu al gebruiken met het model dat binnen is.')
      : done > 1
        ? ttf('Je kunt Kavelo nu al gebruiken met de {n} modellen die binnen zijn.', { n: done })
        : tt('Wat al binnen is, blijft staan. Er gaat niets verloren.');
  let detail = run.error?.detail ?? '';
  if (partial > 0) detail += `\nresume offset ${partial} bytes ${tt('bewaard in')} ${where}`;
  return (
    <ErrorScreen
      title={tt('Geen internetverbinding')}
      lead={ttf('Het ophalen is gestopt bij {a} van {b}. Zodra je weer verbinding hebt, gaat het vanzelf verder, vanaf waar het was.', {
        a: formatOneDecimal(fetchedBytes(run.models) / 1e9),
        b: formatGb(totalBytes(run.models) / 1e9),
      })}
      rows={modelRows(run.models)}
      note={left > 0 ? `${note} ${ttf('Opnieuw over {n} s.', { n: left })}` : note}
      detail={detail}
      footer={
        <Footer
          extra={
            done > 0 && (
              <button type="button" className="btn secondary" onClick={() => f.go('worker')}>
                {tt('Nu al beginnen')}
              </button>
            )
          }
          onNext={resume}
          nextLabel={tt('Opnieuw proberen')}
        />
      }
    />
  );
}

/** Not enough disk space for the chosen set. */
export function ErrSpace() {
  const f = useFlow();
  const { run } = f;
  const need = f.needGb;
  const free = f.hw.free ?? 0;
  const nothingYet = fetchedBytes(run.models) === 0;
  const lead =
    ttf('Voor de gekozen set is {need} nodig. Er is nog {free} vrij, dus er moet {short} bij.', {
      need: formatGb(need),
      free: formatGb(free),
      short: formatGb(Math.max(0, need - free)),
    }) + (nothingYet ? ` ${tt('Er is nog niets geïnstalleerd.')}` : '');
  const engine: Row =
    (run.pr.engine ?? 0) >= 100
      ? { mark: 'done', label: tt('Rekenmotor'), value: ttf('Geïnstalleerd, {gb}', { gb: formatGb(run.engineGb) }) }
      : { mark: 'idle', label: tt('Rekenmotor'), value: tt('Niet geïnstalleerd') };
  const models: Row[] = run.models.length > 0 ? modelRows(run.models) : [{ mark: 'idle', label: tt('Modellen'), value: tt('Nog niet opgehaald') }];
  let detail = `${tt('vrij')}: ${formatOneDecimal(free)} GB · ${tt('nodig')}: ${formatOneDecimal(Math.max(0, need - BUFFER_GB))} GB + ${BUFFER_GB} GB buffer`;
  if (run.error?.detail) detail += `\n${run.error.detail}`;
  const openStorage = async () => {
    try {
      await shellInvokeStrict('open_storage_settings');
      f.toast(tt('Opslag-instellingen van macOS geopend'));
    } catch {
      /* nothing to show: the person can look for the settings themselves */
    }
  };
  return (
    <ErrorScreen
      title={tt('Er is te weinig schijfruimte')}
      lead={lead}
      rows={[engine, ...models]}
      note={tt('Kies een kleinere set, of maak ruimte en probeer het opnieuw.')}
      detail={detail}
      footer={
        <Footer
          extra={
            <>
              <button type="button" className="btn secondary" onClick={() => f.go('plan')}>
                {tt('Kleinere set kiezen')}
              </button>
              <button type="button" className="btn ghost" onClick={() => void openStorage()}>
                {tt('Ruimte bekijken')}
              </button>
            </>
          }
          onNext={() => void f.recheckSpace()}
          nextLabel={tt('Opnieuw controleren')}
        />
      }
    />
  );
}

/** The compute engine could not be installed without the person's permission. */
export function ErrPerm() {
  const f: Flow = useFlow();
  return (
    <ErrorScreen
      title={tt('Kavelo kreeg geen toestemming')}
      lead={tt('Zonder je toestemming kan de rekenmotor niet geïnstalleerd worden. Er is niets op je computer achtergebleven.')}
      rows={[
        { mark: 'idle', label: tt('Rekenmotor'), value: tt('Niet geïnstalleerd') },
        { mark: 'idle', label: tt('Modellen'), value: tt('Niet opgehaald') },
      ]}
      note={tt('Wil je niets installeren? Met de Kavelo-cloud of een Kavelo Server werkt het ook.')}
      detail={`${f.run.error?.detail ?? ''}\n${tt('opgeruimd: de tijdelijke map van de installatie')}`}
      footer={
        <Footer
          extra={
            <button type="button" className="btn secondary" onClick={() => f.go('menu')}>
              {tt('Andere manier kiezen')}
            </button>
          }
          onNext={() => f.go('engine')}
          nextLabel={tt('Opnieuw vragen')}
        />
      }
    />
  );
}
