import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { usePath } from "./router";
import { Link } from "./ui";
import { ProjectsPage } from "./pages/Projects";
import { ProjectDetailPage } from "./pages/ProjectDetail";
import { ThreadPage } from "./pages/ThreadPage";
import { AgentsPage } from "./pages/Agents";
import { BaseAgentsPage } from "./pages/BaseAgents";
import { TeamsPage } from "./pages/Teams";
import { CataloguePage } from "./pages/Catalogue";
import { HumanTasksPage } from "./pages/HumanTasks";
import { DashboardPage } from "./pages/Dashboard";
import { PackagesPage } from "./pages/Packages";
import { MarketsPage } from "./pages/Markets";
import { PreviewsPage } from "./pages/Previews";
import { useWaitingTasks } from "./waiting";
import "./style.css";

const NAV: [string, string][] = [
  ["/", "项目"],
  ["/dashboard", "概览"],
  ["/agents", "Agent 角色"],
  ["/base-agents", "基础 Agent"],
  ["/teams", "团队"],
  ["/catalogue", "资产库"],
  ["/human-tasks", "待办"],
  ["/packages", "包管理"],
  ["/markets", "市场"],
  ["/previews", "预览"],
];

function Page({ path, waiting }: { path: string; waiting: string }) {
  const seg = path.split("/").filter(Boolean);
  if (seg.length === 0) return <ProjectsPage />;
  if (seg[0] === "projects" && seg[1]) return <ProjectDetailPage id={seg[1]} />;
  if (seg[0] === "threads" && seg[1]) return <ThreadPage id={seg[1]} />;
  if (seg[0] === "catalogue") return <CataloguePage tab={seg[1]} id={seg[2]} />;
  switch (seg[0]) {
    case "dashboard":
      return <DashboardPage waiting={waiting} />;
    case "agents":
      return <AgentsPage />;
    case "base-agents":
      return <BaseAgentsPage />;
    case "teams":
      return <TeamsPage />;
    case "human-tasks":
      return <HumanTasksPage waiting={waiting} />;
    case "packages":
      return <PackagesPage />;
    case "markets":
      return <MarketsPage />;
    case "previews":
      return <PreviewsPage />;
  }
  return <p className="muted">页面不存在</p>;
}

function App() {
  const path = usePath();
  const section = "/" + (path.split("/")[1] ?? "");
  const waiting = useWaitingTasks();
  // On a narrow screen the sections fold into a menu, closed again by any
  // move to another page.
  const [menuOpen, setMenuOpen] = useState(false);
  useEffect(() => setMenuOpen(false), [path]);
  return (
    <div className="app">
      <a
        className="skip-link"
        href="#main"
        onClick={(e) => {
          e.preventDefault();
          document.getElementById("main")?.focus();
        }}
      >
        跳到正文
      </a>
      <nav aria-label="主导航" className={menuOpen ? "open" : ""}>
        <div className="brand">Orbana</div>
        <button
          type="button"
          className="menu-toggle"
          aria-expanded={menuOpen}
          aria-controls="nav-links"
          onClick={() => setMenuOpen(!menuOpen)}
        >
          {menuOpen ? "收起菜单" : "菜单"}
          {waiting.length > 0 && (
            <span className="badge" role="img" aria-label={`${waiting.length} 个待回答`}>
              {waiting.length}
            </span>
          )}
        </button>
        <div className="nav-links" id="nav-links">
          {NAV.map(([to, label]) => (
            <Link key={to} to={to} className={section === to || (to === "/" && /^\/(projects|threads)/.test(path)) ? "active" : ""}>
              {label}
              {to === "/human-tasks" && waiting.length > 0 && (
                <span className="badge" role="img" data-testid="waiting-badge" aria-label={`${waiting.length} 个待回答`}>
                  {waiting.length}
                </span>
              )}
            </Link>
          ))}
        </div>
      </nav>
      <main id="main" tabIndex={-1}>
        <Page path={path} waiting={waiting.map((t) => t.id).join(",")} />
      </main>
    </div>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
