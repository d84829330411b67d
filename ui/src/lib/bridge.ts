// The one road from the screens to the back end. Three transports: the desktop shell's script
// message handler (window.__KESTO_DESKTOP__), the web shell's /ipc over HTTP with server-sent
// events, and none (outside both: every command fails at once with `not_desktop`). Every failure
// reaches the caller as a CommandError {code, message}. While signed in, every command carries the
// session token that the sign-in answered, under the reserved argument `sessionToken`.
import type { CommandError } from './types';

export const UNEXPECTED_ERROR = 'Une erreur inattendue est survenue.';
export const NOT_DESKTOP_MESSAGE =
  "Cette fonction n'est disponible que dans l'application desktop Kesto Backup.";
export const WEB_TOKEN_KEY = 'kesto.web.token';
export const SESSION_TOKEN_KEY = 'kesto.session.token';
export const SESSION_REQUIRED_MESSAGE = 'Connectez-vous pour continuer.';

export type Unlisten = () => void;
export type ResizeEdge =
  'north' | 'south' | 'east' | 'west' | 'north-east' | 'north-west' | 'south-east' | 'south-west';

export interface WindowOps {
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  isMaximized(): Promise<boolean>;
  close(): Promise<void>;
  startMove(): Promise<void>;
  startResize(edge: ResizeEdge): Promise<void>;
}

export interface DialogOps {
  pickFolder(options: { title?: string; defaultPath?: string }): Promise<string | null>;
  saveTextFile(options: {
    title?: string;
    defaultName?: string;
    filters?: { name: string; extensions: string[] }[];
    contents: string;
  }): Promise<string | null>;
}

export interface Transport {
  kind: 'desktop' | 'web' | 'none';
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (payload: unknown) => void): Unlisten;
  window: WindowOps | null;
  dialog: DialogOps | null;
  revealPath: ((path: string) => Promise<void>) | null;
}

interface DesktopApi {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (payload: unknown) => void): Unlisten;
  window: WindowOps;
  dialog: DialogOps;
  revealPath(path: string): Promise<void>;
}

declare global {
  interface Window {
    __KESTO_DESKTOP__?: DesktopApi;
  }
}

export function isCommandError(value: unknown): value is CommandError {
  return (
    typeof value === 'object' &&
    value !== null &&
    typeof (value as { code?: unknown }).code === 'string' &&
    typeof (value as { message?: unknown }).message === 'string'
  );
}

// Whatever a call threw becomes {code, message}; only the record's own two keys are kept.
export function toCommandError(thrown: unknown): CommandError {
  if (isCommandError(thrown)) {
    return { code: thrown.code, message: thrown.message };
  }
  let text = '';
  if (typeof thrown === 'string') {
    text = thrown;
  } else if (thrown instanceof Error) {
    text = thrown.message;
  } else if (typeof thrown === 'object' && thrown !== null) {
    const message = (thrown as { message?: unknown }).message;
    if (typeof message === 'string') text = message;
  }
  return { code: 'unknown', message: text.trim() === '' ? UNEXPECTED_ERROR : text };
}

export function desktopTransport(api: DesktopApi): Transport {
  return {
    kind: 'desktop',
    invoke: (command, args) => api.invoke(command, args),
    listen: (event, callback) => api.listen(event, callback),
    window: api.window,
    dialog: api.dialog,
    revealPath: (path) => api.revealPath(path),
  };
}

export function noTransport(): Transport {
  return {
    kind: 'none',
    invoke: () => Promise.reject({ code: 'not_desktop', message: NOT_DESKTOP_MESSAGE }),
    listen: () => () => undefined,
    window: null,
    dialog: null,
    revealPath: null,
  };
}

async function readWebAnswer(response: Response): Promise<unknown> {
  const text = await response.text();
  if (response.ok) {
    return text === '' ? null : JSON.parse(text);
  }
  if (response.status === 400) {
    throw JSON.parse(text);
  }
  throw text;
}

