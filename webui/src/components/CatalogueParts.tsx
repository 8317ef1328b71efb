// Pieces the catalogue's tabs share: a paged, filtered list; the search box
// and pager over it; a delete button that asks first; a labelled choice; a
// write-only secret field.
import { useState } from "react";
import type { Paged } from "../client/catalogue";
import { useAction, useLoad } from "../ui";

const LIST_SIZE = 20;

// One page of a resource's list, filtered by the non-empty values of
// `filters` (query keys to values). A change of filter starts again at page
// one.
export function usePagedList<T>(source: Paged<T>, filters: Record<string, string>) {
  const query = new URLSearchParams();
  for (const [k, v] of Object.entries(filters)) if (v) query.set(k, v);
  const filterKey = query.toString();
  const [at, setAt] = useState({ filterKey, page: 1 });
  const page = at.filterKey === filterKey ? at.page : 1;
  query.set("page", String(page));
  query.set("page_size", String(LIST_SIZE));
  const qs = query.toString();
  const list = useLoad((signal) => source.page(new URLSearchParams(qs), signal), [source, qs]);
  return {
    ...list,
    items: list.data?.data ?? [],
    pager: <Pager page={page} total={list.data?.total ?? 0} onPage={(p) => setAt({ filterKey, page: p })} />,
  };
}

function Pager({ page, total, onPage }: { page: number; total: number; onPage: (p: number) => void }) {
  const pages = Math.max(1, Math.ceil(total / LIST_SIZE));
  if (pages <= 1) return null;
  return (
    <div className="pager">
      <button type="button" className="small" disabled={page <= 1} onClick={() => onPage(page - 1)}>
        上一页
      </button>
      <span className="muted">
        第 {page} / {pages} 页，共 {total} 条
      </span>
      <button type="button" className="small" disabled={page >= pages} onClick={() => onPage(page + 1)}>
        下一页
      </button>
    </div>
  );
}

export function SearchBox({ value, onChange, placeholder }: { value: string; onChange: (v: string) => void; placeholder?: string }) {
  return (
    <label>
      搜索
      <input type="search" value={value} onChange={(e) => onChange(e.target.value)} placeholder={placeholder} />
    </label>
  );
}

// Deletes after the person confirms; the refusal shows where `action`'s
// error is drawn.
export function DeleteButton({
  question,
  action,
  remove,
  onDone,
  label = "删除",
}: {
  question: string;
  action: ReturnType<typeof useAction>;
  remove: () => Promise<unknown>;
  onDone: () => void;
  label?: string;
}) {
  return (
    <button
      type="button"
      className="danger"
      disabled={action.busy}
      onClick={() => {
        if (confirm(question)) void action.act(remove).then((ok) => ok && onDone());
      }}
    >
      {label}
    </button>
  );
}

// A labelled select over [value, label] pairs, with an "all" entry when given.
export function Choice({
  label,
  value,
  onChange,
  options,
  all,
}: {
  label: string;
  value: string;
  onChange: (v: string) => void;
  options: [string, string][];
  all?: string;
}) {
  return (
    <label>
      {label}
      <select value={value} onChange={(e) => onChange(e.target.value)}>
        {all !== undefined && <option value="">{all}</option>}
        {options.map(([k, l]) => (
          <option key={k} value={k}>
            {l}
          </option>
        ))}
      </select>
    </label>
  );
}

// An access token: sent on creation, never shown again by the server.
export function SecretInput({ value, onChange }: { value: string; onChange: (v: string) => void }) {
  return (
    <label>
      访问令牌（只写入，不再显示）
      <input type="password" autoComplete="off" value={value} onChange={(e) => onChange(e.target.value)} />
    </label>
  );
}
