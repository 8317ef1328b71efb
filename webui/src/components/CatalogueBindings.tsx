// Binding catalogue assets to agent roles, from either side: a role's panel
// lists every kind, an asset's panel lists the roles.
import { useState } from "react";
import { agents, type AgentRole } from "../client/agents";
import { BIND_KINDS, bindOne, rolesBoundTo, type BindKind } from "../client/bindings";
import { ErrorText, useAction, useLoad } from "../ui";

export function RoleBindings({ role, onClose }: { role: AgentRole; onClose?: () => void }) {
  return (
    <div className="card catalogue" data-testid="role-bindings">
      <h3>
        “{role.name}”的绑定
        {onClose && (
          <button type="button" className="small" onClick={onClose}>
            关闭
          </button>
        )}
      </h3>
      {BIND_KINDS.map((k) => (
        <KindBindings key={k.key} kind={k} ownerId={role.id} />
      ))}
    </div>
  );
}

// One kind's assets bound to an owner (a role, or a command or subagent for
// its skills): chips to unbind, a choice to bind one more.
export function KindBindings({ kind, ownerId }: { kind: BindKind; ownerId: string }) {
  const bound = useLoad(() => kind.bound(ownerId), [kind, ownerId]);
  const choices = useLoad(() => kind.list(), [kind]);
  const [chosen, setChosen] = useState("");
  const change = useAction();
  const boundIds = new Set((bound.data ?? []).map((a) => a.id));
  const free = (choices.data ?? []).filter((a) => !boundIds.has(a.id));

  return (
    <div className="binding-kind" data-testid={`bound-${kind.key}`}>
      <strong>{kind.label}</strong>
      <ErrorText error={bound.error ?? choices.error} />
      <span className="chips">
        {(bound.data ?? []).map((a) => (
          <span key={a.id} className="chip">
            {a.name}
            <button
              type="button"
              className="linkish"
              aria-label={`解除${kind.label}“${a.name}”`}
              disabled={change.busy}
              onClick={() => void change.act(() => kind.unbind(ownerId, a.id)).then((ok) => ok && bound.reload())}
            >
              ×
            </button>
          </span>
        ))}
        {bound.data?.length === 0 && <span className="muted">（无）</span>}
      </span>
      <form
        className="form inline"
        onSubmit={(e) => {
          e.preventDefault();
          if (!chosen) return;
          void change.act(() => bindOne(kind, ownerId, chosen)).then((ok) => {
            if (!ok) return;
            setChosen("");
            bound.reload();
          });
        }}
      >
        <select aria-label={`选择要绑定的${kind.label}`} value={chosen} onChange={(e) => setChosen(e.target.value)}>
          <option value="">（选择{kind.label}）</option>
          {free.map((a) => (
            <option key={a.id} value={a.id}>
              {a.name}
            </option>
          ))}
        </select>
        <button type="submit" className="small" disabled={!chosen || change.busy}>
          {change.busy ? "处理中…" : `绑定${kind.label}`}
        </button>
      </form>
      <ErrorText error={change.error} />
    </div>
  );
}

// The roles one asset is bound to, with binding to another role.
export function AssetRoles({ kind, assetId }: { kind: BindKind; assetId: string }) {
  const bound = useLoad(() => rolesBoundTo(kind, assetId), [kind, assetId]);
  const roles = useLoad((signal) => agents.list(signal), []);
  const [roleId, setRoleId] = useState("");
  const change = useAction();
  const boundIds = new Set((bound.data ?? []).map((r) => r.id));

  return (
    <div className="card" data-testid="asset-roles">
      <h3>绑定的 Agent 角色</h3>
      <ErrorText error={bound.error ?? roles.error} />
      <ul className="files">
        {(bound.data ?? []).map((r) => (
          <li key={r.id}>
            {r.name} <span className="mono muted">{r.role}</span>
            <button
              type="button"
              className="small danger"
              disabled={change.busy}
              onClick={() => void change.act(() => kind.unbind(r.id, assetId)).then((ok) => ok && bound.reload())}
            >
              解除绑定
            </button>
          </li>
        ))}
        {bound.data?.length === 0 && <li className="muted">还没有绑定到任何角色</li>}
      </ul>
      <form
        className="form inline"
        onSubmit={(e) => {
          e.preventDefault();
          if (!roleId) return;
          void change.act(() => bindOne(kind, roleId, assetId)).then((ok) => {
            if (!ok) return;
            setRoleId("");
            bound.reload();
          });
        }}
      >
        <label>
          绑定到角色
          <select value={roleId} onChange={(e) => setRoleId(e.target.value)}>
            <option value="">（选择角色）</option>
            {(roles.data ?? [])
              .filter((r) => !boundIds.has(r.id))
              .map((r) => (
                <option key={r.id} value={r.id}>
                  {r.name}
                </option>
              ))}
          </select>
        </label>
        <button type="submit" disabled={!roleId || change.busy}>
          {change.busy ? "绑定中…" : "绑定"}
        </button>
      </form>
      <ErrorText error={change.error} />
    </div>
  );
}
