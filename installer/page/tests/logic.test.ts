import { describe, expect, it } from "vitest";
import { durationText, elapsedText, freeSpaceText } from "../src/logic/format";
import { applyProgress, buildInstallConfig, initialProgress, overall } from "../src/logic/install";
import { dataDirText, diskQueryPath, platformFrom, WINDOWS_PLATFORM } from "../src/logic/platform";
import { parsePort } from "../src/logic/port";
import { failRunning, initialRows, setRow, uninstallPercent } from "../src/logic/uninstall";
import { hasBack, initialConfig, nextStep, position, prevStep, stepLabels, type InstallType } from "../src/logic/wizard";

const LINUX = platformFrom({ os: "linux", defaultInstallDir: "/home/u/Orbana", sep: "/" });

describe("disk query path", () => {
  it.each([
    ["C:\\Program Files\\Orbana", "C:"],
    ["d:/apps/orbana", "D:"],
    ["z:\\", "Z:"],
    ["apps\\orbana", null],
    ["\\\\server\\share\\orbana", null],
    ["C:relative", null],
    ["1:\\x", null],
    ["", null],
    ["   ", null],
  ])("windows %j asks %j", (dir, want) => {
    expect(diskQueryPath(dir, WINDOWS_PLATFORM)).toBe(want);
  });

  it.each([
    ["/home/u/Orbana", "/home/u/Orbana"],
    ["/", "/"],
    ["home/u/Orbana", null],
    ["C:\\Program Files\\Orbana", null],
    ["", null],
    ["  ", null],
  ])("linux %j asks %j", (dir, want) => {
    expect(diskQueryPath(dir, LINUX)).toBe(want);
  });

  it("platform record falls back to Windows and keeps the shell's values", () => {
    expect(platformFrom(undefined)).toEqual(WINDOWS_PLATFORM);
    expect(platformFrom({ os: "windows" })).toEqual(WINDOWS_PLATFORM);
    expect(LINUX).toEqual({ os: "linux", defaultInstallDir: "/home/u/Orbana", sep: "/" });
    expect(dataDirText("D:\\Apps\\Orbana", WINDOWS_PLATFORM)).toBe("D:\\Apps\\Orbana\\data");
    expect(dataDirText("/opt/Orbana", LINUX)).toBe("/opt/Orbana/data");
  });
});

describe("texts", () => {
  it.each([
    [0, "未知"],
    [1024 * 1024 * 1024 * 1.5, "1.5 GB"],
    [1024 * 1024 * 1024 * 100, "100.0 GB"],
    [50 * 1024 * 1024, "0.0 GB"],
  ])("free space %d reads %s", (bytes, want) => {
    expect(freeSpaceText(bytes)).toBe(want);
  });

  it.each([
    [0, "<1分钟"],
    [59, "<1分钟"],
    [60, "1分钟"],
    [300, "5分钟"],
    [3599, "59分钟"],
    [3600, "1小时0分钟"],
    [3660, "1小时1分钟"],
    [7500, "2小时5分钟"],
    [90000, "25小时0分钟"],
  ])("duration %d reads %s", (s, want) => {
    expect(durationText(s)).toBe(want);
  });

  it("elapsed time has one decimal", () => {
    expect(elapsedText(1000, 3300)).toBe("2.3s");
    expect(elapsedText(5, 5)).toBe("0.0s");
  });
});

describe("port field", () => {
  it.each([
    ["", 26305],
    ["abc", 26305],
    ["0", 26305],
    ["8080", 8080],
    ["8080x", 8080],
    [" 9000", 9000],
    ["-5", -5],
    ["70000", 70000],
    ["65535", 65535],
    ["65536", 65536],
    ["-", 26305],
  ])("%j gives %d", (text, port) => {
    expect(parsePort(text)).toBe(port);
  });
});

