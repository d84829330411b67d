// A stand-in back end for the store and screen tests: each command answers from a handler (a
// thrown value becomes the command's failure), every call is recorded, events can be pushed.
import { setTransport, type Transport } from '@/lib/bridge';

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: { command: string; args: Record<string, unknown> }[];
  handlers: Record<string, Handler>;
  emit(event: string, payload: unknown): void;
  called(command: string): number;
}

export function installFakeBridge(handlers: Record<string, Handler> = {}): FakeBridge {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const fake: FakeBridge = {
    calls: [],
    handlers,
    emit(event, payload) {
      for (const callback of listeners.get(event) ?? []) callback(payload);
    },
    called: (command) => fake.calls.filter((call) => call.command === command).length,
  };
  const transport: Transport = {
    kind: 'web',
    async invoke(command, args) {
      fake.calls.push({ command, args });
      const handler = fake.handlers[command];
      if (!handler) throw { code: 'internal', message: `pas de réponse pour ${command}` };
      return handler(args);
    },
    listen(event, callback) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(callback);
      return () => listeners.get(event)!.delete(callback);
    },
    window: null,
    dialog: null,
    revealPath: null,
  };
  setTransport(transport);
  return fake;
}

export const fail = (code: string, message: string) => () => {
  throw { code, message };
};
