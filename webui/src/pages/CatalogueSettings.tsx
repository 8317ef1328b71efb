// Settings packages: a folder of files uploaded as a zip; its page browses
// the folder, shows a file and binds the package to roles.
import { useState } from "react";
import { bindKind } from "../client/bindings";
import { settingsPackages } from "../client/catalogue";
import { navigate } from "../router";
import { ErrorText, Link, formatTime, useAction, useLoad } from "../ui";
import { AssetRoles } from "../components/CatalogueBindings";
import { DeleteButton, SearchBox, usePagedList } from "../components/CatalogueParts";

export function SettingsTab() {
  const [search, setSearch] = useState("");
  const list = usePagedList(settingsPackages, { search });
  const row = useAction();

  return (
    <>
      <div className="form inline">
        <SearchBox value={search} onChange={setSearch} />
      </div>
      <ErrorText error={list.error} />
      <table className="list">
        <thead>
          <tr>
            <th>名称</th>
            <th>说明</th>
            <th>创建时间</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {list.items.map((s) => (
            <tr key={s.id}>
              <td>
                <Link to={`/catalogue/settings/${s.id}`}>{s.name}</Link>
              </td>
              <td className="muted">{s.description}</td>
              <td className="muted">{formatTime(s.createdAt)}</td>
              <td>
                <DeleteButton question={`删除配置包“${s.name}”？`} action={row} remove={() => settingsPackages.remove(s.id)} onDone={list.reload} />
              </td>
            </tr>
          ))}
          {list.data?.data.length === 0 && (
            <tr>
              <td colSpan={4} className="muted">
                没有配置包
              </td>
            </tr>
          )}
        </tbody>
      </table>
      <ErrorText error={row.error} />
      {list.pager}
      <UploadSettings onDone={list.reload} />
    </>
  );
}

function UploadSettings({ onDone }: { onDone: () => void }) {
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  const [file, setFile] = useState<File | null>(null);
  const [input, setInput] = useState(0); // remounts the file input to clear it
  const upload = useAction();
  return (
    <div className="card">
      <h3>上传配置包</h3>
      <form
        className="form"
        onSubmit={(e) => {
          e.preventDefault();
          const form = new FormData();
          form.append("name", name);
          form.append("description", description);
          if (file) form.append("file", file, file.name);
          void upload.act(() => settingsPackages.upload(form)).then((ok) => {
            if (!ok) return;
            setName("");
            setDescription("");
            setFile(null);
            setInput((n) => n + 1);
            onDone();
          });
        }}
      >
        <label>
          配置包名称
          <input value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <label>
          说明
          <input value={description} onChange={(e) => setDescription(e.target.value)} />
        </label>
        <label>
          配置包 zip 文件
          <input key={input} type="file" accept=".zip" onChange={(e) => setFile(e.target.files?.[0] ?? null)} />
        </label>
        <button type="submit" disabled={upload.busy}>
          {upload.busy ? "上传中…" : "上传配置包"}
        </button>
        <ErrorText error={upload.error} />
      </form>
    </div>
  );
}

export function SettingsDetail({ id }: { id: string }) {
  const pkg = useLoad((signal) => settingsPackages.get(id, signal), [id]);
  const remove = useAction();
  const s = pkg.data;
  return (
    <>
      <p>
        <Link to="/catalogue/settings">← 全部配置包</Link>
      </p>
      <ErrorText error={pkg.error} />
      {s && (
        <>
          <h3>配置包：{s.name}</h3>
          {s.description && <p className="muted">{s.description}</p>}
          <SettingsBrowser id={s.id} />
          <AssetRoles kind={bindKind("settings")} assetId={s.id} />
          <DeleteButton
            label="删除配置包"
            question={`删除配置包“${s.name}”？`}
            action={remove}
            remove={() => settingsPackages.remove(s.id)}
            onDone={() => navigate("/catalogue/settings")}
          />
          <ErrorText error={remove.error} />
        </>
      )}
    </>
  );
}

const join = (dir: string, name: string) => (dir ? `${dir}/${name}` : name);

function SettingsBrowser({ id }: { id: string }) {
  const [dir, setDir] = useState("");
  const listing = useLoad((signal) => settingsPackages.directory(id, dir, signal), [id, dir]);
  const [file, setFile] = useState<{ path: string; text: string } | null>(null);
  const read = useAction();
  const parent = dir.includes("/") ? dir.slice(0, dir.lastIndexOf("/")) : "";

  return (
    <div className="card">
      <h3>文件</h3>
      <p className="mono muted">/{dir}</p>
      <ErrorText error={listing.error} />
      <ul className="files" data-testid="settings-files">
        {dir && (
          <li>
            <button type="button" className="linkish" onClick={() => setDir(parent)}>
              ..
            </button>
          </li>
        )}
        {(listing.data?.subdirs ?? []).map((d) => (
          <li key={d.path}>
            <button type="button" className="linkish" onClick={() => setDir(d.path)}>
              {d.name}/
            </button>
          </li>
        ))}
        {(listing.data?.files ?? []).map((f) => {
          const path = join(dir, f.name);
          return (
            <li key={f.name}>
              <button
                type="button"
                className="linkish"
                disabled={read.busy}
                onClick={() => void read.act(async () => setFile({ path, text: await settingsPackages.file(id, path) }))}
              >
                {f.name}
              </button>
              <span className="muted"> · {f.size} 字节</span>
            </li>
          );
        })}
        {listing.data && listing.data.files.length === 0 && listing.data.subdirs.length === 0 && <li className="muted">（空目录）</li>}
      </ul>
      <ErrorText error={read.error} />
      {file && (
        <div data-testid="settings-file">
          <div className="mono">{file.path}</div>
          <pre>{file.text}</pre>
        </div>
      )}
    </div>
  );
}
