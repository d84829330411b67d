import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  NOT_DESKTOP_MESSAGE,
  UNEXPECTED_ERROR,
  WEB_TOKEN_KEY,
  detectTransport,
  invoke,
  noTransport,
  setTransport,
  toCommandError,
  webTransport,
} from './bridge';

afterEach(() => {
  vi.unstubAllGlobals();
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
