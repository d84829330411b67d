// The message model: success, information and "in progress" messages take the status bar
// (success and information for 5 s, "in progress" until replaced by a message of the same id);
// errors and warnings are toasts at the bottom right.
import { useEffect } from 'react';
import { toast } from 'sonner';
import { toCommandError } from '@/lib/bridge';
import { create } from 'zustand';

export type StatusKind = 'success' | 'info' | 'progress';

export interface StatusMessage {
  id: string;
  kind: StatusKind;
  title: string;
  description?: string;
}

interface MessageState {
  current: StatusMessage | null;
  show(message: StatusMessage): void;
  clear(id: string): void;
}

export const STATUS_MESSAGE_MS = 5000;

let sequence = 0;
let hideTimer: ReturnType<typeof setTimeout> | null = null;

export const useMessages = create<MessageState>((set, get) => ({
  current: null,
  show(message) {
    if (hideTimer) clearTimeout(hideTimer);
    hideTimer = null;
    set({ current: message });
    if (message.kind !== 'progress') {
      hideTimer = setTimeout(() => {
        if (get().current === message) set({ current: null });
      }, STATUS_MESSAGE_MS);
    }
  },
  clear(id) {
    if (get().current?.id === id) set({ current: null });
  },
}));

export function statusText(message: StatusMessage): string {
  return message.description ? `${message.title} — ${message.description}` : message.title;
}

function nextId() {
  sequence += 1;
  return `message-${sequence}`;
}

export const notify = {
  success(title: string, description?: string, id = nextId()) {
    useMessages.getState().show({ id, kind: 'success', title, description });
  },
  info(title: string, description?: string, id = nextId()) {
    useMessages.getState().show({ id, kind: 'info', title, description });
  },
  progress(id: string, title: string, description?: string) {
    useMessages.getState().show({ id, kind: 'progress', title, description });
  },
  // A toast given an id replaces the one shown under that id, and dismiss(id) takes it away.
  error(title: string, description?: string, id?: string) {
    toast.error(title, { description, id });
  },
  dismiss(id: string) {
    toast.dismiss(id);
  },
  warning(title: string, description?: string) {
    toast.warning(title, { description });
  },
};

// Tells each failed reading of a screen's data once, as a toast titled `title`; `failedAt` is the
// instant of the failure, so that the same failure is not told again at each render.
export function useFailureToast(title: string, error: unknown, failedAt: number) {
  useEffect(() => {
    if (error) notify.error(title, toCommandError(error).message);
    // Only a new failure is told.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [title, failedAt]);
}
