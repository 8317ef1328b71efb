// The server's file system as the folder picker and file viewer see it.
import { api } from "../api";

export interface Entry {
  name: string;
  path: string;
  isDir: boolean;
}

export interface Browse {
  currentPath: string;
  parentPath: string;
  entries: Entry[] | null;
  drives?: string[];
  isValid: boolean;
  error?: string;
}

export interface Validation {
  isValid: boolean;
  exists: boolean;
  isDir: boolean;
  writable: boolean;
  canCreate: boolean;
  error?: string;
}

export interface FileContent {
  content: string;
  isBinary: boolean;
  truncated: boolean;
}

const q = encodeURIComponent;

export const files = {
  browse: (path: string, signal?: AbortSignal) => api<Browse>("GET", `/files/browse?path=${q(path)}`, undefined, signal),
  validate: (path: string, signal?: AbortSignal) => api<Validation>("GET", `/files/validate?path=${q(path)}`, undefined, signal),
  // The folder `name` inside the existing folder `path`.
  createFolder: (path: string, name: string) => api("POST", "/files/folder", { path, name }),
  // A file's text, by its path below basePath.
  content: (basePath: string, path: string, signal?: AbortSignal) =>
    api<FileContent>("GET", `/files/content?basePath=${q(basePath)}&path=${q(path)}`, undefined, signal),
};
