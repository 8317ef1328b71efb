// Drives the real installer page by its visible texts, as a person would,
// and reports each milestone on the program's standard output through the
// test build's "orbanaTest" handler. The test prepends
//   const E2E = { phase, dir, port, keep };
// phase: "install" (a fresh run into dir, typing port), "upgrade",
// "reinstall" (into dir, keeping the data), "launcher" (start, wait for the
// test, stop) or "uninstall" (keeping the data when keep is set); the
// failure views: "installFails" (a fresh run into dir, which cannot be
// made, with an offline tool install and a rejected port on the way),
// "startFails" (a launcher whose start is refused) and "uninstallFails"
// (an uninstall of a folder that is gone). A failure view is reported as
// the texts it shows, for the test to compare.
// Every wait ends on its condition and is bounded (CAP, sized for a heavily
// loaded machine); a step that fails reports "FAILED <reason>".
(() => {
  if (window.__orbanaDriver) return;
  window.__orbanaDriver = true;
  const test = window.webkit.messageHandlers.orbanaTest;
  const say = (text) => test.postMessage("say:" + text);
  const api = window.__ORBANA__;

  const visible = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";

  // Texts compare without their white space, as a reader sees them.
  const bare = (t) => t.replace(/\s+/g, "");

  // The innermost visible element whose own text is `text`; inside a
  // button when `button` is set.
  function find(text, { button = false } = {}) {
    const want = bare(text);
    const hits = [];
    for (const el of document.body.querySelectorAll("*")) {
      if (bare(el.textContent) !== want || !visible(el)) continue;
      if ([...el.children].some((c) => bare(c.textContent) === want)) continue;
      if (button && !el.closest("button")) continue;
      hits.push(el);
    }
    return hits[0] || null;
  }

  const CAP = 120000;

  function until(what, probe, ms = CAP) {
    return new Promise((resolve, reject) => {
      const end = Date.now() + ms;
      const tick = () => {
        let v = null;
        try { v = probe(); } catch (e) { /* not there yet */ }
        if (v) return resolve(v);
        if (Date.now() > end) return reject(new Error("timed out waiting for " + what));
        setTimeout(tick, 50);
      };
      tick();
    });
  }

  const waitText = (text, opts, ms) => until(JSON.stringify(text), () => find(text, opts), ms);
  // A wizard step is shown once its own heading is (the step list names
  // every step all the time).
  const waitStep = (text, ms) =>
    until("step " + text, () => [...document.querySelectorAll("h2.step-heading")].find((h) => h.textContent === text), ms);

  async function click(text, opts = {}) {
    const el = await waitText(text, opts);
    (el.closest("button") || el).click();
  }

  // Sets a React-controlled input the way typing does.
  async function type(label, value) {
    const input = await until("input " + label, () => document.querySelector(`input[aria-label="${label}"]`));
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  }

  function signal(name) {
    return new Promise((resolve, reject) => {
      window.__orbanaTestResume = (n, ok) => {
        if (n !== name) return;
        if (ok) resolve(); else reject(new Error("no signal " + name));
      };
      test.postMessage("await:" + name);
    });
  }

  const json = (v) => JSON.stringify(v);

  // The policy the browser enforces, as delivered with the document: an
  // inline script is refused and the violation names the whole policy.
  function enforcedPolicy() {
    return new Promise((resolve) => {
      document.addEventListener("securitypolicyviolation", (e) => resolve(e.originalPolicy), { once: true });
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true;";
      document.head.appendChild(s);
      setTimeout(() => resolve(window.__inlineRan ? "inline script ran" : "no violation"), 3000);
    });
  }

  // The configuration step: the port typed (when given) once the step has
  // looked for an existing configuration, and again if the field was
  // replaced under the typing; then the preview must show the port.
  async function configure(port) {
    const previewShowsPort = () => {
      const pre = document.querySelector('[data-testid="config-preview"]');
      return pre && pre.textContent.includes("port: " + E2E.port);
    };
    for (let attempt = 1; ; attempt++) {
      await until("the configuration loaded", () => !find("加载已有配置...") && find("服务端口"));
      if (port) await type("服务端口", String(port));
      try {
        await until("the preview for the port", previewShowsPort, port ? 15000 : CAP);
        break;
      } catch (e) {
        if (!port || attempt === 3) throw e;
      }
    }
  }

  // From "安装" (or its upgrade and reinstall forms) to the closed window.
  async function run(button, done) {
    await click(button, { button: true });
    say("installing");
    const end = await until("the installation's end",
      () => (find("完成", { button: true }) ? "done" : find("重试", { button: true }) ? "failed" : null), 2 * CAP);
    if (end !== "done") {
      const alert = document.querySelector(".ant-alert");
      throw new Error("installation failed: " + (alert ? alert.textContent : "no text"));
    }
    await waitText(done);
    say("installed");
    await click("完成", { button: true });
    await click("关闭安装程序", { button: true });
  }

  async function probes() {
    await waitStep("智能体检测");
    // The dependency table is filled once the four probes are back.
    await until("the probes", () => document.querySelectorAll(".ant-table-row").length === 4);
    await click("下一步", { button: true });
    await waitStep("系统配置");
  }

  async function install() {
    await click("开始安装", { button: true });
    await waitStep("选择安装位置");
    await type("安装目录", E2E.dir);
    await until("the typed folder", () => document.querySelector('input[aria-label="安装目录"]').value === E2E.dir);
    await click("下一步", { button: true });
    await probes();
    await configure(E2E.port);
    await run("安装", "安装完成");
  }

  async function upgrade() {
    await waitText("Orbana 已安装");
    say("check-installed " + json(await api.invoke("check_installed", {})));
    await click("升级");
    await click("开始升级", { button: true });
    await probes();
    // The installed configuration is loaded and kept: no typing.
    await configure(0);
    await run("升级", "升级完成");
  }

  async function reinstall() {
    await waitText("Orbana 已安装");
    await click("重新安装");
    await click("开始重新安装", { button: true });
    await waitStep("选择安装位置");
    await type("安装目录", E2E.dir);
    await waitText("数据将从原目录迁移到新目录");
    const keep = document.querySelector('input[type="checkbox"]');
    if (!keep || !keep.checked) throw new Error("keeping the data is not preset");
    await click("下一步", { button: true });
    await probes();
    // The port comes from the installed configuration, not from typing.
    await configure(0);
    await run("重新安装", "重新安装完成");
  }
  async function launcher() {
    say("launcher-mode " + json(await api.invoke("is_launcher_mode", {})));
    say("check-installed " + json(await api.invoke("check_installed", {})));
    say("policy " + json(await enforcedPolicy()));
    await click("启动服务", { button: true });
    await waitText("运行中");
    await waitText("停止服务", { button: true });
    say("running");
    await signal("checked");
    await click("停止服务", { button: true });
    await waitText("已停止");
    await waitText("启动服务", { button: true });
    say("stopped");
    await closeWindow();
  }

  async function closeWindow() {
    const close = await until("the close button", () => document.querySelector('button[aria-label="关闭窗口"]'));
    close.click();
  }

  const textOf = (selector) => {
    const el = document.querySelector(selector);
    return el ? el.textContent : null;
  };
  // The texts of the view's buttons on screen (the title bar's aside), in
  // page order.
  const buttons = () =>
    [...document.querySelectorAll("button:not(.title-bar-btn)")].filter(visible).map((b) => bare(b.textContent));
  // The short notification on screen, once one is.
  const notification = () => until("a notification", () => textOf(".ant-message-notice-content"));

  // What the installation view shows once it has failed.
  function failedInstallation() {
    const notice = document.querySelector(".ant-alert-error");
    const lines = notice ? [...notice.querySelectorAll(".ant-alert-description > div")].map((d) => d.textContent) : [];
    return {
      title: textOf("h2"),
      intro: textOf("h2 + p"),
      notice: notice ? notice.querySelector(".ant-alert-message").textContent : null,
      lines,
      overall: !!document.querySelector('[data-testid="overall"]'),
      copy: document.querySelector('[data-step="copy"]').dataset.status,
      buttons: buttons(),
    };
  }

  async function installFails() {
    await click("开始安装", { button: true });
    await waitStep("选择安装位置");
    await type("安装目录", E2E.dir);
    await until("the typed folder", () => document.querySelector('input[aria-label="安装目录"]').value === E2E.dir);
    await click("下一步", { button: true });
    await waitStep("智能体检测");
    await until("the probes", () => document.querySelectorAll(".ant-table-row").length === 4);
    // The registry is out of reach: installing Claude CLI fails.
    const claude = [...document.querySelectorAll(".ant-table-row")].find((r) => r.firstChild.textContent === "Claude CLI");
    const install = claude && [...claude.querySelectorAll("button")].find((b) => bare(b.textContent) === "安装");
    if (!install) throw new Error("Claude CLI shows no install button");
    install.click();
    say("dependency " + json(await notification()));
    await click("下一步", { button: true });
    await waitStep("系统配置");
    await until("the configuration loaded", () => !find("加载已有配置...") && find("服务端口"));
    // A port out of range: the preview shows why and nothing else.
    await type("服务端口", "70000");
    const rejected = await until("the rejected preview", () => {
      const pre = document.querySelector('[data-testid="config-preview"]');
      return pre && !pre.textContent.includes("port:") && pre.textContent.startsWith("#") ? pre.textContent : null;
    });
    say("preview " + json(rejected));
    await configure(E2E.port);
    await click("安装", { button: true });
    const first = await until("the failure", () => (find("重试", { button: true }) ? failedInstallation() : null));
    say("install-failed " + json(first));
    await click("重试", { button: true });
    const again = await until("the retry's failure", () => {
      const view = failedInstallation();
      return find("重试", { button: true }) && view.lines[0] !== first.lines[0] ? view : null;
    });
    say("retry-failed " + json(again));
    await closeWindow();
  }

  async function startFails() {
    await waitText("已停止");
    await click("启动服务", { button: true });
    const shown = await notification();
    await waitText("启动服务", { button: true });
    say("start-failed " + json({ notification: shown, status: textOf('[data-testid="service-card"] .ant-tag') }));
    await closeWindow();
  }

  async function uninstallFails() {
    await waitText("Orbana 已安装");
    await click("卸载");
    await click("确认卸载", { button: true });
    await waitText("卸载 Orbana");
    await click("开始卸载", { button: true });
    const box = await until("the error box", () => document.querySelector(".ant-alert-error"));
    say("uninstall-failed " + json({
      title: box.querySelector(".ant-alert-message").textContent,
      description: box.querySelector(".ant-alert-description").textContent,
      rows: [...document.querySelectorAll("[data-row]")].map((r) => [r.dataset.row, r.dataset.status, r.lastElementChild.textContent]),
      buttons: buttons(),
    }));
    await click("关闭", { button: true });
    await waitText("Orbana 已安装");
    say("back");
    await click("取消", { button: true });
  }

  async function uninstall() {
    await waitText("Orbana 已安装");
    say("check-installed " + json(await api.invoke("check_installed", {})));
    await click("卸载");
    await click("确认卸载", { button: true });
    await waitText("卸载 Orbana");
    const keep = await waitText("保留用户数据（配置、日志、数据库等）");
    if (!E2E.keep) {
      keep.click();
      await until("the box cleared", () => !document.querySelector(".ant-checkbox-checked"));
    }
    await click("开始卸载", { button: true });
    await waitText("卸载完成");
    say("uninstalled");
    await click("完成", { button: true });
  }

  const phases = { install, upgrade, reinstall, launcher, uninstall, installFails, startFails, uninstallFails };
  say("page " + E2E.phase);
  phases[E2E.phase]().catch((e) => say("FAILED " + (e && e.message ? e.message : String(e))));
})();
