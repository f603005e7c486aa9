// The install run's worker stage finds or creates the assistant Worker through this one seam, so the stage
// and the assistant screens share one find-or-create.
import type { Agent } from './run';

export async function findAssistantSeam(_name: string): Promise<{ agent: Agent | null; error?: string }> {
  return { agent: null, error: 'assistant_unavailable' };
}
