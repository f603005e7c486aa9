// The window's drop shadow is a picture laid behind the panel (drawn once, so that a first start need not blur
// it); it must look like the shadow the style sheet names, in both colour schemes.
import { healthy } from '../harness/browser.mjs';
import { useHarness } from '../harness/suite';

const harness = useHarness();

// The summed difference of the colour channels of two screenshots, read back through opaque canvases.
async function difference(page: import('playwright-core').Page, a: Buffer, b: Buffer): Promise<number> {
  return page.evaluate(async ([x, y]) => {
    const pixels = async (data: string) => {
      const img = new Image();
      img.src = `data:image/png;base64,${data}`;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.width;
      c.height = img.height;
      const g = c.getContext('2d')!;
      g.drawImage(img, 0, 0);
      return g.getImageData(0, 0, c.width, c.height).data;
    };
    const [p, q] = [await pixels(x), await pixels(y)];
    let sum = 0;
    for (let i = 0; i < p.length; i++) if (i % 4 !== 3) sum += Math.abs(p[i] - q[i]);
    return sum;
  }, [a.toString('base64'), b.toString('base64')]);
}

test.each(['light', 'dark'] as const)('the shadow picture matches the style sheet\'s shadow (%s)', async (colorScheme) => {
  const t = await harness().openInstaller({ ...healthy(), colorScheme });
  await expect.poll(() => t.screen()).toBe('menu');
  // Only the shadow differs between the two shots: the panel and everything on it are hidden.
  await t.page.addStyleTag({ content: '.window > * { visibility: hidden; } * { transition: none !important; }' });
  const picture = await t.page.screenshot();
  await t.page.addStyleTag({ content: '.stage::before { display: none; } .window { box-shadow: var(--shadow); }' });
  const drawn = await t.page.screenshot();
  await t.page.addStyleTag({ content: '.window { box-shadow: none; }' });
  const bare = await t.page.screenshot();
  // The shadow shows: without it the stage around the panel is bare.
  const shadow = await difference(t.page, drawn, bare);
  expect(shadow).toBeGreaterThan(0);
  // The picture is the web view's own drawing of the shadow, 8 bits deep; Chromium's blur differs from it by a
  // step here and there. A shadow or radius changed without drawing the picture again differs by far more.
  expect(await difference(t.page, picture, drawn)).toBeLessThan(shadow / 10);
});
