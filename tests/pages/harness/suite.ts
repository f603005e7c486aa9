// What every file of screen tests shares: one harness (a page server, Chromium and the fake engine), started
// before the file's first test and closed after its last, and the footer's main button.
import { startHarness } from './browser.mjs';

export type Harness = Awaited<ReturnType<typeof startHarness>>;
export type Setup = NonNullable<Parameters<Harness['openInstaller']>[0]>;
export type Opened = Awaited<ReturnType<Harness['openInstaller']>>;

/** The file's harness; call the answer from within a test, once the harness has started. */
export function useHarness(): () => Harness {
  let harness: Harness | undefined;
  beforeAll(async () => {
    harness = await startHarness();
  });
  afterAll(() => harness?.close());
  return () => {
    if (!harness) throw new Error('the harness has not started');
    return harness;
  };
}

/** The main button at the right of the footer, whatever its label. */
export const next = (t: Opened) => t.page.locator('footer .btn.primary');
