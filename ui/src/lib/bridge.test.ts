import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  NOT_DESKTOP_MESSAGE,
  SESSION_REQUIRED_MESSAGE,
  SESSION_TOKEN_KEY,
  UNEXPECTED_ERROR,
  WEB_TOKEN_KEY,
  detectTransport,
  invoke,
  noTransport,
  sessionToken,
  setSessionLostHandler,
  setSessionToken,
  setTransport,
  toCommandError,
  webTransport,
} from './bridge';

afterEach(() => {
  vi.unstubAllGlobals();
  setSessionToken(null);
  setSessionLostHandler(null);
  sessionStorage.clear();
});

describe('errors', () => {
  it.each([
    [
      { code: 'conflict', message: 'Déjà en cours.', detail: 'x' },
      { code: 'conflict', message: 'Déjà en cours.' },
    ],
    ['argument jobId manquant', { code: 'unknown', message: 'argument jobId manquant' }],
    [new Error('réseau coupé'), { code: 'unknown', message: 'réseau coupé' }],
    ['', { code: 'unknown', message: UNEXPECTED_ERROR }],
    [undefined, { code: 'unknown', message: UNEXPECTED_ERROR }],
    [{ code: 7 }, { code: 'unknown', message: UNEXPECTED_ERROR }],
  ])('%j becomes %j', (thrown, expected) => {
    expect(toCommandError(thrown)).toEqual(expected);
  });

  it('fails every command at once outside both shells', async () => {
    setTransport(noTransport());
    await expect(invoke('list_backup_jobs')).rejects.toEqual({
      code: 'not_desktop',
      message: NOT_DESKTOP_MESSAGE,
    });
  });
});

describe('web transport', () => {
  it('posts the arguments with the token and reads answers, error records and refusals', async () => {
    const answers = [
      new Response('[1,2]', { status: 200 }),
      new Response('{"code":"not_found","message":"Introuvable."}', { status: 400 }),
      new Response('commande inconnue', { status: 422 }),
    ];
    const fetchMock = vi.fn(async () => answers.shift()!);
    vi.stubGlobal('fetch', fetchMock);
    vi.stubGlobal('EventSource', class {});
    setTransport(webTransport('t0k'));
    await expect(invoke('list_runs', { jobId: null })).resolves.toEqual([1, 2]);
    expect(fetchMock).toHaveBeenCalledWith('/ipc/list_runs', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Kesto-Token': 't0k' },
      body: '{"jobId":null}',
    });
    await expect(invoke('get_backup_job', { jobId: 9 })).rejects.toEqual({
      code: 'not_found',
      message: 'Introuvable.',
    });
    await expect(invoke('nope')).rejects.toEqual({ code: 'unknown', message: 'commande inconnue' });
  });

  it('takes the token from the address once and keeps it for the session', () => {
    window.history.replaceState(null, '', '/journal?token=abc&x=1');
    expect(detectTransport(window).kind).toBe('web');
    expect(sessionStorage.getItem(WEB_TOKEN_KEY)).toBe('abc');
    expect(window.location.pathname + window.location.search).toBe('/journal?x=1');
    expect(detectTransport(window).kind).toBe('web');
    sessionStorage.clear();
    expect(detectTransport(window).kind).toBe('none');
  });
});

describe('session', () => {
  it('adds the session token to every command while there is one', async () => {
    const fetchMock = vi.fn(async () => new Response('null', { status: 200 }));
    vi.stubGlobal('fetch', fetchMock);
    vi.stubGlobal('EventSource', class {});
    setTransport(webTransport('t0k'));
    const bodies = () =>
      fetchMock.mock.calls
        .map((call) => (call as unknown[])[1])
        .map((init) => (init as RequestInit).body);

    await invoke('list_runs', { jobId: null });
    setSessionToken('jeton-1');
    expect(sessionStorage.getItem(SESSION_TOKEN_KEY)).toBe('jeton-1');
    await invoke('list_runs', { jobId: 2 });
    await invoke('app_info');
    setSessionToken(null);
    expect(sessionStorage.getItem(SESSION_TOKEN_KEY)).toBeNull();
    await invoke('has_users');
    expect(bodies()).toEqual([
      '{"jobId":null}',
      '{"jobId":2,"sessionToken":"jeton-1"}',
      '{"sessionToken":"jeton-1"}',
      '{}',
    ]);
  });

  it('reports a refused session only when it is the one the window still holds', async () => {
    const answers: unknown[] = [];
    setTransport({
      ...noTransport(),
      kind: 'web',
      invoke: async () => {
        throw answers.shift();
      },
    });
    const lost = vi.fn();
    setSessionLostHandler(lost);
    const required = { code: 'forbidden', message: SESSION_REQUIRED_MESSAGE };

    setSessionToken('jeton-1');
    answers.push(required);
    await expect(invoke('list_backup_jobs')).rejects.toEqual(required);
    expect(lost).toHaveBeenCalledTimes(1);

    answers.push({ code: 'forbidden', message: 'Votre rôle ne permet pas cette action.' });
    answers.push({ code: 'forbidden', message: 'Identifiant ou code incorrect.' });
    await invoke('run_backup').catch(() => undefined);
    await invoke('login').catch(() => undefined);
    expect(lost).toHaveBeenCalledTimes(1);

    // The answer arrives after another sign-in replaced the session.
    setTransport({
      ...noTransport(),
      kind: 'web',
      invoke: async () => {
        setSessionToken('jeton-2');
        throw required;
      },
    });
    await invoke('list_backup_jobs').catch(() => undefined);
    expect(lost).toHaveBeenCalledTimes(1);
    expect(sessionToken()).toBe('jeton-2');
  });
});
