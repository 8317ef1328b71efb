// The page of every preview the server runs.
import { useEffect, useState } from "react";
import { previews, type Preview } from "../client/previews";
import { PreviewList, replacePreview } from "../components/Previews";
import { ErrorText, useAction, useLoad } from "../ui";

export function PreviewsPage() {
  const [items, setItems] = useState<Preview[] | null>(null);
  const load = useAction();
  const docker = useLoad((signal) => previews.dockerAvailable(signal), []);
  const reload = () => void load.act(async () => setItems(await previews.list()));
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(reload, []);
  return (
    <section>
      <h2>预览</h2>
      <p className="muted">
        Docker：{docker.error ? "无法检查" : docker.data === null ? "检查中…" : docker.data ? "可用" : "不可用（只能以本地进程运行预览）"}
      </p>
      <button type="button" disabled={load.busy} onClick={reload}>
        {load.busy ? "正在刷新…" : "刷新"}
      </button>
      <ErrorText error={load.error} />
      {items && (
        <div className="card">
          <PreviewList items={items} onChange={(p) => setItems((cur) => replacePreview(cur ?? [], p))} />
        </div>
      )}
    </section>
  );
}