describe("wizard sequences", () => {
  const walk = (type: InstallType) => {
    const forward = [1 as const];
    let s = forward[0] as 1 | 2 | 3 | 4;
    while (s < 4) forward.push((s = nextStep(type, s)) as never);
    return forward;
  };

  it.each([
    ["fresh", [1, 2, 3, 4], ["欢迎", "目录选择", "智能体检测", "系统配置"]],
    ["reinstall", [1, 2, 3, 4], ["欢迎", "目录选择", "智能体检测", "系统配置"]],
    ["upgrade", [1, 3, 4], ["欢迎", "智能体检测", "系统配置"]],
  ] as const)("%s goes through %j", (type, steps, labels) => {
    expect(walk(type)).toEqual(steps);
    expect(stepLabels(type)).toEqual(labels);
    expect(steps.map((s) => position(type, s))).toEqual(steps.map((_, i) => i + 1));
    expect(steps.slice(1).map((s) => prevStep(type, s))).toEqual(steps.slice(0, -1));
  });

  it("offers back only where the sequence has one to show", () => {
    expect([1, 2, 3, 4].map((s) => hasBack("fresh", s as 1))).toEqual([false, true, true, true]);
    expect([1, 3, 4].map((s) => hasBack("upgrade", s as 1))).toEqual([false, false, true]);
    expect(nextStep("fresh", 4)).toBe(4);
    expect(prevStep("upgrade", 1)).toBe(1);
  });
});

describe("start_installation record", () => {
  const base = { ...initialConfig("C:\\Program Files\\Orbana"), keepData: false };

  it("fills port and database when the wizard left them unset", () => {
    expect(buildInstallConfig(base, "fresh", "D:\\Old", "2.0.0")).toStrictEqual({
      installDir: "C:\\Program Files\\Orbana",
      installMode: "install",
      installType: "fresh",
      keepData: false,
      database: { type: "sqlite" },
      serverPort: 26305,
      createShortcut: true,
      newVersion: "2.0.0",
    });
    expect(buildInstallConfig({ ...base, serverPort: 0 }, "fresh", "", "1").serverPort).toBe(26305);
  });

  it("carries the wizard's values and the old folder only in a reinstall", () => {
    const config = { ...base, serverPort: 8080, database: { type: "sqlite" }, configYaml: "server:\n  port: 8080\n" };
    const re = buildInstallConfig(config, "reinstall", "D:\\Old", "1.2.3");
    expect(re).toMatchObject({ installMode: "reinstall", installType: "reinstall", oldInstallDir: "D:\\Old", serverPort: 8080 });
    expect(re.configYaml).toBe("server:\n  port: 8080\n");
    const up = buildInstallConfig(config, "upgrade", "D:\\Old", "1.2.3");
    expect(up.installMode).toBe("upgrade");
    expect("oldInstallDir" in up).toBe(false);
    for (const key of ["dependencies", "currentVersion", "launchNow"]) expect(key in re).toBe(false);
  });
});

describe("progress reducer", () => {
  it("keeps the first start time across repeated running events and ends on registry", () => {
    let s = initialProgress("upgrade");
    s = applyProgress(s, { step: "prepare", status: "running", progress: 0, message: "a" }, 100);
    s = applyProgress(s, { step: "prepare", status: "running", progress: 10, message: "b" }, 200);
    expect(s.rows[0]).toMatchObject({ status: "running", progress: 10, message: "b", startTime: 100, endTime: undefined });
    s = applyProgress(s, { step: "prepare", status: "success" }, 900);
    expect(s.rows[0]).toMatchObject({ status: "success", progress: 0, message: undefined, startTime: 100, endTime: 900 });
    s = applyProgress(s, { step: "registry", status: "success", progress: 98 }, 1000);
    expect(s.complete).toBe(true);
    expect(s.starting).toBe(false);
    s = applyProgress(s, { step: "complete", status: "success", progress: 100 }, 1100);
    expect(s.eventLog).toEqual(["prepare:running", "prepare:running", "prepare:success", "registry:success", "complete:success"]);
    expect(overall(s.rows)).toEqual({ done: 2, total: 8, percent: 25 });
  });

  it("a success without a running event has no start time", () => {
    const s = applyProgress(initialProgress("reinstall"), { step: "migratedata", status: "success", message: "未保留数据" }, 50);
    const row = s.rows.find((r) => r.step === "migratedata")!;
    expect(row).toMatchObject({ status: "success", startTime: undefined, endTime: 50, message: "未保留数据" });
    expect(s.rows.map((r) => r.step)).toHaveLength(10);
  });
});

describe("uninstall rows", () => {
  it("a failure marks only the running row and keeps its text", () => {
    let rows = setRow(setRow(initialRows(), "stop", "running"), "stop", "success");
    rows = setRow(rows, "files", "running");
    expect(uninstallPercent(rows)).toBe(25);
    rows = failRunning(rows);
    expect(rows.map((r) => [r.status, r.message])).toEqual([
      ["success", "服务已停止"],
      ["failed", "正在删除程序文件..."],
      ["pending", "清理注册表"],
      ["pending", "删除快捷方式"],
    ]);
  });
});
