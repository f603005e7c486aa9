// The page's road to the desktop shell: the shell's page bridge object (commands and events), the desktop
// facts its initialization script sets, and links opened in the person's browser. Globals are read through
// globalThis so that the same code runs in the web view and in Node for tests.

export type ShellEvent<T = unknown> = { event?: string; payload: T };
type Unlisten = () => void;
type PageBridge = {
  core: { invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown> };
  event?: { listen: (name: string, handler: (e: ShellEvent) => void) => Promise<Unlisten> };
};
export type DesktopInfo = { surface?: string; os?: string; shortcut?: string; appVersion?: string };

const g = globalThis as unknown as Record<string, unknown>;

/** The error a strict call fails with when the page runs outside the shell. */
export const SHELL_BRIDGE_MISSING = 'shell_bridge_missing';

function readDesktop(): DesktopInfo {
  const d = g.__KAVELO_DESKTOP__;
  return d && typeof d === 'object' ? (d as DesktopInfo) : {};
}

// Read once, when the page loads.
export const desktopInfo: DesktopInfo = readDesktop();
export const surface: string =
  typeof desktopInfo.surface === 'string' && desktopInfo.surface !== '' ? desktopInfo.surface : 'web';
export const isDesktopApp: boolean = surface === 'desktop-mac' || surface === 'desktop-win';
export const os: string =
  typeof desktopInfo.os === 'string' && desktopInfo.os !== '' ? desktopInfo.os : surface === 'desktop-win' ? 'win' : 'mac';

function bridge(): PageBridge | null {
  const b = g.__KAVELO_BRIDGE__ as PageBridge | undefined;
  return b && typeof b === 'object' && b.core && typeof b.core.invoke === 'function' ? b : null;
}

/** Whether the shell's page bridge is there; asked anew on every call. */
export function hasShellBridge(): boolean {
  return bridge() !== null;
}

/** A shell command's answer, or null when there is no bridge, the call fails or the command answers nothing. */
export async function shellInvoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T | null> {
  const b = bridge();
  if (!b) return null;
  try {
    const answer = await b.core.invoke(command, args);
    return (answer ?? null) as T | null;
  } catch (e) {
    console.warn(`[surface] invoke ${command} failed:`, e);
    return null;
  }
}

/** A shell command's answer; fails with the shell's own error (a text for the shell's commands). */
export async function shellInvokeStrict<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) throw new Error(SHELL_BRIDGE_MISSING);
  return (await b.core.invoke(command, args)) as T;
}

/**
 * Subscribes to a shell event and at once yields the function that ends the subscription. The subscription
 * itself completes later; ended before then, it is undone as soon as it completes.
 */
export function shellListen<T = unknown>(name: string, handler: (e: ShellEvent<T>) => void): Unlisten {
  const b = bridge();
  if (!b || !b.event || typeof b.event.listen !== 'function') return () => {};
  let ended = false;
  let undo: Unlisten | null = null;
  const drop = (u: Unlisten) => {
    try {
      u();
    } catch {
      /* undoing a subscription that is gone already */
    }
  };
  b.event.listen(name, handler as (e: ShellEvent) => void).then(
    (u) => {
      if (ended) drop(u);
      else undo = u;
    },
    () => {},
  );
  return () => {
    if (ended) return;
    ended = true;
    if (undo) drop(undo);
  };
}

/** Opens a link in the person's browser: through the shell when it can, else through the window opener. */
export async function openExternal(url: string): Promise<void> {
  const b = bridge();
  if (b) {
    try {
      await b.core.invoke('open_external', { url });
      return;
    } catch (e) {
      console.warn('[surface] invoke open_external failed:', e);
    }
  }
  const w = g as unknown as { open?: (url: string, target: string, features: string) => unknown };
  w.open?.(url, '_blank', 'noopener');
}
