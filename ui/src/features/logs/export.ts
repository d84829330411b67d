// Writes the listed log lines to a text file: through the shell's save dialog in the desktop
// application, as a download of the page where there is no such dialog (the web shell).
import { transport } from '@/lib/bridge';
import type { LogEntry } from '@/lib/types';
import { exportFileName, exportText } from './log-lines';

function download(name: string, contents: string) {
  const url = URL.createObjectURL(new Blob([contents], { type: 'text/plain;charset=utf-8' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.style.display = 'none';
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// Resolves true once written, false when the user closed the dialog without choosing a file.
export async function saveLogExport(
  entries: readonly LogEntry[],
  jobNames: ReadonlyMap<number, string>,
  today: Date,
): Promise<boolean> {
  const contents = exportText(entries, jobNames);
  const defaultName = exportFileName(today);
  const dialog = transport().dialog;
  if (!dialog) {
    download(defaultName, contents);
    return true;
  }
  const chosen = await dialog.saveTextFile({
    title: 'Exporter le journal',
    defaultName,
    filters: [{ name: 'Texte', extensions: ['txt'] }],
    contents,
  });
  return chosen !== null;
}