// One event stream shared by every listener; reopened with a growing delay when it breaks.
class EventStream {
  private source: EventSource | null = null;
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  private readonly attached = new Set<string>();
  private retryDelay = 500;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly url: string) {}

  listen(event: string, callback: (payload: unknown) => void): Unlisten {
    let callbacks = this.listeners.get(event);
    if (!callbacks) {
      callbacks = new Set();
      this.listeners.set(event, callbacks);
    }
    callbacks.add(callback);
    this.open();
    this.attach(event);
    return () => {
      callbacks.delete(callback);
    };
  }

  private open() {
    if (this.source || this.retryTimer) return;
    const source = new EventSource(this.url);
    this.source = source;
    this.attached.clear();
    for (const event of this.listeners.keys()) this.attach(event);
    source.onopen = () => {
      this.retryDelay = 500;
    };
    source.onerror = () => {
      if (source.readyState !== EventSource.CLOSED) return;
      source.close();
      this.source = null;
      this.retryTimer = setTimeout(() => {
        this.retryTimer = null;
        this.open();
      }, this.retryDelay);
      this.retryDelay = Math.min(this.retryDelay * 2, 10_000);
    };
  }

  private attach(event: string) {
    if (!this.source || this.attached.has(event)) return;
    this.attached.add(event);
    this.source.addEventListener(event, (message) => {
      let payload: unknown = null;
      try {
        payload = JSON.parse((message as MessageEvent<string>).data);
      } catch {
        return;
      }
      for (const callback of [...(this.listeners.get(event) ?? [])]) {
        try {
          callback(payload);
        } catch (error) {
          console.error(error);
        }
      }
    });
  }
}

export function webTransport(token: string, base = ''): Transport {
  const stream = new EventStream(`${base}/ipc/events?token=${encodeURIComponent(token)}`);
  return {
    kind: 'web',
    async invoke(command, args) {
      const response = await fetch(`${base}/ipc/${encodeURIComponent(command)}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Kesto-Token': token },
        body: JSON.stringify(args),
      });
      return readWebAnswer(response);
    },
    listen: (event, callback) => stream.listen(event, callback),
    window: null,
    dialog: null,
    revealPath: null,
  };
}

// The web shell hands its token in the address once (?token=…); it is kept for the window's
// session and taken out of the address so that it does not linger in the history.
export function takeWebToken(win: Window): string | null {
  const url = new URL(win.location.href);
  const fromAddress = url.searchParams.get('token');
  if (fromAddress) {
    try {
      win.sessionStorage.setItem(WEB_TOKEN_KEY, fromAddress);
    } catch {
      // Session storage refused: the token still serves this page.
    }
    url.searchParams.delete('token');
    win.history.replaceState(win.history.state, '', url.pathname + url.search + url.hash);
    return fromAddress;
  }
  try {
    return win.sessionStorage.getItem(WEB_TOKEN_KEY);
  } catch {
    return null;
  }
}

export function detectTransport(win: Window): Transport {
  if (win.__KESTO_DESKTOP__) return desktopTransport(win.__KESTO_DESKTOP__);
  const token = takeWebToken(win);
  return token ? webTransport(token) : noTransport();
}

let current: Transport | null = null;

export function transport(): Transport {
  if (!current) current = detectTransport(window);
  return current;
}

export function setTransport(next: Transport) {
  current = next;
}

// The session token lives in memory, mirrored in the window's session storage so that a reload of
// the page keeps the session (the back end forgets every token when it ends).
let session: { token: string | null } | null = null;
let onSessionLost: (() => void) | null = null;

export function sessionToken(): string | null {
  if (!session) {
    let stored: string | null = null;
    try {
      stored = sessionStorage.getItem(SESSION_TOKEN_KEY);
    } catch {
      // Session storage refused: the session lasts as long as the page.
    }
    session = { token: stored };
  }
  return session.token;
}

export function setSessionToken(token: string | null) {
  session = { token };
  try {
    if (token) sessionStorage.setItem(SESSION_TOKEN_KEY, token);
    else sessionStorage.removeItem(SESSION_TOKEN_KEY);
  } catch {
    // Kept in memory only.
  }
}

// Called when the back end asks for a sign-in for the session this window currently holds (or
// for the lack of one): it no longer knows the token, for example after it restarted.
export function setSessionLostHandler(handler: (() => void) | null) {
  onSessionLost = handler;
}

export function isSessionRequired(error: CommandError): boolean {
  return error.code === 'forbidden' && error.message === SESSION_REQUIRED_MESSAGE;
}

export async function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const token = sessionToken();
  try {
    return (await transport().invoke(
      command,
      token ? { ...args, sessionToken: token } : args,
    )) as T;
  } catch (thrown) {
    const error = toCommandError(thrown);
    // An answer to a session the window has meanwhile replaced says nothing about the new one.
    if (isSessionRequired(error) && token === sessionToken()) onSessionLost?.();
    throw error;
  }
}

export function listen<T>(event: string, callback: (payload: T) => void): Unlisten {
  return transport().listen(event, (payload) => callback(payload as T));
}
