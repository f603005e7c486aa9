import { useEffect, useRef, useState } from 'react';
import { tt } from '../i18n';
import { useFlow } from '../flow/InstallerFlow';
import { askOnce, DEFAULT_ASSISTANT_NAME, proofView, stripThink, type AttemptResult } from '../flow/assistant';
import { Footer } from '../frame/Footer';
import { Tile } from './parts';
import '../styles/choice.css';

const EXAMPLES = [
  'Wat staat er deze week in mijn Documenten dat aandacht vraagt?',
  'Vat het laatste document in Downloads samen',
  'Schrijf een korte mail om een afspraak te verzetten',
];

type Phase = 'idle' | 'waiting' | 'slow' | 'streaming' | 'done';
type Outcome = { text: string; result: (AttemptResult & { fallback: boolean }) | null };

/** The first question: an example asked of the assistant, its streamed answer and how it was made. */
export function Prompt() {
  const f = useFlow();
  const [question, setQuestion] = useState<string | null>(null);
  const [phase, setPhase] = useState<Phase>('idle');
  const [partial, setPartial] = useState('');
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const leave = useRef<AbortController | null>(null);
  const asked = useRef(false);

  // Leaving the screen cancels a question still being answered.
  useEffect(() => () => leave.current?.abort(), []);

  const ask = async (example: string) => {
    // One question per visit: a second press before the page redraws asks nothing.
    if (asked.current) return;
    asked.current = true;
    const prompt = tt(example);
    setQuestion(prompt);
    setPhase('waiting');
    const cancel = new AbortController();
    leave.current = cancel;
    const route = f.route;
    const common = {
      prompt,
      route,
      personaId: f.assistant?.id ?? null,
      bearer: route === 'cloud' ? f.assistantTarget().bearer : undefined,
      signal: cancel.signal,
      onUpdate: (a: { text: string }) => {
        if (a.text === '' || cancel.signal.aborted) return;
        setPhase('streaming');
        setPartial(stripThink(a.text));
      },
    };
    let r = await askOnce({ ...common, modelId: null });
    let fallback = false;
    const smallest = f.smallest?.id ?? null;
    if (r.timedOut && route !== 'cloud' && smallest && smallest !== r.model && !cancel.signal.aborted) {
      setPhase('slow');
      r = await askOnce({ ...common, modelId: smallest });
      fallback = true;
    }
    if (cancel.signal.aborted) return;
    const text = stripThink(r.text).trim();
    setOutcome({ text, result: text === '' ? null : { ...r, fallback } });
    setPhase('done');
  };

  const name = f.assistant?.name ?? DEFAULT_ASSISTANT_NAME;
  const answered = phase === 'done' && outcome !== null && outcome.text !== '';
  const proof = outcome?.result ? proofView(outcome.result, f.route) : null;
  return (
    <section className="screen">
      <div className="screen-body">
        <h1>{tt('Stel je eerste vraag')}</h1>
        <p className="lead">
          {tt('Kies een voorbeeld of typ zelf iets. Onder elk antwoord zie je met welk model het gemaakt is en of er iets naar buiten ging.')}
        </p>
        {question === null ? (
          <div className="examples">
            {EXAMPLES.map((e) => (
              <button key={e} type="button" className="example" onClick={() => void ask(e)}>
                {tt(e)}
              </button>
            ))}
          </div>
        ) : (
          <div className="chat" data-phase={phase}>
            <div className="msg me">{question}</div>
            <div className="msg assistant" data-testid="answer">
              <div className="msg-who">
                <Tile name={name} />
                <b>{name}</b>
              </div>
              {phase === 'waiting' && <p className="thinking">{tt('Denkt na')}</p>}
              {phase === 'slow' && <p className="thinking">{tt('Het model wordt geladen')}</p>}
              {phase === 'streaming' && <p className="answer-text">{partial}</p>}
              {phase === 'done' &&
                (outcome?.text ? (
                  <p className="answer-text">{outcome.text}</p>
                ) : (
                  <p className="note error">{tt('Er kwam geen antwoord. Probeer het zo nog eens.')}</p>
                ))}
              {phase === 'done' && proof && (
                <details className="proof" data-testid="proof">
                  <summary>{proof.label}</summary>
                  <dl className="rows">
                    {proof.rows.map(([label, value]) => (
                      <div key={label} className="row">
                        <dt>{label}</dt>
                        <dd>{value}</dd>
                      </div>
                    ))}
                  </dl>
                </details>
              )}
            </div>
          </div>
        )}
      </div>
      <Footer onBack={() => f.go('worker')} onNext={() => f.go('done')} nextLabel={tt(answered ? 'Naar Kavelo' : 'Overslaan')} />
    </section>
  );
}
