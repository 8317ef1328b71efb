// The asset catalogue: one page whose tabs switch between the kinds; each
// asset has its own address below its kind's (/catalogue/<kind>/<id>).
import type { ReactNode } from "react";
import { Link } from "../ui";
import { SkillDetail, SkillsTab } from "./CatalogueSkills";
import { MarkdownAssetDetail, MarkdownAssetsTab, MARKDOWN_KINDS } from "./CatalogueMarkdown";
import { SettingsDetail, SettingsTab } from "./CatalogueSettings";
import { KnowledgeTab } from "./CatalogueKnowledge";
import { RegistriesTab } from "./CatalogueRegistries";

const TABS: [string, string][] = [
  ["skills", "技能"],
  ["subagents", "子代理"],
  ["commands", "命令"],
  ["rules", "规约"],
  ["settings", "配置包"],
  ["knowledge", "知识库"],
  ["registries", "技能注册表"],
];

export function CataloguePage({ tab = "skills", id }: { tab?: string; id?: string }) {
  let body: ReactNode = <p className="muted">页面不存在</p>;
  const md = MARKDOWN_KINDS.find((k) => k.key === tab);
  if (tab === "skills") body = id ? <SkillDetail id={id} /> : <SkillsTab />;
  else if (md) body = id ? <MarkdownAssetDetail kind={md} id={id} /> : <MarkdownAssetsTab key={md.key} kind={md} />;
  else if (tab === "settings") body = id ? <SettingsDetail id={id} /> : <SettingsTab />;
  else if (tab === "knowledge") body = <KnowledgeTab />;
  else if (tab === "registries") body = <RegistriesTab />;
  return (
    <section className="catalogue">
      <h2>资产库</h2>
      <div className="tabs catalogue-tabs">
        {TABS.map(([key, label]) => (
          <Link key={key} to={`/catalogue/${key}`} className={key === tab ? "tab active" : "tab"}>
            {label}
          </Link>
        ))}
      </div>
      {body}
    </section>
  );
}
