// The fake page bridge as both runs (install and update) meet it: the engine's address, the progress record's
// saves and the keep-awake and attention calls answered, plus whatever a test adds.
import { installFakeBridge } from './fake-bridge.mjs';

export function installRunBridge(engineUrl: string, answers: Record<string, unknown> = {}) {
  (globalThis as unknown as { window: unknown }).window = globalThis;
  installFakeBridge({
    answers: {
      engine_url_local: { ok: engineUrl },
      setup_state_write: { ok: null },
      installer_keep_alive: { ok: null },
      installer_attention: { ok: null },
      ollama_install_cancel: { ok: null },
      ...answers,
    },
  });
}
