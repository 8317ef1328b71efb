// A folder chosen by browsing the server's file system; every change of the
// path is checked with the server, which says whether it can be used.
import { useEffect, useState } from "react";
import { errorText } from "../api";
import { files, type Browse } from "../client/files";

export function FolderPicker({ value, onChange }: { value: string; onChange: (path: string) => void }) {
  const [browse, setBrowse] = useState<Browse | null>(null);
  const [open, setOpen] = useState(false);
  const [check, setCheck] = useState<string>("");
  const [error, setError] = useState<string | null>(null);

  const go = (path: string) =>
    files.browse(path).then(
      (b) => {
        setBrowse(b);
        setError(b.error ?? null);
      },
      (e) => setError(errorText(e)),
    );

  useEffect(() => {
    if (!value) {
      setCheck("");
      return;
    }
    let live = true;
    const t = setTimeout(() => {
      files.validate(value).then(
        (v) => {
          if (!live) return;
          if (!v.isValid) setCheck(v.error || "路径无效");
          else if (v.exists && v.isDir) setCheck(v.writable ? "文件夹可用" : "文件夹不可写");
          else if (v.exists) setCheck("这是一个文件，不是文件夹");
          else setCheck(v.canCreate ? "文件夹不存在，将自动创建" : "文件夹不存在且无法创建");
        },
        (e) => live && setCheck(errorText(e)),
      );
    }, 250);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [value]);

  return (
    <div className="picker">
      <label>
        本地文件夹
        <input name="localPath" className="mono" value={value} onChange={(e) => onChange(e.target.value)} />
      </label>
      <button
        type="button"
        onClick={() => {
          setOpen(!open);
          if (!open) void go(value);
        }}
      >
        {open ? "收起" : "浏览…"}
      </button>
      {check && <span className="hint" data-testid="path-check">{check}</span>}
      {open && browse && (
        <div className="browser">
          <div className="mono">{browse.currentPath || "（根）"}</div>
          <ul>
            {browse.parentPath && browse.parentPath !== browse.currentPath && (
              <li>
                <button type="button" className="linkish" onClick={() => void go(browse.parentPath)}>
                  上一级
                </button>
              </li>
            )}
            {(browse.drives ?? []).map((d) => (
              <li key={d}>
                <button type="button" className="linkish" onClick={() => void go(d)}>
                  {d}
                </button>
              </li>
            ))}
            {(browse.entries ?? [])
              .filter((e) => e.isDir)
              .map((e) => (
                <li key={e.path}>
                  <button type="button" className="linkish" onClick={() => void go(e.path)}>
                    {e.name}/
                  </button>
                </li>
              ))}
          </ul>
          <button type="button" onClick={() => onChange(browse.currentPath)}>
            选择此文件夹
          </button>
        </div>
      )}
      {error && <div className="error">{error}</div>}
    </div>
  );
}
