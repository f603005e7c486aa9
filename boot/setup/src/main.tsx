import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { flushSync } from 'react-dom';
import './styles/fonts.css';
import './styles/tokens.css';
import './styles/app.css';
import { App } from './App';
import { tt } from './i18n';

// Start-up marks, read in the web inspector or by a test: the script has loaded (this module's body runs after
// everything it imports) and the first screen is committed (App).
performance.mark('kavelo:main');

// Shared interface components look their fixed labels up through the page's own lookup.
(globalThis as { tt?: typeof tt }).tt = tt;

// The first screen is rendered while the script runs, not on a later task: the web view never paints the bare
// background between the page's copy of the first screen (firstScreen.ts), which this render replaces, and the
// render itself, nor, where there is no copy, before the frame (on a software renderer each paint is costly).
const root = createRoot(document.getElementById('root')!);
flushSync(() => root.render(
  <StrictMode>
    <App />
  </StrictMode>,
));
