import { useEffect } from 'react';
import { formatGb, tt, ttCount } from '../i18n';
import { getJson } from '../lib/engine';
import { useFlow } from '../flow/InstallerFlow';
import { minutesLeft } from '../flow/estimate';
import { currentStage, fetchedBytes, modelBytes, overall, shownPercent, totalBytes } from '../flow/stages';
import type { RunState, Stage } from '../flow/types';
import { Footer, Progress } from '../frame/Footer';
import { StatusMark, type MarkKind } from '../frame/StatusMark';

const MEMORY_POLL_MS = 4000;
const LOG_SHOWN = 7;

function stageMark(run: RunState, stage: Stage, current: Stage | undefined): MarkKind {
  if ((run.pr[stage.k] ?? 0) >= 100) return 'done';
  if (stage !== current || run.finished) return 'idle';
  if (run.failed === stage.k) return 'failed';
  return run.running ? 'working' : 'waiting';
}

/** The install run (and the update run in its own form): overall progress, stages, models, gauges, log. */
export function Run() {
  const f = useFlow();
  const { run, setModelRam } = f;
  const update = f.screen === 'update-run';

  // The working-memory gauge follows what the engine holds in memory while the screen is shown.
  useEffect(() => {
    let live = true;
    const poll = async () => {
      const m = await getJson<{ total_model_ram_gb?: number }>('/api/memory/status');
      if (live && m) setModelRam(typeof m.total_model_ram_gb === 'number' ? m.total_model_ram_gb : 0);
    };
    void poll();
    const timer = setInterval(() => void poll(), MEMORY_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [setModelRam]);

  const total = overall(run);
  const current = currentStage(run);
  const minutes = run.running && current?.k === 'models' ? minutesLeft(run, Date.now()) : null;
  const status = run.finished
    ? tt('Alles staat klaar')
    : run.running
      ? minutes !== null
        ? ttCount(minutes, 'Nog ongeveer {n} minuut', 'Nog ongeveer {n} minuten')
        : tt(current?.l ?? '')
      : tt('Gepauzeerd');
  const fetched = fetchedBytes(run.models);
  const disk = fetched / 1e9 + run.engineGb;
  const diskAll = totalBytes(run.models) / 1e9 + run.engineGb;
  const ram = f.hw.ram;

  return (
    <section className="screen">
      <div className="screen-body run-body">
        <h1>{run.finished ? tt('Klaar') : tt(update ? 'Kavelo wordt bijgewerkt' : 'Kavelo wordt geïnstalleerd')}</h1>
        <p className="lead">
          {run.running
            ? tt('Je kunt dit venster sluiten. Het installeren gaat door, en je krijgt een melding als het klaar is.')
            : run.finished
              ? tt('Alles staat klaar')
              : tt('Gepauzeerd. De volgende keer gaat het verder waar het stopte, ook na een herstart.')}
        </p>

        <div className="run-total">
          <span className="run-percent mono" data-testid="run-percent">{`${shownPercent(run)}%`}</span>
          <span className="run-status" data-testid="run-status">{status}</span>
        </div>
        <Progress value={total} label={tt('Installeren')} />

        <ol className="run-stages">
          {run.stages.map((s) => (
            <li key={s.k} className="run-stage" data-stage={s.k}>
              <div className="run-line">
                <StatusMark kind={stageMark(run, s, current)} />
                <span className="run-label">{tt(s.l)}</span>
                <Progress value={run.pr[s.k] ?? 0} label={tt(s.l)} />
              </div>
              {s.k === 'models' && current?.k === 'models' && (
                <ul className="run-models">
                  {run.models.map((m) => {
                    const size = modelBytes(m);
                    const got = m.state === 'done' ? size : m.done;
                    return (
                      <li key={m.id} className="run-model" data-model={m.id}>
                        <span className="run-model-role">{tt(m.role)}</span>
                        <span className="run-model-id mono">{m.id}</span>
                        <Progress value={m.state === 'done' ? 100 : size > 0 ? (got / size) * 100 : 0} label={m.id} />
                        <span className="run-model-bytes mono">{`${formatGb(got / 1e9)} / ${formatGb(size / 1e9)}`}</span>
                      </li>
                    );
                  })}
                </ul>
              )}
            </li>
          ))}
        </ol>

        <div className="gauges">
          <div className="gauge" data-testid="gauge-disk">
            <div className="gauge-head">
              <span>{tt('Schijf gebruikt')}</span>
              <span className="mono">{formatGb(disk)}</span>
            </div>
            <Progress value={diskAll > 0 ? (disk / diskAll) * 100 : 0} label={tt('Schijf gebruikt')} />
          </div>
          <div className="gauge" data-testid="gauge-memory">
            <div className="gauge-head">
              <span>{tt('Werkgeheugen')}</span>
              <span className="mono">{`${formatGb(f.modelRam)} / ${ram === null ? '?' : Math.round(ram)} GB`}</span>
            </div>
            <Progress value={ram ? (f.modelRam / ram) * 100 : 0} label={tt('Werkgeheugen')} />
          </div>
        </div>

        <details className="details">
          <summary>{tt('Wat er nu gebeurt')}</summary>
          <pre className="log mono" data-testid="run-log">{run.log.slice(-LOG_SHOWN).join('\n')}</pre>
        </details>
      </div>
      {run.finished ? (
        <Footer />
      ) : run.running ? (
        <Footer onNext={f.pause} nextLabel={tt('Pauzeren')} />
      ) : (
        <Footer onNext={f.resume} nextLabel={tt('Hervatten')} />
      )}
    </section>
  );
}
