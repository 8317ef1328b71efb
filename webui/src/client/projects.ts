// Projects: a folder on the server's machine the agents work in, and the
// files in it.
import { api } from "../api";

export interface Project {
  id: string;
  name: string;
  description?: string;
  localPath: string;
  workflowTemplateId?: string;
  status: string;
  createdAt: string;
}

export interface ProjectInput {
  name: string;
  description: string;
  localPath?: string;
  workflowTemplateId?: string;
}

export interface FileInfo {
  name: string;
  path: string;
  isDir: boolean;
  size: number;
}

export interface FileList {
  path: string;
  files: FileInfo[] | null;
  hasMore: boolean;
}

// Without a team the project keeps none: the key is left out, not sent empty.
const withTeam = ({ workflowTemplateId, ...rest }: ProjectInput) => (workflowTemplateId ? { ...rest, workflowTemplateId } : rest);

export const projects = {
  list: (signal?: AbortSignal) => api<Project[]>("GET", "/projects", undefined, signal),
  get: (id: string, signal?: AbortSignal) => api<Project>("GET", `/projects/${id}`, undefined, signal),
  create: (body: ProjectInput) => api<Project>("POST", "/projects", withTeam(body)),
  update: (id: string, body: ProjectInput) => api<Project>("PUT", `/projects/${id}`, withTeam(body)),
  remove: (id: string) => api("DELETE", `/projects/${id}`),
  // One folder of the project, by its path below the project's folder.
  files: (id: string, path: string, signal?: AbortSignal) =>
    api<FileList>("GET", `/projects/${id}/files?path=${encodeURIComponent(path)}`, undefined, signal),
};
