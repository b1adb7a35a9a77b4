import { invoke } from "../bridge";

// Separates several user messages in one `infer_title` request.
export const NEXT_MESSAGE_SEPARATOR = "--- NEXT USER MESSAGE ---";

// Replies at once; the title arrives later as an "agent-event".
export function inferTitle(agentId: string, message: string): Promise<null> {
  return invoke<null>("infer_title", { agentId, message });
}
