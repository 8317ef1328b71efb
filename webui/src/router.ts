// Paths in the address bar without a routing library: the server answers
// every path without a route with index.html, so deep links load the page.
import { useEffect, useState } from "react";

const listeners = new Set<() => void>();

// `state` rides along in the history entry for the page to read once
// (history.state), e.g. where focus should start.
export function navigate(path: string, state: unknown = null): void {
  if (path === location.pathname) return;
  history.pushState(state, "", path);
  listeners.forEach((l) => l());
}

export function usePath(): string {
  const [path, setPath] = useState(location.pathname);
  useEffect(() => {
    const update = () => setPath(location.pathname);
    listeners.add(update);
    window.addEventListener("popstate", update);
    return () => {
      listeners.delete(update);
      window.removeEventListener("popstate", update);
    };
  }, []);
  return path;
}
