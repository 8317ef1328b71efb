// Small pieces every page uses.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { ApiError, errorText } from "./api";
import { navigate } from "./router";

export function Link({ to, children, className }: { to: string; children: ReactNode; className?: string }) {
  return (
    <a
      href={to}
      className={className}
      onClick={(e) => {
        if (e.metaKey || e.ctrlKey || e.button !== 0) return;
        e.preventDefault();
        navigate(to);
      }}
    >
      {children}
    </a>
  );
}

export function ErrorText({ error }: { error: string | null }) {
  return error ? (
    <div className="error" role="alert">
      {error}
    </div>
  ) : null;
}

// Loads data when `deps` change and on reload(); the last error is kept for
// display. Latest wins: starting a load aborts the one before it, so a slow
// earlier answer never overwrites a newer one. `deps` are compared by their
// JSON text (ids, filters), and the linter checks them like an effect's.
export function useLoad<T>(load: (signal: AbortSignal) => Promise<T>, deps: unknown[]) {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notFound, setNotFound] = useState(false);
  const [tick, setTick] = useState(0);
  const latest = useRef(load);
  useEffect(() => {
    latest.current = load;
  });
  const key = JSON.stringify(deps);
  useEffect(() => {
    const ctl = new AbortController();
    latest.current(ctl.signal).then(
      (d) => {
        if (ctl.signal.aborted) return;
        setData(d);
        setError(null);
        setNotFound(false);
      },
      (e) => {
        if (ctl.signal.aborted) return;
        setError(errorText(e));
        setNotFound(isNotFound(e));
      },
    );
    return () => ctl.abort();
  }, [key, tick]);
  const reload = useCallback(() => setTick((t) => t + 1), []);
  return { data, error, notFound, reload };
}

export const isNotFound = (e: unknown): boolean => e instanceof ApiError && e.status === 404;

// What a page says of a record the server does not have (deleted, or a
// mistyped address) in place of the server's own words.
export function Missing({ what, back }: { what: string; back: ReactNode }) {
  return (
    <div className="error" role="alert" data-testid="not-found">
      这个{what}不存在，可能已被删除。{back}
    </div>
  );
}

// Calls `reload` whenever `key` changes after the first render: a list
// that follows what another part of the page learnt (the waiting tasks).
export function useReloadOn(reload: () => void, key: unknown) {
  const mounted = useRef(false);
  useEffect(() => {
    if (mounted.current) reload();
    mounted.current = true;
  }, [reload, key]);
}

// Runs an action, shows its error beside the control, and says whether it
// succeeded so the caller clears its inputs only then.
export function useAction() {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const act = useCallback(async (f: () => Promise<unknown>): Promise<boolean> => {
    setBusy(true);
    try {
      await f();
      setError(null);
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    } finally {
      setBusy(false);
    }
  }, []);
  return { error, busy, act, setError };
}

// Counts read with their digits grouped: "3,000,000".
export const grouped = (n: number): string => n.toLocaleString("en-US");

export function formatTime(t?: string): string {
  if (!t) return "";
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? t : d.toLocaleString("zh-CN", { hour12: false });
}
