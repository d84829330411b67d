// A restore point's catalogue as a folder tree. The back end lists entries by path, byte by byte,
// so every folder's entries follow each other: a folder is a range of the list, which makes its
// counts, its size and "is it selected" a matter of one pass over that range.
import type { RestoreFile } from '@/lib/types';

export interface FolderNode {
  path: string; // "" for the point itself, else "a/b" without a trailing slash
  name: string;
  start: number; // first entry beneath it
  end: number; // one past the last
  bytes: number;
  folders: string[]; // paths of the folders directly inside, by name
  files: number[]; // indexes of the entries directly inside, by name
}

export interface CatalogTree {
  files: RestoreFile[];
  folders: Map<string, FolderNode>;
}

export type CatalogRow = { kind: 'folder'; folder: FolderNode } | { kind: 'file'; index: number };

const collator = new Intl.Collator('fr', { sensitivity: 'base', numeric: true });

const lastSegment = (path: string) => path.slice(path.lastIndexOf('/') + 1);

function node(path: string, start: number): FolderNode {
  return { path, name: lastSegment(path), start, end: start, bytes: 0, folders: [], files: [] };
}

export function buildCatalogTree(files: RestoreFile[]): CatalogTree {
  const root = node('', 0);
  const folders = new Map<string, FolderNode>([['', root]]);
  files.forEach((file, index) => {
    let parent = root;
    let slash = file.file_path.indexOf('/');
    while (slash !== -1) {
      const path = file.file_path.slice(0, slash);
      let folder = folders.get(path);
      if (!folder) {
        folder = node(path, index);
        folders.set(path, folder);
        parent.folders.push(path);
      }
      parent.end = index + 1;
      parent.bytes += file.file_size;
      parent = folder;
      slash = file.file_path.indexOf('/', slash + 1);
    }
    parent.end = index + 1;
    parent.bytes += file.file_size;
    parent.files.push(index);
  });
  for (const folder of folders.values()) {
    folder.folders.sort((a, b) => collator.compare(lastSegment(a), lastSegment(b)));
    folder.files.sort((a, b) =>
      collator.compare(lastSegment(files[a]!.file_path), lastSegment(files[b]!.file_path)),
    );
  }
  return { files, folders };
}

// Folders first, then files, each by name.
export function folderRows(tree: CatalogTree, path: string): CatalogRow[] {
  const folder = tree.folders.get(path);
  if (!folder) return [];
  return [
    ...folder.folders.map((child) => ({
      kind: 'folder' as const,
      folder: tree.folders.get(child)!,
    })),
    ...folder.files.map((index) => ({ kind: 'file' as const, index })),
  ];
}

// Every entry whose path holds the term, whatever the case, in the list's order.
export function searchRows(tree: CatalogTree, term: string): CatalogRow[] {
  const wanted = term.trim().toLocaleLowerCase('fr');
  if (wanted === '') return [];
  const rows: CatalogRow[] = [];
  tree.files.forEach((file, index) => {
    if (file.file_path.toLocaleLowerCase('fr').includes(wanted)) rows.push({ kind: 'file', index });
  });
  return rows;
}

// The folder's own path first, then each ancestor, the point itself excluded: "a", "a/b".
export function breadcrumbs(path: string): string[] {
  if (path === '') return [];
  const parts = path.split('/');
  return parts.map((_, index) => parts.slice(0, index + 1).join('/'));
}

// One mark per entry; a folder is a range of marks.
export class Selection {
  readonly marks: Uint8Array;
  readonly count: number;

  constructor(marks: Uint8Array, count: number) {
    this.marks = marks;
    this.count = count;
  }

  static empty(size: number): Selection {
    return new Selection(new Uint8Array(size), 0);
  }

  rowState(row: CatalogRow): 'all' | 'some' | 'none' {
    if (row.kind === 'file') return this.marks[row.index] ? 'all' : 'none';
    let marked = 0;
    for (let i = row.folder.start; i < row.folder.end; i += 1) marked += this.marks[i]!;
    const total = row.folder.end - row.folder.start;
    return marked === 0 ? 'none' : marked === total ? 'all' : 'some';
  }

  // Marks or clears every entry of the rows, as one step.
  set(rows: CatalogRow[], on: boolean): Selection {
    const marks = this.marks.slice();
    let count = this.count;
    const mark = (index: number) => {
      if (marks[index] !== (on ? 1 : 0)) {
        marks[index] = on ? 1 : 0;
        count += on ? 1 : -1;
      }
    };
    for (const row of rows) {
      if (row.kind === 'file') mark(row.index);
      else for (let i = row.folder.start; i < row.folder.end; i += 1) mark(i);
    }
    return new Selection(marks, count);
  }

  bytes(files: RestoreFile[]): number {
    let sum = 0;
    this.marks.forEach((marked, index) => {
      if (marked) sum += files[index]!.file_size;
    });
    return sum;
  }

  // The paths to send: none when every entry is marked, so that the whole point is restored.
  paths(files: RestoreFile[]): string[] {
    if (this.count === files.length) return [];
    const paths: string[] = [];
    this.marks.forEach((marked, index) => {
      if (marked) paths.push(files[index]!.file_path);
    });
    return paths;
  }
}

export function rowKey(tree: CatalogTree, row: CatalogRow): string {
  return row.kind === 'folder' ? `${row.folder.path}/` : tree.files[row.index]!.file_path;
}
