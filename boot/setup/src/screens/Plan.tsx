import { useState } from 'react';
import { formatGb, tt, ttCount } from '../i18n';
import { useFlow } from '../flow/InstallerFlow';
import { toFetchGb, type CatalogEntry } from '../flow/catalogue';
import { Footer, Progress } from '../frame/Footer';
import { StatusMark } from './parts';
import '../styles/choice.css';

const FIT_MARK = {
  ok: { kind: 'done', text: 'Past goed' },
  slow: { kind: 'waiting', text: 'Past, maar langzaam' },
  no: { kind: 'failed', text: 'Past niet' },
} as const;

const wholeGb = (n: number | null) => (n === null ? '?' : `${Math.round(n)} GB`);

/** Which models: the catalogue with the recommended set checked, a disk meter and the working memory. */
export function Plan() {
  const f = useFlow();
  const [checked, setChecked] = useState<string[]>(() => f.catalog.filter((e) => f.selection.includes(e.id)).map((e) => e.id));
  const toggle = (e: CatalogEntry) => {
    if (e.fit === 'no') return;
    setChecked((c) => (c.includes(e.id) ? c.filter((id) => id !== e.id) : [...c, e.id]));
  };
  const inOrder = f.catalog.filter((e) => checked.includes(e.id)).map((e) => e.id);
  const engine = f.needsEngine ? f.engineGb : 0;
  const total = toFetchGb(f.catalog, checked) + engine;
  const free = f.hw.free;
  const largest = Math.max(0, ...f.catalog.filter((e) => checked.includes(e.id)).map((e) => e.gb));
  const n = inOrder.length;
  return (
    <section className="screen">
      <div className="screen-body">
        <h1>{tt('Kies je modellen')}</h1>
        <p className="lead">{tt('De aanbevolen set is gekozen voor jouw Mac. Zet erbij wat je nodig hebt.')}</p>
        <div className="card meter" data-testid="disk-meter">
          <div className="meter-head">
            <span>{tt('Schijfruimte')}</span>
            <b className="mono">{`${formatGb(total)} ${tt('van')} ${wholeGb(free)} ${tt('vrij')}`}</b>
          </div>
          <Progress value={free ? (total / free) * 100 : 0} label={tt('Schijfruimte')} />
          <small className="meter-note">
            {engine > 0 ? `${tt('Inclusief de rekenmotor van')} ${formatGb(engine)}. ` : ''}
            {`${tt('Werkgeheugen: het grootste model gebruikt')} ${formatGb(largest * 1.2)} ${tt('van')} ${wholeGb(f.hw.ram)}.`}
          </small>
        </div>
        <ul className="models" aria-label={tt('Kies je modellen')}>
          {f.catalog.map((e) => {
            const mark = FIT_MARK[e.fit];
            const on = checked.includes(e.id);
            return (
              <li key={e.id} className={`model-row${on ? ' on' : ''}${e.fit === 'no' ? ' unfit' : ''}`} data-model={e.id} onClick={() => toggle(e)}>
                <input
                  type="checkbox"
                  checked={on}
                  disabled={e.fit === 'no'}
                  aria-label={e.m}
                  onClick={(ev) => ev.stopPropagation()}
                  onChange={() => toggle(e)}
                />
                <span className="model-text">
                  <span className="model-role">
                    {tt(e.role)}
                    {e.rec && <span className="mark">{tt('Aanbevolen')}</span>}
                  </span>
                  <span className="model-id mono">{e.m}</span>
                </span>
                <span className="model-size mono">{e.have ? tt('al binnen') : formatGb(e.gb)}</span>
                <StatusMark kind={mark.kind}>{tt(mark.text)}</StatusMark>
              </li>
            );
          })}
        </ul>
        <button type="button" className="link" onClick={() => setChecked(f.recommendedSet)}>
          {tt('Terug naar de aanbevolen set')}
        </button>
      </div>
      <Footer
        onBack={() => f.go('menu')}
        onNext={() => {
          f.setSelection(inOrder);
          f.go('engine', 'local');
        }}
        nextLabel={ttCount(n, '{n} model installeren', '{n} modellen installeren')}
        nextDisabled={n === 0}
      />
    </section>
  );
}
