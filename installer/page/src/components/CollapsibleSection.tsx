import { useState, type ReactNode } from "react";

interface Props {
  title: string;
  defaultCollapsed?: boolean;
  children: ReactNode;
}

/** A titled card whose body folds away; a click on the header toggles it. */
export function CollapsibleSection({ title, defaultCollapsed = false, children }: Props) {
  const [collapsed, setCollapsed] = useState(defaultCollapsed);
  return (
    <section className="collapsible">
      <div className="collapsible-header" onClick={() => setCollapsed((c) => !c)}>
        <span>{title}</span>
        <span className="collapsible-arrow" style={{ transform: collapsed ? "rotate(-90deg)" : "none" }}>
          ▼
        </span>
      </div>
      {!collapsed && <div className="collapsible-body">{children}</div>}
    </section>
  );
}
