// The window's page in headless Chromium with a fake bridge that records
// every call. Serves desktop/web from a small HTTP server on 127.0.0.1,
// renders snapshots, clicks what a user clicks and checks what is shown.
// Screenshots of each screen land in <build-dir>/screenshots/page/ (build/dev
// unless the first argument names another build folder).
import { chromium } from "playwright-core";
import http from "node:http";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
import { execFileSync } from "node:child_process";

const here = path.dirname(fileURLToPath(import.meta.url));
const webDir = path.resolve(here, "../../desktop/web");
const buildDir = path.resolve(process.argv[2] || path.join(here, "../../build/dev"));
const outDir = path.join(buildDir, "screenshots", "page");
const CHROMIUM = process.env.NORV_CHROMIUM || "/usr/bin/chromium";
const AXE_SOURCE = fs.readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// ---- page server: the page's folder only ------------------------------------

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8" };

function startServer() {
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, "http://x").pathname).replace(/^\/+/, "") || "index.html";
    const file = path.resolve(webDir, name);
    if (!file.startsWith(webDir + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] || "application/octet-stream" });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// ---- snapshots -----------------------------------------------------------------

function snapshot(changes = {}) {
  return {
    screen: "loading", server: "norvane.test", platform: "windows", email: null,
    workspaces: [], workspaceCount: 0, workspaceQuery: "", workspaceId: "", workspaceName: null,
    soleWorkspace: false, storageBlocked: false, workspaceReady: false,
    files: [], filesTotal: "0 B", skipped: [], days: 30, expiryOptions: [7, 14, 30, 60, 90],
    progress: null, error: null, canRetry: false, journalFailed: false, url: null, title: null, queued: 0,
    recipients: [], recipientWeight: 0, maxRecipients: 100, picker: null, sentTo: 0,
    update: null, appVersion: "1.0.7", resume: null,
    settings: { speedLimit: null, defaultDays: 30, notifications: true }, history: [],
    ...changes,
  };
}

const FILES = [
  { id: "a".repeat(32), name: "sunum-2026.pdf", size: "1.5 MB" },
  { id: "b".repeat(32), name: "çekim_ham_görüntü_final_son_gerçek_son.mov", size: "2.1 GB" },
];
const WORKSPACES = [
  { id: "ws-1", name: "Pazarlama" },
  { id: "ws-2", name: "Üretim Ekibi" },
  { id: "ws-3", name: "Şirket Arşivi" },
];
const PICKER = {
  kind: "USER", title: "Üyelerden seç", search: "Ad veya e-postada ara", description: "Bu çalışma alanının aktif üyeleri.", empty: "Aktif üye yok.",
  query: "", page: 1, pageCount: 3, count: 45, loading: false, error: null,
  items: [
    { key: "user:1", primary: "Deniz Yılmaz", secondary: "deniz@example.com", disabled: false, added: false, selected: true },
    { key: "user:2", primary: "Ece Kaya", secondary: "ece@example.com", disabled: true, added: true, selected: false },
    { key: "user:3", primary: "Şule Öztürk", secondary: "sule@example.com", disabled: false, added: false, selected: false },
  ],
  selectedCount: 1, total: 6, overLimit: false,
};
const DAY = 86400000;
// Entries of the history as the program gives them; the times are relative to
// the moment the tests run, as the page tells time left by its own clock.
const HISTORY = [
  { id: "h1", sentAt: new Date(Date.now() - DAY).toISOString(), workspace: "Üretim Ekibi", count: 5, size: "2.1 GB",
    names: ["sunum-2026.pdf", "çekim_ham_görüntü_final_son_gerçek_son.mov", "notlar.txt"], url: "https://norvane.test/s/Dün123",
    expiresAt: new Date(Date.now() + 12.5 * DAY).toISOString(), recipients: [] },
  { id: "h2", sentAt: new Date(Date.now() - 3 * DAY).toISOString(), workspace: "Pazarlama", count: 1, size: "12 KB",
    names: ["teklif.pdf"], url: null, expiresAt: null, recipients: ["deniz@example.com", "Tasarım (5 kişi)"] },
  { id: "h3", sentAt: new Date(Date.now() - 40 * DAY).toISOString(), workspace: "Pazarlama", count: 1, size: "1 MB",
    names: ["eski.zip"], url: "https://norvane.test/s/Eski", expiresAt: new Date(Date.now() - 10 * DAY).toISOString(), recipients: [] },
];
const SELECT_READY = {
  screen: "select", email: "ayşe@örnek.com.tr", workspaces: WORKSPACES, workspaceCount: 3,
  workspaceId: "ws-2", workspaceName: "Üretim Ekibi", workspaceReady: true, files: FILES, filesTotal: "2.1 GB",
};

// ---- harness ------------------------------------------------------------------------

const FAKE_BRIDGE = `
  window.__calls = [];
  window.__addEmailReply = null;
  window.__installBridge = function () {
    window.norvBridge = {
      call: function (name) {
        var args = Array.prototype.slice.call(arguments, 1);
        window.__calls.push({ name: name, args: args });
        if (name !== "add_email") {
          var replies = window.__replies || {};
          return Promise.resolve(name in replies ? replies[name] : null);
        }
        var byText = window.__addEmailReplies || {};
        return Promise.resolve(args[0] in byText ? byText[args[0]] : window.__addEmailReply);
      }
    };
  };
  if (!window.__noBridge) window.__installBridge();
`;

let browserContext;
let baseUrl;

async function openPage({ bridge = true, width = 460, height = 760, fakeClock = false, initScripts = [] } = {}) {
  const page = await browserContext.newPage();
  await page.setViewportSize({ width, height });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  if (!bridge) await page.addInitScript("window.__noBridge = true;");
  await page.addInitScript(FAKE_BRIDGE);
  for (const script of initScripts) await page.addInitScript(script);
  if (fakeClock) {
    // The fake clock belongs to the whole browser context: the next test gets a new one.
    clockUsed = true;
    await page.clock.install();
  }
  await page.goto(baseUrl + "index.html");
  await page.waitForFunction(() => window.norv && typeof window.norv.render === "function");
  // Every text written into the live regions, in order: what a screen reader says.
  await page.evaluate(() => {
    window.__spoken = [];
    window.__speech = new MutationObserver((records) => window.__noteSpeech(records));
    window.__noteSpeech = (records) => {
      for (const r of records) {
        for (const n of r.addedNodes) window.__spoken.push({ region: r.target.id, text: n.textContent });
        if (r.type === "characterData") window.__spoken.push({ region: r.target.parentNode.id, text: r.target.data });
      }
    };
    for (const id of ["live-polite", "live-assertive"]) {
      window.__speech.observe(document.getElementById(id), { childList: true, characterData: true, subtree: true });
    }
  });
  // A paused clock: timers fire only when the test runs it forward.
  if (fakeClock) await page.clock.pauseAt(Date.now() + 60000);
  page.errors = errors;
  return page;
}

const render = (page, s) => page.evaluate((snap) => window.norv.render(snap), s);
// What was said since the last call: { polite: [...], assertive: [...] }.
const spoken = (page) => page.evaluate(() => {
  window.__noteSpeech(window.__speech.takeRecords());
  const said = { polite: [], assertive: [] };
  for (const s of window.__spoken) said[s.region === "live-assertive" ? "assertive" : "polite"].push(s.text);
  window.__spoken = [];
  return said;
});
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return !el || el === document.body ? null : el.id || `${el.tagName}:${el.textContent}`;
});

// The page's accessibility tree as Chromium gives it to screen readers: the
// nodes that are not ignored, each with its role, name, description, value
// text, checked and selected states, and its children's roles.
async function axNodes(page) {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send("Accessibility.getFullAXTree");
  await cdp.detach();
  const byId = new Map(nodes.map((n) => [n.nodeId, n]));
  const prop = (n, name) => (n.properties || []).find((p) => p.name === name)?.value?.value;
  const shown = nodes.filter((n) => !n.ignored);
  // (Chromium's protocol gives a progress bar's value text as "": the tests
  // read it from its attribute, and the window test from the window's tree.)
  // Children through ignored (generic) nodes, as a screen reader counts them.
  const kids = (n) => (n.childIds || []).flatMap((id) => {
    const c = byId.get(id);
    return !c ? [] : c.ignored || c.role?.value === "generic" || c.role?.value === "none" ? kids(c) : [c];
  });
  return shown.map((n) => ({
    role: n.role?.value, name: n.name?.value ?? "", description: n.description?.value ?? "",
    checked: prop(n, "checked") ?? null, selected: prop(n, "selected") ?? null,
    children: kids(n).map((c) => c.role?.value),
    childNames: kids(n).map((c) => c.name?.value ?? ""),
  }));
}
const calls = (page) => page.evaluate(() => window.__calls);
const screenOf = (page) => page.getAttribute("#app", "data-screen");
const text = (page, sel = "#app") => page.textContent(sel);

function assert(cond, message) {
  if (!cond) throw new Error(message);
}
function assertEq(actual, expected, message) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${message}: expected ${e}, got ${a}`);
}

async function shot(page, name) {
  const file = path.join(outDir, name + ".png");
  fs.mkdirSync(path.dirname(file), { recursive: true });
  await page.screenshot({ path: file });
}

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

// ---- ready ------------------------------------------------------------------------

// The bridge script each window injects (printed by the build's
// bridge_page_script), over a stand-in for its host's messaging that answers
// each call with its own arguments, the later call first.
const HOSTS = {
  webkit: `
    window.__posted = [];
    window.webkit = { messageHandlers: { norv: { postMessage: function (text) {
      window.__posted.push(JSON.parse(text));
      var m = JSON.parse(text);
      var delay = m.name === "add_email" && m.args[0] === "first" ? 30 : 0;
      return new Promise(function (resolve) { setTimeout(function () { resolve(JSON.stringify(m.args)); }, delay); });
    } } } };`,
  webview2: `
    window.__posted = [];
    (function () {
      var listeners = [];
      function deliver(data) { listeners.forEach(function (l) { l({ data: data }); }); }
      window.chrome = { webview: {
        addEventListener: function (type, l) { if (type === "message") listeners.push(l); },
        postMessage: function (text) {
          var m = JSON.parse(text);
          window.__posted.push(m);
          var delay = m.name === "add_email" && m.args[0] === "first" ? 30 : 0;
          setTimeout(function () {
            deliver({ id: m.id + 1000 });            // no call of that number: ignored
            deliver(42);                             // not a text: ignored
            deliver(JSON.stringify({ id: m.id, result: JSON.stringify(m.args) }));
          }, delay);
        } } };
    })();`,
};

for (const [kind, host] of Object.entries(HOSTS)) {
  test(`the ${kind} window's bridge script gives the page norvBridge, ready once, and each reply to its own call`, async () => {
    const script = execFileSync(path.join(buildDir, "tests", "bridge_page_script"), [kind], { encoding: "utf8" });
    const page = await openPage({ bridge: false, initScripts: [host, script] });
    await page.waitForFunction(() => window.__posted.some((m) => m.name === "ready"));
    const answers = await page.evaluate(() => Promise.all([
      window.norvBridge.add_email("first"), window.norvBridge.call("add_email", "second", { a: [1] }),
    ]));
    assertEq(answers, [["first"], ["second", { a: [1] }]], "each call gets its own reply");
    const posted = await page.evaluate(() => window.__posted.map((m) => m.name));
    assertEq(posted.filter((n) => n === "ready").length, 1, "ready is posted once");
    const frozen = await page.evaluate(() => { try { window.norvBridge.call = null; } catch (e) {} return typeof window.norvBridge.call; });
    assertEq(frozen, "function", "the page cannot replace the bridge");
    assertEq(page.errors, [], "no page errors");
    await page.close();
  });
}


// WebView2: files dropped anywhere on the page go to the host as File
// objects (from which it reads their paths); the drop is cancelled so the
// web view never opens a file, and the page's own handlers never see it.
test("the webview2 window's bridge script hands dropped files to the host and keeps the page from them", async () => {
  const script = execFileSync(path.join(buildDir, "tests", "bridge_page_script"), ["webview2"], { encoding: "utf8" });
  const host = HOSTS.webview2 + `
    window.__dropped = [];
    window.chrome.webview.postMessageWithAdditionalObjects = function (text, objects) {
      window.__dropped.push({ text: text, names: Array.prototype.map.call(objects, function (f) { return f.name; }) });
    };`;
  const page = await openPage({ bridge: false, initScripts: [host, script] });
  await page.waitForFunction(() => window.__posted.some((m) => m.name === "ready"));
  const outcome = await page.evaluate(() => {
    let pageSaw = 0;
    document.body.addEventListener("drop", () => { pageSaw++; });
    const dropOf = (names) => {
      const data = new DataTransfer();
      for (const name of names) data.items.add(new File(["x"], name));
      const over = new DragEvent("dragover", { dataTransfer: data, cancelable: true, bubbles: true });
      const drop = new DragEvent("drop", { dataTransfer: data, cancelable: true, bubbles: true });
      document.body.dispatchEvent(over);
      document.body.dispatchEvent(drop);
      return { overCancelled: over.defaultPrevented, dropCancelled: drop.defaultPrevented };
    };
    const two = dropOf(["rapor.pdf", "çizim ğüş.png"]);
    const none = dropOf([]);
    return { two, none, pageSaw, dropped: window.__dropped };
  });
  assertEq(outcome.dropped, [{ text: "drop", names: ["rapor.pdf", "çizim ğüş.png"] }], "one drop posted with its files");
  assertEq([outcome.two, outcome.none], [{ overCancelled: true, dropCancelled: true }, { overCancelled: true, dropCancelled: true }],
    "every drag and drop is cancelled, also one without files");
  assertEq(outcome.pageSaw, 0, "the page's own drop handlers never run");
  const calls = await page.evaluate(() => window.__posted.map((m) => m.name));
  assertEq(calls.filter((n) => n !== "ready"), [], "a drop is no bridge call");
  assertEq(page.errors, [], "no page errors");
  await page.close();
});

test("ready is called exactly once, also when the bridge announces itself again", async () => {
  const page = await openPage();
  await page.waitForFunction(() => window.__calls.length > 0);
  await page.evaluate(() => { window.dispatchEvent(new Event("norv-bridge-ready")); window.dispatchEvent(new Event("norv-bridge-ready")); });
  await render(page, snapshot({ screen: "signin" }));
  assertEq((await calls(page)).map((c) => c.name), ["ready"], "calls");
  await page.close();
});

test("a bridge that arrives after the page loaded gets ready once, on its event", async () => {
  const page = await openPage({ bridge: false });
  assertEq(await screenOf(page), "loading", "initial view");
  assertEq(await calls(page), [], "no calls without a bridge");
  await page.evaluate(() => { window.__installBridge(); window.dispatchEvent(new Event("norv-bridge-ready")); window.dispatchEvent(new Event("norv-bridge-ready")); });
  assertEq((await calls(page)).map((c) => c.name), ["ready"], "calls");
  await page.close();
});

// ---- every screen ----------------------------------------------------------------

const SCREEN_CASES = [
  { name: "loading", state: {}, screen: "loading", texts: ["Hazırlanıyor"] },
  { name: "signin", state: { screen: "signin" }, screen: "signin", texts: ["Hoş geldiniz", "Giriş yap"] },
  { name: "signin-error", state: { screen: "signin", error: "Giriş zaman aşımına uğradı." }, screen: "signin", texts: ["Giriş zaman aşımına uğradı."] },
  { name: "connecting", state: { screen: "connecting" }, screen: "connecting", texts: ["Tarayıcıda giriş bekleniyor", "Vazgeç"] },
  { name: "select", state: SELECT_READY, screen: "select",
    texts: ["ayşe@örnek.com.tr", "Çalışma alanı", "Üretim Ekibi", "Gönderime hazır", "sunum-2026.pdf", "1.5 MB", "2.1 GB", "2 dosya · toplam 2.1 GB", "30 gün", "Gönder"] },
  { name: "select-blocked", state: { ...SELECT_READY, workspaceReady: false, storageBlocked: true, skipped: ["gizli.txt (okunamıyor)"], queued: 0 },
    screen: "select", texts: ["depolama bağlantısı", "Eklenemeyenler", "gizli.txt (okunamıyor)"] },
  { name: "select-sole-recipients", state: { ...SELECT_READY, soleWorkspace: true, workspaces: [WORKSPACES[1]], workspaceCount: 1,
      recipients: [{ key: "email:deniz@example.com", label: "deniz@example.com" }, { key: "team:7", label: "Tasarım (5 kişi)" }], recipientWeight: 6 },
    screen: "select", texts: ["Üretim Ekibi", "deniz@example.com", "Tasarım (5 kişi)", "6 / 100", "Alıcılara gönder", "bağlantı oluşturulmaz"] },
  { name: "select-picker", state: { ...SELECT_READY, picker: PICKER }, screen: "select",
    texts: ["Üyelerden seç", "Bu çalışma alanının aktif üyeleri.", "Deniz Yılmaz", "sule@example.com", "Eklendi", "1 / 3", "Seçilenleri ekle (1)", "1 seçili · toplam 6 / 100 alıcı"] },
  { name: "select-picker-loading", state: { ...SELECT_READY, picker: { ...PICKER, loading: true, items: [] } }, screen: "select",
    texts: ["Üyelerden seç", "Yükleniyor"] },
  { name: "select-picker-empty", state: { ...SELECT_READY, picker: { ...PICKER, items: [], pageCount: 0, count: 0, selectedCount: 0 } },
    screen: "select", texts: ["Aktif üye yok."] },
  { name: "select-picker-error", state: { ...SELECT_READY, picker: { ...PICKER, error: "Bu özellik sunucunuzda henüz açık değil. Bağlantı oluşturarak gönderebilirsiniz." } },
    screen: "select", texts: ["Bu özellik sunucunuzda henüz açık değil.", "Deniz Yılmaz"] },
  { name: "select-picker-over-limit", state: { ...SELECT_READY, recipientWeight: 50,
      picker: { ...PICKER, kind: "TEAM", title: "Takımlardan seç", items: [
        { key: "team:25", primary: "Saha Ekibi", secondary: "60 üye", disabled: false, added: false, selected: true },
        { key: "team:23", primary: "Boş Takım", secondary: "0 üye", disabled: true, added: false, selected: false }],
        selectedCount: 1, total: 110, overLimit: true } },
    screen: "select", texts: ["Saha Ekibi", "0 üye", "Seçilenlerle 110 alıcı olur; bir gönderide en çok 100 alıcı olabilir."] },
  { name: "select-resume", state: { ...SELECT_READY, resume: { count: 3, left: "1.2 GB", error: null } }, screen: "select",
    texts: ["Yarım kalan gönderim", "3 dosya, 1.2 GB kaldı.", "Yarım kalan gönderimi sürdür", "Vazgeç", "Gönder"] },
  { name: "select-resume-changed", state: { ...SELECT_READY, resume: { count: 2, left: "40 MB",
      error: "rapor.pdf değişmiş ya da bulunamıyor; yarım kalan gönderim sürdürülemez." } }, screen: "select",
    texts: ["2 dosya, 40 MB kaldı.", "rapor.pdf değişmiş ya da bulunamıyor; yarım kalan gönderim sürdürülemez.", "Vazgeç"] },
  { name: "uploading", state: { screen: "uploading", progress: { percent: 42, done: "840 MB", total: "2 GB", name: "sunum-2026.pdf" }, queued: 2 },
    screen: "uploading", texts: ["Gönderiliyor", "%42", "840 MB / 2 GB", "sunum-2026.pdf", "2 dosya sonraki gönderim için sırada"] },
  { name: "uploading-error", state: { screen: "uploading", progress: { percent: 63, done: "1.2 GB", total: "2 GB", name: "" },
      error: "Bağlantı kesildi. Tekrar deneyebilirsiniz.", canRetry: true },
    screen: "uploading", texts: ["Gönderim durdu", "Bağlantı kesildi. Tekrar deneyebilirsiniz.", "Tekrar dene", "Dosya listesine dön"] },
  { name: "uploading-journal-failed", state: { screen: "uploading", progress: { percent: 12, done: "240 MB", total: "2 GB", name: "sunum-2026.pdf" },
      journalFailed: true },
    screen: "uploading", texts: ["Gönderiliyor", "Gönderim kaydı yazılamadı: program kapanırsa bu gönderim kaldığı yerden sürdürülemez, baştan başlaması gerekir.", "Durdur"] },
  { name: "done-link", state: { screen: "done", url: "https://norvane.test/s/AbC123", title: "sunum-2026.pdf ve 1 dosya" },
    screen: "done", texts: ["Gönderim tamamlandı", "sunum-2026.pdf ve 1 dosya", "Kopyala", "Aktarım sayfasını aç", "Yeni gönderim"] },
  { name: "done-recipients", state: { screen: "done", url: null, sentTo: 3 }, screen: "done", texts: ["3 alıcıya gönderildi"] },
  { name: "update-available", state: { ...SELECT_READY, update: { version: "1.1.0", notes: "Daha hızlı yükleme.", phase: "available", mandatory: false, percent: 0, error: null } },
    screen: "select", texts: ["Yeni sürüm hazır: 1.1.0", "Daha hızlı yükleme.", "Şimdi güncelle", "Sonra"] },
  { name: "update-downloading", state: { screen: "signin", update: { version: "1.1.0", notes: "", phase: "downloading", mandatory: true, percent: 37, error: null } },
    screen: "signin", texts: ["1.1.0 indiriliyor… %37"] },
  { name: "unknown-screen", state: { screen: "nereye" }, screen: "loading", texts: ["Hazırlanıyor"] },
];

for (const c of SCREEN_CASES) {
  test(`screen ${c.name}`, async () => {
    const page = await openPage();
    await render(page, snapshot(c.state));
    assertEq(await screenOf(page), c.screen, "screen");
    const shown = await text(page);
    for (const t of c.texts) assert(shown.includes(t), `"${t}" not shown; page shows: ${shown}`);
    await shot(page, c.name);
    assertEq(page.errors, [], "page errors");
    await page.close();
  });
}

test("the page draws the latest snapshot alone", async () => {
  const page = await openPage();
  await render(page, snapshot({ ...SELECT_READY, error: "Eski hata" }));
  await render(page, snapshot({ screen: "done", url: "https://norvane.test/s/x" }));
  await render(page, snapshot({ ...SELECT_READY, files: [FILES[0]] }));
  const shown = await text(page);
  assert(!shown.includes("Eski hata"), "a key missing from the latest snapshot is still shown");
  assert(!shown.includes(FILES[1].name), "a removed file is still shown");
  assertEq(await page.locator(".file").count(), 1, "file rows");
  assertEq(await page.locator("[data-part=files-total]").count(), 0, "a total beside a single file");
  await page.close();
});

// ---- actions -------------------------------------------------------------------------

test("buttons call their bridge operations with their arguments", async () => {
  const cases = [
    { state: { screen: "signin" }, click: "[data-op=login]", call: { name: "login", args: [] } },
    { state: { screen: "connecting" }, click: "[data-op=cancel_login]", call: { name: "cancel_login", args: [] } },
    { state: SELECT_READY, click: "[data-op=logout]", call: { name: "logout", args: [] } },
    { state: SELECT_READY, click: "[data-op=open_web]", call: { name: "open_web", args: [] } },
    { state: SELECT_READY, click: ".ws-item[data-id=ws-3]", call: { name: "select_workspace", args: ["ws-3"] } },
    { state: SELECT_READY, click: `.file[data-id="${FILES[1].id}"] [data-op=remove_file]`, call: { name: "remove_file", args: [FILES[1].id] } },
    { state: SELECT_READY, click: "[data-days='90']", call: { name: "set_days", args: [90] } },
    { state: SELECT_READY, click: "[data-op=pick_files]", call: { name: "pick_files", args: [] } },
    { state: SELECT_READY, click: "[data-op=start]", call: { name: "start", args: [] } },
    { state: { ...SELECT_READY, recipients: [{ key: "email:a@b.co", label: "a@b.co" }] }, click: "[data-op=remove_recipient]",
      call: { name: "remove_recipient", args: ["email:a@b.co"] } },
    { state: SELECT_READY, click: "[data-op=open_picker] >> nth=1", call: { name: "open_picker", args: ["USER"] } },
    { state: { ...SELECT_READY, picker: PICKER }, click: "[data-key='user:3'] input", call: { name: "picker_toggle", args: ["user:3", true] } },
    { state: { ...SELECT_READY, picker: PICKER }, click: "[data-key='user:1'] input", call: { name: "picker_toggle", args: ["user:1", false] } },
    { state: { ...SELECT_READY, picker: PICKER }, click: "[data-op=picker_toggle_page]", call: { name: "picker_toggle_page", args: [true] } },
    { state: { ...SELECT_READY, picker: { ...PICKER, page: 2 } }, click: "[data-op=picker_page] >> nth=0", call: { name: "picker_page", args: [1] } },
    { state: { ...SELECT_READY, picker: { ...PICKER, page: 2 } }, click: "[data-op=picker_page] >> nth=1", call: { name: "picker_page", args: [3] } },
    { state: { ...SELECT_READY, picker: PICKER }, click: "[data-op=picker_confirm]", call: { name: "picker_confirm", args: [] } },
    { state: { ...SELECT_READY, picker: PICKER }, click: "button.icon[data-op=picker_close]", call: { name: "picker_close", args: [] } },
    { state: { ...SELECT_READY, resume: { count: 1, left: "5 MB", error: null } }, click: "[data-op=resume]", call: { name: "resume", args: [] } },
    { state: { ...SELECT_READY, resume: { count: 1, left: "5 MB", error: null } }, click: "[data-op=discard_resume]",
      call: { name: "discard_resume", args: [] } },
    { state: { screen: "uploading", error: "x", canRetry: true }, click: "[data-op=retry]", call: { name: "retry", args: [] } },
    { state: { screen: "uploading", error: "x", canRetry: false }, click: "[data-op=reset]", call: { name: "reset", args: [] } },
    { state: { screen: "done", url: "https://n.test/s/1" }, click: "[data-op=open_transfer]", call: { name: "open_transfer", args: [] } },
    { state: { screen: "done", sentTo: 2 }, click: "[data-op=reset]", call: { name: "reset", args: [] } },
    { state: { screen: "signin", update: { version: "2.0.0", notes: "", phase: "available", mandatory: false, percent: 0, error: null } },
      click: "[data-op=update_now]", call: { name: "update_now", args: [] } },
    { state: { screen: "signin", update: { version: "2.0.0", notes: "", phase: "available", mandatory: false, percent: 0, error: null } },
      click: "[data-op=dismiss_update]", call: { name: "dismiss_update", args: [] } },
    { state: { screen: "signin", update: { version: "2.0.0", notes: "", phase: "error", mandatory: true, percent: 0, error: "İmza doğrulanamadı." } },
      click: "[data-op=open_download_page]", call: { name: "open_download_page", args: [] } },
  ];
  const page = await openPage();
  for (const c of cases) {
    await render(page, snapshot(c.state));
    await page.evaluate(() => { window.__calls = []; });
    await page.click(c.click);
    assertEq(await calls(page), [c.call], `click ${c.click}`);
  }
  await page.close();
});

test("retry, dismiss and the picker's buttons are offered only when allowed", async () => {
  const page = await openPage();
  const cases = [
    { state: { ...SELECT_READY, picker: { ...PICKER, overLimit: true } }, selector: "[data-op=picker_confirm]:disabled", shown: true },
    { state: { ...SELECT_READY, picker: { ...PICKER, selectedCount: 0 } }, selector: "[data-op=picker_confirm]:disabled", shown: true },
    { state: { ...SELECT_READY, picker: PICKER }, selector: "[data-op=picker_confirm]:disabled", shown: false },
    { state: { ...SELECT_READY, picker: { ...PICKER, page: 1 } }, selector: "[data-op=picker_page]:disabled", shown: true },
    { state: { ...SELECT_READY, picker: { ...PICKER, pageCount: 1 } }, selector: "[data-op=picker_page]", shown: false },
    { state: { ...SELECT_READY, resume: { count: 1, left: "5 MB", error: "a.txt değişmiş ya da bulunamıyor; yarım kalan gönderim sürdürülemez." } },
      selector: "[data-op=resume]", shown: false },
    { state: { ...SELECT_READY, resume: { count: 1, left: "5 MB", error: null } }, selector: "[data-op=resume]", shown: true },
    { state: { screen: "uploading", error: "Hata", canRetry: false }, selector: "[data-op=retry]", shown: false },
    { state: { screen: "uploading", error: "Hata", canRetry: true }, selector: "[data-op=retry]", shown: true },
    { state: { screen: "uploading", error: null, canRetry: true }, selector: "[data-op=reset]", shown: false },
    { state: { screen: "signin", update: { version: "2", notes: "", phase: "available", mandatory: true, percent: 0, error: null } },
      selector: "[data-op=dismiss_update]", shown: false },
  ];
  for (const c of cases) {
    await render(page, snapshot(c.state));
    assertEq(await page.locator(c.selector).count() > 0, c.shown, `${c.selector} in ${JSON.stringify(c.state)}`);
  }
  await page.close();
});

test("a new resume offer takes the focus, so Enter resumes; later drawings leave the focus alone", async () => {
  const page = await openPage();
  await render(page, snapshot(SELECT_READY));
  await render(page, snapshot({ ...SELECT_READY, resume: { count: 2, left: "3 MB", error: null } }));
  assertEq(await page.evaluate(() => document.activeElement && document.activeElement.id), "resume-send", "focus");
  await page.focus("#email-input");
  await render(page, snapshot({ ...SELECT_READY, resume: { count: 2, left: "3 MB", error: null }, days: 7 }));
  assertEq(await page.evaluate(() => document.activeElement && document.activeElement.id), "email-input", "focus kept");
  await render(page, snapshot(SELECT_READY));
  await page.evaluate(() => { window.__calls = []; });
  await render(page, snapshot({ ...SELECT_READY, resume: { count: 2, left: "3 MB", error: null } }));
  await page.keyboard.press("Enter");
  assertEq(await calls(page), [{ name: "resume", args: [] }], "Enter on the offer");
  assertEq(page.errors, [], "page errors");
  await page.close();
});

test("send is enabled only with files, a ready workspace and storage", async () => {
  const cases = [
    { changes: {}, enabled: true },
    { changes: { files: [] }, enabled: false },
    { changes: { workspaceId: "" }, enabled: false },
    { changes: { workspaceReady: false }, enabled: false },
    { changes: { storageBlocked: true }, enabled: false },
  ];
  const page = await openPage();
  for (const c of cases) {
    await render(page, snapshot({ ...SELECT_READY, ...c.changes }));
    assertEq(await page.isEnabled("[data-op=start]"), c.enabled, `send with ${JSON.stringify(c.changes)}`);
  }
  await page.close();
});

test("workspace search waits for typing to pause and sends the last text", async () => {
  const page = await openPage({ fakeClock: true });
  await render(page, snapshot(SELECT_READY));
  await page.evaluate(() => { window.__calls = []; });
  await page.type("#ws-search", "Üre");
  await page.clock.runFor(100);
  assertEq(await calls(page), [], "no search while typing");
  await render(page, snapshot(SELECT_READY)); // a render in between keeps the typed text and the focus
  await page.type("#ws-search", "t");
  await page.clock.runFor(300);
  assertEq(await calls(page), [{ name: "search_workspaces", args: ["Üret"] }], "one search");
  assertEq(await page.inputValue("#ws-search"), "Üret", "typed text kept");
  assertEq(await page.evaluate(() => document.activeElement && document.activeElement.id), "ws-search", "focus kept");
  await page.close();
});

test("picker search waits for typing to pause", async () => {
  const page = await openPage({ fakeClock: true });
  await render(page, snapshot({ ...SELECT_READY, picker: PICKER }));
  await page.evaluate(() => { window.__calls = []; });
  await page.type("#picker-search", "şu");
  await page.clock.runFor(100);
  assertEq(await calls(page), [], "no search while typing");
  await page.clock.runFor(300);
  assertEq(await calls(page), [{ name: "picker_search", args: ["şu"] }], "one search");
  await page.close();
});

test("add_email shows the returned error, and clears the field on success", async () => {
  const page = await openPage();
  await render(page, snapshot(SELECT_READY));
  await page.evaluate(() => { window.__addEmailReply = "Geçerli bir e-posta adresi girin."; });
  await page.fill("#email-input", "deniz@");
  await page.press("#email-input", "Enter");
  await page.waitForSelector("[data-part=email-error]");
  assertEq(await text(page, "[data-part=email-error]"), "Geçerli bir e-posta adresi girin.", "error text");
  assertEq(await page.inputValue("#email-input"), "deniz@", "text kept after an error");

  await page.evaluate(() => { window.__addEmailReply = null; });
  await page.fill("#email-input", "deniz@example.com");
  await page.click("[data-op=add_email]");
  await page.waitForFunction(() => !document.querySelector("[data-part=email-error]"));
  assertEq(await page.inputValue("#email-input"), "", "field cleared");
  const adds = (await calls(page)).filter((c) => c.name === "add_email").map((c) => c.args);
  assertEq(adds, [["deniz@"], ["deniz@example.com"]], "add_email calls");
  await page.close();
});

test("several addresses in the field are added one by one; the refused ones stay with the first message", async () => {
  const page = await openPage();
  await render(page, snapshot(SELECT_READY));
  const refusal = "Geçerli bir e-posta adresi girin veya listeden seçin.";
  await page.evaluate((m) => { window.__addEmailReplies = { "deniz@": m, "x@y": m }; }, refusal);
  await page.fill("#email-input", "ali@example.com, deniz@\nAyşe@örnek.com.tr;x@y ;");
  await page.press("#email-input", "Enter");
  await page.waitForSelector("[data-part=email-error]");
  const adds = (await calls(page)).filter((c) => c.name === "add_email").map((c) => c.args[0]);
  assertEq(adds, ["ali@example.com", "deniz@", "Ayşe@örnek.com.tr", "x@y"], "each address on its own, in order");
  assertEq(await page.inputValue("#email-input"), "deniz@, x@y", "the refused ones stay");
  assertEq(await text(page, "[data-part=email-error]"), refusal, "the first refusal's message");

  // All taken: the field empties, and Send goes on once every one is in.
  await page.evaluate(() => { window.__calls = []; window.__addEmailReplies = {}; });
  await page.fill("#email-input", "a@b.co;c@d.co");
  await page.click("[data-op=start]");
  await page.waitForFunction(() => window.__calls.some((c) => c.name === "start"));
  assertEq((await calls(page)).map((c) => c.name + ":" + (c.args[0] || "")), ["add_email:a@b.co", "add_email:c@d.co", "start:"],
    "adds before the send");
  assertEq(await page.inputValue("#email-input"), "", "field cleared");
  await page.close();
});

test("an address left in the field goes with the send, or stops it with its message", async () => {
  const page = await openPage();
  const cases = [
    { typed: "", reply: null, calls: ["start"], error: null },
    { typed: "  ", reply: null, calls: ["start"], error: null },
    { typed: "deniz@example.com", reply: null, calls: ["add_email", "start"], error: null },
    { typed: "deniz@", reply: "Geçerli bir e-posta adresi girin veya listeden seçin.", calls: ["add_email"],
      error: "Geçerli bir e-posta adresi girin veya listeden seçin." },
  ];
  for (const c of cases) {
    await render(page, snapshot(SELECT_READY));
    await page.evaluate((r) => { window.__calls = []; window.__addEmailReply = r; }, c.reply);
    await page.fill("#email-input", c.typed);
    await page.click("[data-op=start]");
    await page.waitForFunction((n) => window.__calls.length >= n, c.calls.length);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assertEq((await calls(page)).map((x) => x.name), c.calls, `calls for "${c.typed}"`);
    const shown = await page.locator("[data-part=email-error]").count() ? await text(page, "[data-part=email-error]") : null;
    assertEq(shown, c.error, `message for "${c.typed}"`);
  }
  await page.close();
});

test("typing after a refused address takes its message away", async () => {
  const page = await openPage();
  await render(page, snapshot(SELECT_READY));
  await page.evaluate(() => { window.__addEmailReply = "Bir gönderide en çok 100 alıcı olabilir."; });
  await page.fill("#email-input", "fazla@example.com");
  await page.press("#email-input", "Enter");
  await page.waitForSelector("[data-part=email-error]");
  assertEq(await page.getAttribute("#email-input", "aria-invalid"), "true", "field marked invalid");
  await page.type("#email-input", "x");
  assertEq(await page.locator("[data-part=email-error]").count(), 0, "message gone while typing");
  await render(page, snapshot(SELECT_READY));
  assertEq(await page.locator("[data-part=email-error]").count(), 0, "and it does not come back");
  assertEq(await page.inputValue("#email-input"), "fazla@example.comx", "typed text kept");
  await page.close();
});

test("the picker is a dialog: it takes the focus, Escape closes it, the screen behind is out of reach", async () => {
  const page = await openPage();
  await render(page, snapshot(SELECT_READY));
  await page.focus("#open-picker-USER");
  await page.keyboard.press("Enter");
  assertEq(await calls(page), [{ name: "ready", args: [] }, { name: "open_picker", args: ["USER"] }], "open");
  await render(page, snapshot({ ...SELECT_READY, picker: { ...PICKER, loading: true, items: [] } }));
  assertEq(await page.evaluate(() => document.activeElement.id), "picker-search", "focus in the search field");
  await render(page, snapshot({ ...SELECT_READY, picker: PICKER }));
  assertEq(await page.evaluate(() => document.activeElement.id), "picker-search", "focus stays when the rows come");

  await page.evaluate(() => { window.__calls = []; });
  // A click where the send button lies lands on whatever is on top there (the
  // dialog), never on the send button.
  const behind = await page.locator("[data-op=start]").boundingBox();
  assert(behind, "the send button is laid out behind the dialog");
  await page.mouse.click(behind.x + behind.width / 2, behind.y + behind.height / 2);

  // Space on a row ticks it; the focus stays on that row after the new snapshot.
  // The tick comes after that click's calls (the backdrop's picker_close),
  // and none of them is the send.
  await page.focus("#picker-row-2");
  await page.keyboard.press(" ");
  const sinceClick = await calls(page);
  assertEq(sinceClick.at(-1), { name: "picker_toggle", args: ["user:3", true] }, "tick");
  assert(!sinceClick.some((c) => c.name === "start"), "the send button behind the dialog does nothing");
  const ticked = PICKER.items.map((r) => (r.key === "user:3" ? { ...r, selected: true } : r));
  await render(page, snapshot({ ...SELECT_READY, picker: { ...PICKER, items: ticked, selectedCount: 2 } }));
  assertEq(await page.evaluate(() => document.activeElement.id), "picker-row-2", "focus kept on the row");

  await page.evaluate(() => { window.__calls = []; });
  await page.keyboard.press("Escape");
  assertEq(await calls(page), [{ name: "picker_close", args: [] }], "Escape closes");
  await render(page, snapshot(SELECT_READY));
  assertEq(await page.evaluate(() => document.activeElement.id), "open-picker-USER", "focus back on the opener");
  await page.evaluate(() => { window.__calls = []; });
  await page.keyboard.press("Escape");
  assertEq(await calls(page), [], "Escape without a picker does nothing");
  await page.close();
});

test("the picker's page checkbox ticks only what can be ticked", async () => {
  const page = await openPage();
  const cases = [
    { items: PICKER.items, checked: false, disabled: false },
    { items: PICKER.items.map((r) => ({ ...r, selected: !r.disabled })), checked: true, disabled: false },
    { items: [{ key: "team:1", primary: "Boş Takım", secondary: "0 üye", disabled: true, added: false, selected: false }], checked: false, disabled: true },
  ];
  for (const c of cases) {
    await render(page, snapshot({ ...SELECT_READY, picker: { ...PICKER, items: c.items } }));
    assertEq(await page.isChecked("#picker-all"), c.checked, `checked for ${JSON.stringify(c.items)}`);
    assertEq(await page.isDisabled("#picker-all"), c.disabled, `disabled for ${JSON.stringify(c.items)}`);
  }
  await page.close();
});

test("copy puts the link on the clipboard", async () => {
  const page = await openPage();
  const url = "https://norvane.test/s/Zz9";
  await render(page, snapshot({ screen: "done", url }));
  await page.click("[data-op=copy]");
  await page.waitForSelector("text=Kopyalandı");
  assertEq(await page.evaluate(() => navigator.clipboard.readText()), url, "clipboard");
  await page.close();
});

// ---- the update banner ---------------------------------------------------------------------

const UPDATE = { version: "1.0.8", notes: "Daha hızlı yükleme.\nDaha az bellek.", phase: "available", mandatory: false, percent: 0, error: null };

test("the update banner in every phase shows its text and only its own buttons", async () => {
  const cases = [
    { name: "available", update: {}, texts: ["Yeni sürüm hazır: 1.0.8", "Daha hızlı yükleme."], ops: ["update_now", "dismiss_update"], said: "Yeni sürüm hazır: 1.0.8" },
    { name: "available-manual", update: { manual: true }, texts: ["Yeni sürüm hazır: 1.0.8", "indirme sayfasından kurun"], ops: ["open_download_page", "dismiss_update"] },
    { name: "available-manual-mandatory", update: { manual: true, mandatory: true }, texts: ["indirme sayfasından kurun", "zorunludur"], ops: ["open_download_page"] },
    { name: "waiting", update: { phase: "waiting", mandatory: true }, texts: ["1.0.8 gönderim bitince kurulacak", "zorunludur"], ops: [], said: "1.0.8 gönderim bitince kurulacak" },
    { name: "downloading", update: { phase: "downloading", percent: 37 }, texts: ["1.0.8 indiriliyor… %37"], ops: [], progress: "37", said: "1.0.8 indiriliyor" },
    { name: "downloading-mandatory", update: { phase: "downloading", mandatory: true, percent: 140 }, texts: ["%100", "zorunludur"], ops: [], progress: "100" },
    { name: "installing", update: { phase: "installing", percent: 100 }, texts: ["1.0.8 kuruluyor"], ops: [], said: "1.0.8 kuruluyor" },
    { name: "error", update: { phase: "error", error: "İndirilen kurulum doğrulanamadı (özet eşleşmedi)" },
      texts: ["1.0.8 kurulamadı", "İndirilen kurulum doğrulanamadı (özet eşleşmedi)"], ops: ["update_now", "open_download_page", "dismiss_update"],
      said: "1.0.8 kurulamadı. İndirilen kurulum doğrulanamadı (özet eşleşmedi)" },
    { name: "error-mandatory", update: { phase: "error", mandatory: true, error: "Güncelleme kurulamadı. İndirme sayfasından yeni sürümü elle kurun." },
      texts: ["İndirme sayfasından yeni sürümü elle kurun.", "zorunludur"], ops: ["update_now", "open_download_page"] },
    { name: "unknown phase", update: { phase: "sonra" }, texts: [], ops: [], absent: true },
  ];
  const page = await openPage();
  for (const c of cases) {
    for (const screen of [SELECT_READY, { screen: "uploading", progress: { percent: 12, done: "1 MB", total: "8 MB", name: "a.bin" } }]) {
      await render(page, snapshot({ ...screen, update: { ...UPDATE, ...c.update } }));
      const banner = page.locator("[data-part=update]");
      assertEq(await banner.count(), c.absent ? 0 : 1, `${c.name}: banner`);
      if (c.absent) continue;
      const shown = await banner.textContent();
      for (const t of c.texts) assert(shown.includes(t), `${c.name}: "${t}" not shown; banner shows: ${shown}`);
      const ops = await banner.locator("[data-op]").evaluateAll((els) => els.map((e) => e.getAttribute("data-op")));
      assertEq(ops, c.ops, `${c.name}: buttons`);
      if (c.progress) assertEq(await banner.locator("[role=progressbar]").getAttribute("aria-valuenow"), c.progress, `${c.name}: progress`);
      if (screen === SELECT_READY && c.said) {
        const said = await spoken(page);
        assert([...said.polite, ...said.assertive].some((t) => t.includes(c.said)), `${c.name}: "${c.said}" not announced: ${JSON.stringify(said)}`);
      }
      for (const op of ops) {
        await page.evaluate(() => { window.__calls = []; });
        await banner.locator(`[data-op=${op}]`).click();
        assertEq(await calls(page), [{ name: op, args: [] }], `${c.name}: ${op}`);
      }
    }
    await shot(page, "update-" + c.name.replace(/ /g, "-"));
  }
  assertEq(page.errors, [], "page errors");
  await page.close();
});

test("while the keyring asks before it stores the session, every screen says so and goes on", async () => {
  const page = await openPage();
  for (const screen of [{ screen: "loading" }, SELECT_READY]) {
    await render(page, snapshot({ ...screen, keyringWaiting: true }));
    const notice = page.locator("[data-part=keyring]");
    assertEq(await notice.count(), 1, `${screen.screen}: notice`);
    assert((await notice.textContent()).includes("anahtarlık bir soru soruyor"), `${screen.screen}: text`);
    const said = await spoken(page);
    assert(said.polite.some((t) => t.includes("Sistem anahtarlığı bir yanıt bekliyor")), `${screen.screen}: not announced: ${JSON.stringify(said)}`);
    await render(page, snapshot({ ...screen, keyringWaiting: false }));
    assertEq(await page.locator("[data-part=keyring]").count(), 0, `${screen.screen}: notice after the answer`);
  }
  await render(page, snapshot({ ...SELECT_READY, keyringWaiting: true }));
  assertEq(await page.locator("[data-op=start]").isDisabled(), false, "sending waits for the keyring");
  await shot(page, "keyring-waiting");
  assertEq(page.errors, [], "page errors");
  await page.close();
});

test("while an update downloads or installs, sending waits and says why", async () => {
  const cases = [
    { phase: "available", held: false },
    { phase: "waiting", held: false },
    { phase: "downloading", held: true },
    { phase: "installing", held: true },
    { phase: "error", held: false },
    { phase: null, held: false },
  ];
  const page = await openPage();
  for (const c of cases) {
    const update = c.phase ? { ...UPDATE, phase: c.phase, percent: 40 } : null;
    await render(page, snapshot({ ...SELECT_READY, update, resume: { count: 1, left: "5 MB", error: null } }));
    for (const op of ["start", "resume"]) {
      const control = page.locator(`[data-op=${op}]`);
      assertEq(await control.isDisabled(), c.held, `${c.phase}: ${op} disabled`);
      assertEq(await control.getAttribute("aria-describedby"), c.held ? "send-held" : null, `${c.phase}: ${op} described`);
    }
    const note = page.locator("[data-part=send-held]");
    assertEq(await note.count(), c.held ? 1 : 0, `${c.phase}: reason`);
    if (c.held) {
      assertEq(await note.textContent(), "Güncelleme bitene kadar gönderim yapılamaz.", `${c.phase}: reason text`);
      await page.evaluate(() => { window.__calls = []; });
      await page.locator("[data-op=start]").click({ force: true });
      assertEq(await calls(page), [], `${c.phase}: a click starts nothing`);
      await shot(page, "send-held-" + c.phase);
    }
  }
  assertEq(page.errors, [], "page errors");
  await page.close();
});

test("at 380x560 the error banner's buttons stay inside the window", async () => {
  const page = await openPage({ width: 380, height: 560 });
  await render(page, snapshot({ ...SELECT_READY, update: { ...UPDATE, phase: "error", error: "Kurulum indirilemedi: timeout" } }));
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert(overflow <= 0, `page wider than the window by ${overflow}px`);
  for (const op of ["update_now", "open_download_page", "dismiss_update"]) {
    const box = await page.locator(`[data-part=update] [data-op=${op}]`).boundingBox();
    assert(box && box.x >= 0 && box.x + box.width <= 380, `${op} outside the window: ${JSON.stringify(box)}`);
  }
  await shot(page, "update-error-380x560");
  await page.close();
});

// ---- text safety ------------------------------------------------------------------------

test("markup in state is shown as text and never runs", async () => {
  const evil = `<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>`;
  const page = await openPage();
  const states = [
    { ...SELECT_READY, email: evil, error: evil, files: [{ id: evil, name: evil, size: evil }], skipped: [evil],
      workspaces: [{ id: evil, name: evil }], recipients: [{ key: evil, label: evil }],
      picker: { ...PICKER, title: evil, description: evil, search: evil, items: [{ key: evil, primary: evil, secondary: evil, disabled: false, added: false, selected: false }] },
      update: { version: evil, notes: evil, phase: "available", mandatory: false, percent: 0, error: evil } },
    { screen: "uploading", progress: { percent: 5, done: evil, total: evil, name: evil }, error: evil, canRetry: true },
    { screen: "done", url: `javascript:window.__pwned=3//${evil}`, title: evil },
    { screen: "signin", error: evil },
  ];
  for (const s of states) {
    await render(page, snapshot(s));
    assert((await text(page)).includes("<img src=x") || (await page.inputValue("#share-url").catch(() => "")).includes(evil), "shown as text");
    assertEq(await page.locator("#app img, #app script").count(), 0, "no element made from state");
  }
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));  // let a stray onerror fire
  assertEq(await page.evaluate(() => window.__pwned), undefined, "script ran");
  await page.close();
});

test("Turkish text reaches the page unchanged", async () => {
  const page = await openPage();
  const turkish = "Çalışma alanı ğĞüÜşŞıİöÖçÇ — “tırnak” 😀";
  // As the program sends it: JSON with every non-ASCII character escaped.
  const ascii = JSON.stringify(snapshot({ screen: "signin", error: turkish })).replace(/[\u007f-\uffff]/g,
    (ch) => "\\u" + ch.charCodeAt(0).toString(16).padStart(4, "0"));
  await page.evaluate(`window.norv && window.norv.render(${ascii})`);
  assertEq(await text(page, "[data-part=error]"), turkish, "error text");
  await page.close();
});

// ---- the smallest window --------------------------------------------------------------------

test("at 380x560 the select screen fits its width and send stays reachable", async () => {
  const page = await openPage({ width: 380, height: 560 });
  const many = Array.from({ length: 12 }, (_, i) => ({ id: String(i).padStart(32, "0"), name: `uzun_bir_dosya_adı_${i}_ve_devamı_olan_kısım.zip`, size: "12 MB" }));
  await render(page, snapshot({ ...SELECT_READY, files: many, email: "çok.uzun.bir.eposta.adresi@örnek-şirket.com.tr" }));
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert(overflow <= 0, `page wider than the window by ${overflow}px`);
  const box = await page.locator("[data-op=start]").boundingBox();
  assert(box && box.y + box.height <= 560, `send button outside the window: ${JSON.stringify(box)}`);
  await shot(page, "select-380x560");
  await page.close();
});

// ---- stopping a running send ----------------------------------------------------------------

const RUNNING = { screen: "uploading", progress: { percent: 42, done: "840 MB", total: "2 GB", name: "sunum-2026.pdf", speed: "12.4 MB/sn", secondsLeft: 95 }, queued: 0 };

test("Durdur asks first: Devam et keeps the send, Evet, durdur calls reset", async () => {
  const page = await openPage();
  await render(page, snapshot(RUNNING));
  await page.evaluate(() => { window.__calls = []; });
  await page.focus("#stop-send");
  await page.keyboard.press("Enter");
  await page.waitForSelector("[role=alertdialog]");
  assertEq(await page.evaluate(() => document.activeElement.id), "stop-cancel", "the safe answer has the focus");
  assertEq(await calls(page), [], "nothing called by the question");
  // A progress snapshot while the question is open keeps it open and the focus in it.
  await render(page, snapshot({ ...RUNNING, progress: { ...RUNNING.progress, percent: 43 } }));
  assertEq(await page.locator("[role=alertdialog]").count(), 1, "question still open");
  assertEq(await page.evaluate(() => document.activeElement.id), "stop-cancel", "focus kept");
  await page.keyboard.press("Escape");
  assertEq(await page.locator("[role=alertdialog]").count(), 0, "Escape answers no");
  assertEq(await page.evaluate(() => document.activeElement.id), "stop-send", "focus back on Durdur");
  await page.click("#stop-send");
  await page.click("#stop-cancel");
  assertEq(await calls(page), [], "Devam et stops nothing");
  await page.click("#stop-send");
  await page.click("#stop-confirm");
  assertEq(await calls(page), [{ name: "reset", args: [] }], "the send is stopped with reset");
  await page.close();
});

test("the stop question goes away when the send ends or fails by itself", async () => {
  const page = await openPage();
  for (const next of [{ ...RUNNING, error: "Bağlantı kesildi.", canRetry: true }, { screen: "done", url: "https://n.test/s/1" }]) {
    await render(page, snapshot(RUNNING));
    await page.click("#stop-send");
    await render(page, snapshot(next));
    assertEq(await page.locator("[role=alertdialog]").count(), 0, `question after ${next.screen}`);
    await render(page, snapshot(RUNNING));
    assertEq(await page.locator("[role=alertdialog]").count(), 0, "and it does not come back by itself");
  }
  await page.close();
});

test("speed and time left are shown only while a steady figure is there", async () => {
  const cases = [
    { progress: { speed: null, secondsLeft: null }, shown: null },
    { progress: { speed: "12.4 MB/sn", secondsLeft: null }, shown: "12.4 MB/sn" },
    { progress: { speed: "12.4 MB/sn", secondsLeft: 45 }, shown: "12.4 MB/sn · yaklaşık 45 sn kaldı" },
    { progress: { speed: "3 MB/sn", secondsLeft: 125 }, shown: "3 MB/sn · yaklaşık 2 dk 5 sn kaldı" },
    { progress: { speed: "3 MB/sn", secondsLeft: 1500 }, shown: "3 MB/sn · yaklaşık 25 dk kaldı" },
    { progress: { speed: "1 MB/sn", secondsLeft: 7260 }, shown: "1 MB/sn · yaklaşık 2 sa 1 dk kaldı" },
    { progress: { speed: "1 MB/sn", secondsLeft: 7199 }, shown: "1 MB/sn · yaklaşık 2 sa kaldı" },
    { progress: { speed: "12.4 MB/sn", secondsLeft: 45 }, error: "Bağlantı kesildi.", shown: null },
  ];
  const page = await openPage();
  for (const c of cases) {
    await render(page, snapshot({ ...RUNNING, progress: { ...RUNNING.progress, ...c.progress }, error: c.error || null }));
    const rate = page.locator("[data-part=rate]");
    assertEq(await rate.count() ? await rate.textContent() : null, c.shown, JSON.stringify(c));
  }
  await page.close();
});

test("files handed over before sign-in are listed on the waiting screens and can be taken out", async () => {
  const page = await openPage();
  for (const screen of ["loading", "signin", "connecting"]) {
    await render(page, snapshot({ screen, files: FILES }));
    const shown = await text(page, "[data-part=waiting-files]");
    for (const t of ["Gönderilmeyi bekleyen dosyalar (2)", FILES[0].name, FILES[1].size]) assert(shown.includes(t), `${screen}: "${t}" not in ${shown}`);
    await page.evaluate(() => { window.__calls = []; });
    await page.click(`[data-part=waiting-files] .file[data-id="${FILES[0].id}"] [data-op=remove_file]`);
    assertEq(await calls(page), [{ name: "remove_file", args: [FILES[0].id] }], `${screen}: remove`);
    await render(page, snapshot({ screen }));
    assertEq(await page.locator("[data-part=waiting-files]").count(), 0, `${screen}: nothing waiting, no list`);
  }
  await page.close();
});

test("Kopyalandı shows for a moment after copying, then the button reads Kopyala again", async () => {
  const page = await openPage({ fakeClock: true });
  await render(page, snapshot({ screen: "done", url: "https://norvane.test/s/Zz9" }));
  await page.click("#copy-link");
  await page.waitForFunction(() => document.getElementById("copy-link").textContent === "Kopyalandı");
  assertEq(await text(page, "[data-part=copied]"), "Bağlantı panoya kopyalandı.", "announced");
  await render(page, snapshot({ screen: "done", url: "https://norvane.test/s/Zz9" }));
  assertEq(await text(page, "#copy-link"), "Kopyalandı", "a snapshot in between keeps the confirmation");
  await page.clock.runFor(2500);
  assertEq(await text(page, "#copy-link"), "Kopyala", "back to Kopyala");
  assertEq(await text(page, "[data-part=copied]"), "", "announcement cleared");
  await page.close();
});

test("a new screen puts the focus on its heading", async () => {
  const page = await openPage();
  await render(page, snapshot({ screen: "signin" }));
  await render(page, snapshot(RUNNING));
  assertEq(await page.evaluate(() => document.activeElement.tagName + ":" + document.activeElement.textContent), "H1:Gönderiliyor", "uploading");
  await page.keyboard.press("Tab");
  assertEq(await page.evaluate(() => document.activeElement.id), "pause-send", "Tab goes on to the first control");
  await render(page, snapshot({ ...RUNNING, progress: { ...RUNNING.progress, percent: 50 } }));
  assertEq(await page.evaluate(() => document.activeElement.id), "pause-send", "a snapshot of the same screen keeps the focus");
  await page.close();
});

// ---- accessibility, sizes and colour schemes --------------------------------------------------

// Every screen and state: the snapshot, and what the user did on it.
const A11Y_CASES = [
  ...SCREEN_CASES.filter((c) => c.name !== "unknown-screen").map((c) => ({ name: c.name, state: c.state })),
  { name: "signin-waiting-files", state: { screen: "signin", files: FILES, skipped: [] } },
  { name: "loading-waiting-files", state: { screen: "loading", files: [FILES[0]] } },
  { name: "select-email-error", state: SELECT_READY, setup: async (page) => {
    await page.evaluate(() => { window.__addEmailReply = "Geçerli bir e-posta adresi girin veya listeden seçin."; });
    await page.fill("#email-input", "deniz@");
    await page.press("#email-input", "Enter");
    await page.waitForSelector("[data-part=email-error]");
  } },
  { name: "select-queued-skipped", state: { ...SELECT_READY, skipped: ["boş.txt (boş dosya)", "kısayol (kısayol)"], queued: 3, error: "Bağlantı kurulamadı." } },
  { name: "select-send-held", state: { ...SELECT_READY, resume: { count: 1, left: "5 MB", error: null },
    update: { version: "1.0.8", notes: "", phase: "downloading", mandatory: false, percent: 40, error: null } } },
  { name: "uploading-rate", state: RUNNING },
  { name: "uploading-start", state: { screen: "uploading", progress: { percent: 0, done: "0 B", total: "2 GB", name: "", speed: null, secondsLeft: null } } },
  { name: "uploading-stop-question", state: RUNNING, setup: async (page) => { await page.click("#stop-send"); } },
  { name: "uploading-no-retry", state: { ...RUNNING, error: "Dosyalardan biri okunamadı. Taşınmış veya silinmiş olabilir; baştan başlayın.", canRetry: false } },
  { name: "done-copied", state: { screen: "done", url: "https://norvane.test/s/AbC123", title: "sunum-2026.pdf" }, setup: async (page) => {
    // The confirmation's 2 s timer never fires here: a loaded machine may take
    // longer than that to check the page and take its picture.
    await page.evaluate(() => {
      const later = window.setTimeout;
      window.setTimeout = (fn, ms, ...args) => (ms === 2000 ? 0 : later(fn, ms, ...args));
    });
    await page.click("#copy-link");
    await page.waitForFunction(() => document.getElementById("copy-link").textContent === "Kopyalandı");
  }, holds: (page) => page.evaluate(() => document.getElementById("copy-link").textContent === "Kopyalandı") },
  { name: "settings-panel", state: { ...SELECT_READY, settings: { speedLimit: 2.5, defaultDays: 60, notifications: false } },
    setup: async (page) => { await page.click("#open-settings"); await page.waitForSelector("[data-part=settings]"); } },
  { name: "settings-speed-error", state: SELECT_READY, setup: async (page) => {
    await page.evaluate(() => { window.__replies = { set_setting: "Hız sınırı 0,1 ile 10000 MB/sn arasında bir sayı olmalı." }; });
    await page.click("#open-settings");
    await page.fill("#speed-limit", "0");
    await page.press("#speed-limit", "Enter");
    await page.waitForSelector("[data-part=speed-error]");
  } },
  { name: "uploading-paused", state: { ...RUNNING, paused: true } },
  { name: "uploading-pausing", state: { ...RUNNING, paused: "pausing" } },
  { name: "history-panel", state: { ...SELECT_READY, history: HISTORY },
    setup: async (page) => { await page.click("#open-history"); await page.waitForSelector("[data-part=history]"); } },
  { name: "history-empty", state: SELECT_READY,
    setup: async (page) => { await page.click("#open-history"); await page.waitForSelector("[data-part=history-empty]"); } },
  { name: "update-error-select", state: { ...SELECT_READY, update: { version: "1.0.8", notes: "", phase: "error", mandatory: false, percent: 0, error: "Kurulum indirilemedi." } } },
  { name: "update-waiting-uploading", state: { ...RUNNING, update: { version: "1.0.8", notes: "Zorunlu güncelleme.", phase: "waiting", mandatory: true, percent: 0, error: null } } },
];
const SIZES = [{ width: 460, height: 760 }, { width: 380, height: 560 }];
const SCHEMES = ["light", "dark"];

async function axe(page) {
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(AXE_SOURCE);  // run by the test, outside the page's CSP
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((v) => `${v.id}: ${v.help} — ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", ")}`);
  });
}

for (const size of SIZES) {
  for (const scheme of SCHEMES) {
    test(`axe finds nothing on any screen at ${size.width}x${size.height}, ${scheme}`, async () => {
      const problems = [];
      for (const c of A11Y_CASES) {
        const page = await openPage(size);
        await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
        await render(page, snapshot(c.state));
        if (c.setup) await c.setup(page);
        const found = await axe(page);
        for (const v of found) problems.push(`${c.name}: ${v}`);
        if (c.holds && !(await c.holds(page))) problems.push(`${c.name}: the state was gone before the picture`);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        if (overflow > 0) problems.push(`${c.name}: page wider than the window by ${overflow}px`);
        await shot(page, `a11y/${c.name}-${size.width}x${size.height}-${scheme}`);
        assertEq(page.errors, [], `${c.name}: page errors`);
        await page.close();
      }
      for (const p of problems) console.log(`     ${p}`);
      assert(problems.length === 0, `${problems.length} problems (listed above)`);
    });
  }
}

test("every control is reached with Tab and shows where the focus is", async () => {
  const cases = [
    { name: "signin", state: { screen: "signin", files: FILES } },
    { name: "select", state: { ...SELECT_READY, recipients: [{ key: "email:a@b.co", label: "a@b.co" }],
      update: { version: "1.0.8", notes: "", phase: "available", mandatory: false, percent: 0, error: null } } },
    { name: "picker", state: { ...SELECT_READY, picker: PICKER } },
    { name: "settings", state: SELECT_READY, setup: async (page) => { await page.click("#open-settings"); } },
    { name: "history", state: { ...SELECT_READY, history: HISTORY }, setup: async (page) => { await page.click("#open-history"); } },
    { name: "paused", state: { ...RUNNING, paused: true } },
    { name: "uploading", state: RUNNING },
    { name: "stop question", state: RUNNING, setup: async (page) => { await page.click("#stop-send"); } },
    { name: "failed", state: { ...RUNNING, error: "Hata", canRetry: true } },
    { name: "done", state: { screen: "done", url: "https://norvane.test/s/1", title: "a" } },
  ];
  for (const scheme of SCHEMES) {
    const page = await openPage();
    await page.emulateMedia({ colorScheme: scheme });
    for (const c of cases) {
      await render(page, snapshot({ screen: "loading" }));
      await render(page, snapshot(c.state));
      if (c.setup) await c.setup(page);
      // What can be used: enabled controls outside inert parts, on screen;
      // a radio group or a list box is one stop, its arrow keys do the rest.
      const usable = await page.evaluate(() => [...document.querySelectorAll("#app button, #app input")]
        .filter((el) => !el.disabled && !el.closest("[inert]") && el.offsetParent !== null && el.tabIndex >= 0).length);
      const reached = new Set();
      for (let i = 0; i < usable + 3; i++) {
        await page.keyboard.press("Tab");
        const f = await page.evaluate(() => {
          const el = document.activeElement;
          if (!el || el === document.body || !el.matches("button, input")) return null;
          const style = getComputedStyle(el);
          const ring = style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2;
          return { key: el.id || el.getAttribute("data-op") + ":" + el.textContent + ":" + (el.getAttribute("aria-label") || el.getAttribute("data-id") || el.getAttribute("data-days") || el.closest("[data-key],[data-id]")?.getAttribute("data-key") || ""), ring };
        });
        if (!f) continue;
        assert(f.ring, `${c.name} (${scheme}): no visible focus on ${f.key}`);
        reached.add(f.key);
      }
      assertEq(reached.size, usable, `${c.name} (${scheme}): controls reached by Tab`);
    }
    await page.close();
  }
});

// ---- the settings panel -------------------------------------------------------------------------

test("the settings panel sets the speed limit, the default lifetime and notifications, and closes back to its button", async () => {
  const page = await openPage();
  await render(page, snapshot({ ...SELECT_READY, settings: { speedLimit: 2.5, defaultDays: 30, notifications: true } }));
  await page.click("#open-settings");
  assertEq(await focused(page), "speed-limit", "the panel starts in the speed field");
  assertEq(await page.inputValue("#speed-limit"), "2,5", "the limit as Turkish writes it");
  assert((await text(page, "[data-part=speed-now]")).includes("Şu an en çok 2,5 MB/sn."), "the limit in force is said");
  assert(await page.evaluate(() => document.querySelector("main").inert), "the screen behind takes no focus");
  const axn = await axNodes(page);
  assert(axn.some((n) => n.role === "dialog" && n.name === "Ayarlar"), "a dialog named Ayarlar");
  assert(axn.some((n) => n.role === "textbox" && n.name === "Yükleme hızı sınırı (MB/sn)"), "the speed field is named");
  assert(axn.some((n) => n.role === "radiogroup" && n.name === "Varsayılan bağlantı süresi"), "the lifetimes are one group");
  assert(axn.some((n) => n.role === "checkbox" && n.name === "Gönderim bittiğinde masaüstü bildirimi göster"), "the switch is named");

  // A refused value stays in the field with its message, spoken at once.
  await spoken(page);
  await page.evaluate(() => { window.__replies = { set_setting: "Hız sınırı 0,1 ile 10000 MB/sn arasında bir sayı olmalı." }; });
  await page.fill("#speed-limit", "0");
  await page.press("#speed-limit", "Enter");
  await page.waitForSelector("[data-part=speed-error]");
  assertEq(await page.getAttribute("#speed-limit", "aria-invalid"), "true", "the field is marked");
  assertEq(await page.inputValue("#speed-limit"), "0", "the refused text stays");
  assert((await spoken(page)).assertive.includes("Hız sınırı 0,1 ile 10000 MB/sn arasında bir sayı olmalı."), "the refusal is said");
  // A taken one clears the message; the state's value shows again.
  await page.evaluate(() => { window.__replies = {}; });
  await page.fill("#speed-limit", "");
  await page.click("#speed-apply");
  await page.waitForFunction(() => !document.querySelector("[data-part=speed-error]"));
  await render(page, snapshot({ ...SELECT_READY, settings: { speedLimit: null, defaultDays: 30, notifications: true } }));
  assert((await text(page, "[data-part=speed-now]")).includes("Şu an sınır yok."), "no limit is said");

  await page.click("#default-days-60");
  await page.focus("#default-days-60");
  await page.keyboard.press("ArrowRight");
  await page.click("#notifications");
  const settingCalls = (await calls(page)).filter((c) => c.name === "set_setting").map((c) => c.args);
  assertEq(settingCalls, [["speedLimit", "0"], ["speedLimit", ""], ["defaultDays", 60], ["defaultDays", 90], ["notifications", false]],
    "the calls");

  await page.keyboard.press("Escape");
  assertEq(await page.$("[data-part=settings]"), null, "Escape closes the panel");
  assertEq(await focused(page), "open-settings", "the focus goes back to the button");
  assertEq(page.errors, [], "page errors");
  await page.close();
});

test("Geçmiş lists past sends newest first with their time left, copies, opens and removes them", async () => {
  const page = await openPage();
  await render(page, snapshot({ ...SELECT_READY, history: HISTORY }));
  await page.click("#open-history");
  const entries = await page.$$eval(".history-entry", (els) => els.map((el) => ({
    title: el.querySelector("h2").textContent,
    meta: el.querySelector(".history-meta").textContent,
    left: el.querySelector(".history-left").textContent,
    buttons: [...el.querySelectorAll("button")].map((b) => b.textContent),
  })));
  assertEq(entries.map((e) => e.title), [
    "sunum-2026.pdf, çekim_ham_görüntü_final_son_gerçek_son.mov, notlar.txt ve 2 dosya daha", "teklif.pdf", "eski.zip"], "titles");
  assertEq(entries.map((e) => e.left), ["12 gün kaldı", "2 alıcıya gönderildi", "Süresi doldu"], "time left");
  assert(/^\d\d\.\d\d\.\d{4} \d\d:\d\d · 5 dosya · 2\.1 GB · Üretim Ekibi$/.test(entries[0].meta), "meta: " + entries[0].meta);
  assertEq(entries[0].buttons, ["Kopyala", "Tarayıcıda aç", "Listeden kaldır"], "a link's actions");
  assertEq(entries[1].buttons, ["Listeden kaldır"], "a send to recipients has no link");
  const axn = await axNodes(page);
  assert(axn.some((n) => n.role === "dialog" && n.name === "Geçmiş"), "a dialog named Geçmiş");
  assert(axn.some((n) => n.role === "list" && n.name === "Geçmiş gönderimler" && n.children.length === 3), "a list of three");
  assert(axn.some((n) => n.role === "button" && n.name === "Kopyala" && n.description.startsWith("sunum-2026.pdf")),
    "a button says which entry it acts on");

  await spoken(page);
  await page.click("#history-copy-0");
  await page.waitForFunction(() => document.getElementById("history-copy-0").textContent === "Kopyalandı");
  assertEq(await page.evaluate(() => navigator.clipboard.readText()), "https://norvane.test/s/Dün123", "clipboard");
  assert((await spoken(page)).polite.includes("Bağlantı panoya kopyalandı."), "the copy is said");
  await page.click("#history-open-0");
  await page.focus("#history-remove-1");
  await page.keyboard.press("Enter");
  assertEq((await calls(page)).filter((c) => c.name.endsWith("_history")).map((c) => [c.name, ...c.args]),
    [["open_history", "h1"], ["remove_history", "h2"]], "the calls");
  // The program's answer: the entry is gone, the focus stays on the list.
  await render(page, snapshot({ ...SELECT_READY, history: [HISTORY[0], HISTORY[2]] }));
  assertEq(await focused(page), "history-remove-1", "the next entry's remove button");
  await page.keyboard.press("Escape");
  assertEq(await focused(page), "open-history", "back to the header's button");
  assertEq(page.errors, [], "page errors");
  await page.close();
});

test("Duraklat pauses the send; Sürdür goes on once the parts have stopped; Durdur still asks first", async () => {
  const page = await openPage();
  await render(page, snapshot(RUNNING));
  await page.click("#pause-send");
  assertEq((await calls(page)).map((c) => c.name).filter((n) => n === "pause"), ["pause"], "pause called");
  await spoken(page);
  await render(page, snapshot({ ...RUNNING, paused: "pausing" }));
  assertEq(await text(page, "main h1"), "Duraklatıldı", "the heading");
  assertEq(await focused(page), "H1:Duraklatıldı", "the new view's heading takes the focus");
  assert(await page.isDisabled("#continue-send"), "Sürdür waits until the parts have stopped");
  assertEq(await page.$("[data-part=rate]"), null, "no speed while paused");
  assert((await page.getAttribute("[role=progressbar]", "aria-valuetext")).startsWith("%42, 840 MB / 2 GB"), "the progress so far");
  assert((await text(page, "[data-part=paused]")).includes("sonra kaldığı yerden sürdürülebilir"), "closing keeps it");
  assert((await spoken(page)).polite.includes("Gönderim duraklatıldı."), "the pause is said");
  await render(page, snapshot({ ...RUNNING, paused: true }));
  await page.click("#continue-send");
  await page.click("#stop-send");
  await page.click("#stop-confirm");
  assertEq((await calls(page)).map((c) => c.name).filter((n) => ["pause", "continue_send", "reset"].includes(n)),
    ["pause", "continue_send", "reset"], "the calls");
  assertEq(page.errors, [], "page errors");
  await page.close();
});

test("a panel closes when the screen leaves the file screen", async () => {
  const page = await openPage();
  await render(page, snapshot(SELECT_READY));
  await page.click("#open-settings");
  await render(page, snapshot(RUNNING));
  assertEq(await page.$("[data-part=settings]"), null, "no panel over the progress");
  await render(page, snapshot(SELECT_READY));
  assertEq(await page.$("[data-part=settings]"), null, "nor when the file screen comes back");
  await page.close();
});

// ---- what a screen reader meets ---------------------------------------------------------------

const RECIPIENTS = [{ key: "email:deniz@example.com", label: "deniz@example.com" }, { key: "team:7", label: "Tasarım (5 kişi)" }];

test("lists, choices and progress carry their roles, names and value texts in the accessibility tree", async () => {
  const find = (nodes, role, name) => nodes.find((n) => n.role === role && (name === undefined || n.name === name));
  const cases = [
    { name: "files and lifetime", state: SELECT_READY, expect: [
      { role: "list", name: "Gönderilecek dosyalar", children: ["listitem", "listitem"] },
      { role: "listbox", name: "Çalışma alanı", childNames: ["Pazarlama", "Üretim Ekibi", "Şirket Arşivi"] },
      { role: "option", name: "Üretim Ekibi", selected: true },
      { role: "option", name: "Pazarlama", selected: false },
      { role: "radiogroup", name: "Bağlantı süresi", childNames: ["7 gün", "14 gün", "30 gün", "60 gün", "90 gün"] },
      { role: "radio", name: "30 gün", checked: "true" },
      { role: "radio", name: "7 gün", checked: "false" },
      { role: "button", name: "sunum-2026.pdf dosyasını kaldır", description: "" },
      { role: "button", name: `${FILES[1].name} dosyasını kaldır`, description: "" },
    ] },
    { name: "recipients and skipped", state: { ...SELECT_READY, recipients: RECIPIENTS, recipientWeight: 6, skipped: ["gizli.txt (okunamıyor)"] }, expect: [
      { role: "list", name: "Seçilen alıcılar", children: ["listitem", "listitem"] },
      { role: "button", name: "Tasarım (5 kişi) alıcısını kaldır", description: "" },
      { role: "list", name: "Eklenemeyenler", children: ["listitem"] },
    ] },
    { name: "files waiting for sign-in", state: { screen: "signin", files: FILES }, expect: [
      { role: "list", name: "Gönderilmeyi bekleyen dosyalar", children: ["listitem", "listitem"] },
    ] },
    { name: "picker", state: { ...SELECT_READY, picker: PICKER }, expect: [
      { role: "list", name: "Üyelerden seç", children: ["listitem", "listitem", "listitem"] },
      { role: "button", name: "Kapat", description: "" },
    ] },
    { name: "running send", state: { screen: "uploading", progress: { percent: 35, done: "4.2 MB", total: "12 MB", name: "sunum.pdf", speed: "1.1 MB/sn", secondsLeft: 8 } }, expect: [
      { role: "progressbar", name: "Gönderim ilerlemesi", valuetext: "%35, 4,2 MB / 12 MB, yaklaşık 8 sn kaldı" },
    ] },
    { name: "send without a steady speed yet", state: { screen: "uploading", progress: { percent: 0, done: "0 B", total: "1.5 GB", name: "", speed: null, secondsLeft: null } }, expect: [
      { role: "progressbar", name: "Gönderim ilerlemesi", valuetext: "%0, 0 B / 1,5 GB" },
    ] },
    { name: "stopped send", state: { ...RUNNING, error: "Bağlantı kesildi.", canRetry: true }, expect: [
      { role: "progressbar", name: "Gönderim ilerlemesi", valuetext: "%42, 840 MB / 2 GB" },
    ] },
    { name: "update download", state: { screen: "signin", update: { ...UPDATE, phase: "downloading", percent: 37 } }, expect: [
      { role: "progressbar", name: "Güncelleme indirme ilerlemesi", valuetext: "%37" },
    ] },
  ];
  const page = await openPage();
  for (const c of cases) {
    await render(page, snapshot(c.state));
    const nodes = await axNodes(page);
    for (const e of c.expect) {
      const n = find(nodes, e.role, e.name);
      assert(n, `${c.name}: no ${e.role} named "${e.name}"; tree: ${nodes.filter((x) => x.name).map((x) => x.role + ":" + x.name).join(" | ")}`);
      for (const k of ["children", "childNames", "selected", "checked", "description"]) {
        if (k in e) assertEq(n[k], e[k], `${c.name}: ${e.role} "${e.name}" ${k}`);
      }
      if (e.valuetext) {
        assertEq(await page.getAttribute(`[role=${e.role}][aria-label="${e.name}"]`, "aria-valuetext"), e.valuetext, `${c.name}: "${e.name}" value text`);
      }
    }
    // Nothing is read twice: no description repeats its node's name, no
    // title repeats the text it sits on.
    for (const n of nodes) assert(!n.description || !n.name.includes(n.description), `${c.name}: "${n.name}" described again as "${n.description}"`);
    const titled = await page.evaluate(() => [...document.querySelectorAll("#app [title]")]
      .filter((el) => el.textContent.trim() === el.getAttribute("title").trim()).map((el) => el.outerHTML));
    assertEq(titled, [], `${c.name}: titles repeating their text`);
  }
  assertEq(page.errors, [], "page errors");
  await page.close();
});

test("a long name that is cut shows whole under the pointer, and only then", async () => {
  const page = await openPage({ width: 380, height: 560 });
  await render(page, snapshot(SELECT_READY));
  const cut = page.locator(`.file[data-id="${FILES[1].id}"] .file-name`);
  const whole = page.locator(`.file[data-id="${FILES[0].id}"] .file-name`);
  await cut.hover();
  assertEq(await cut.getAttribute("title"), FILES[1].name, "cut name's tooltip");
  await whole.hover();
  assertEq(await cut.getAttribute("title"), null, "tooltip gone with the pointer");
  assertEq(await whole.getAttribute("title"), null, "a name shown whole needs no tooltip");
  await page.close();
});

// One send as a screen reader hears it: each step is a snapshot, what the
// live regions said after it, and where the focus went (when it moved).
const SPEED = { speed: "12.4 MB/sn", secondsLeft: 95 };
const at = (percent, extra = {}) => ({ screen: "uploading", progress: { percent, done: `${percent * 20} MB`, total: "2 GB", name: "a.bin", speed: null, secondsLeft: null, ...extra }, queued: 0 });
const ANNOUNCEMENT_STEPS = [
  { name: "sign-in", state: { screen: "signin" }, said: {}, focus: "H1:Hoş geldiniz" },
  { name: "sign-in failed", state: { screen: "signin", error: "Giriş zaman aşımına uğradı." }, said: { assertive: ["Giriş zaman aşımına uğradı."] } },
  { name: "the same failure drawn again", state: { screen: "signin", error: "Giriş zaman aşımına uğradı." }, said: {} },
  { name: "select, checking", state: { ...SELECT_READY, workspaceReady: false }, said: {}, focus: "H1:Dosya gönder" },
  { name: "select, ready", state: SELECT_READY, said: { polite: ["Gönderime hazır"] } },
  { name: "select, another lifetime", state: { ...SELECT_READY, days: 7 }, said: {} },
  { name: "select, a file skipped", state: { ...SELECT_READY, skipped: ["boş.txt (boş dosya)"] }, said: { polite: ["Eklenemeyenler: boş.txt (boş dosya)."] } },
  { name: "send starts", state: at(0), said: {}, focus: "H1:Gönderiliyor" },
  { name: "progress without a speed", state: at(10), said: {} },
  { name: "a quarter passed before the speed is known", state: at(25), said: { polite: ["%25, 500 MB / 2 GB"] } },
  { name: "progress back within the first quarter on a new run", state: at(10), said: {} },
  { name: "the speed is known", state: at(12, SPEED), said: { polite: ["%12, 240 MB / 2 GB, yaklaşık 1 dk 35 sn kaldı, 12,4 MB/sn"] } },
  { name: "progress within the quarter", state: at(20, SPEED), said: {} },
  { name: "a quarter passed", state: at(26, SPEED), said: { polite: ["%26, 520 MB / 2 GB, yaklaşık 1 dk 35 sn kaldı, 12,4 MB/sn"] } },
  { name: "progress within the next quarter", state: at(40, SPEED), said: {} },
  { name: "files arrive during the send", state: { ...at(41, SPEED), queued: 2 }, said: { polite: ["2 dosya sonraki gönderim için sırada."] } },
  { name: "the send fails", state: { ...at(45, SPEED), queued: 2, error: "Bağlantı kesildi.", canRetry: true },
    said: { assertive: ["Gönderim durdu. Bağlantı kesildi."] }, focus: "H1:Gönderim durdu" },
  { name: "the failure drawn again", state: { ...at(45, SPEED), queued: 2, error: "Bağlantı kesildi.", canRetry: true }, said: {} },
  { name: "retry", state: { ...at(46, SPEED), queued: 2 }, said: { polite: ["%46, 920 MB / 2 GB, yaklaşık 1 dk 35 sn kaldı, 12,4 MB/sn"] }, focus: "H1:Gönderiliyor" },
  { name: "the same failure once more", state: { ...at(47, SPEED), queued: 2, error: "Bağlantı kesildi.", canRetry: true },
    said: { assertive: ["Gönderim durdu. Bağlantı kesildi."] }, focus: "H1:Gönderim durdu" },
  { name: "done with a link", state: { screen: "done", url: "https://norvane.test/s/1", title: "a.bin", queued: 2 },
    said: { polite: ["Gönderim tamamlandı; indirme bağlantısı hazır."] }, focus: "H1:Gönderim tamamlandı" },
  { name: "done drawn again", state: { screen: "done", url: "https://norvane.test/s/1", title: "a.bin", queued: 2 }, said: {} },
  { name: "a new send to recipients", state: { ...SELECT_READY, recipients: RECIPIENTS }, said: { polite: ["Gönderime hazır"] }, focus: "H1:Dosya gönder" },
  { name: "done to recipients", state: { screen: "done", sentTo: 2 }, said: { polite: ["Gönderim tamamlandı; 2 alıcıya gönderildi."] }, focus: "H1:Gönderim tamamlandı" },
  { name: "picker loading", state: { ...SELECT_READY, picker: { ...PICKER, loading: true, items: [] } }, said: { polite: ["Gönderime hazır"] }, focus: "picker-search" },
  { name: "picker rows", state: { ...SELECT_READY, picker: PICKER }, said: { polite: ["45 sonuç."] } },
  { name: "a row ticked", state: { ...SELECT_READY, picker: { ...PICKER, selectedCount: 2 } }, said: {} },
  { name: "over the limit", state: { ...SELECT_READY, picker: { ...PICKER, total: 120, overLimit: true } },
    said: { assertive: ["Seçilenlerle 120 alıcı olur; bir gönderide en çok 100 alıcı olabilir."] } },
  { name: "a search with nothing found", state: { ...SELECT_READY, picker: { ...PICKER, query: "zz", items: [], count: 0 } }, said: { polite: ["Aktif üye yok."] } },
  { name: "the list cannot be loaded", state: { ...SELECT_READY, picker: { ...PICKER, query: "zz", items: [], count: 0, error: "Liste alınamadı." } },
    said: { assertive: ["Liste alınamadı."] } },
  { name: "storage blocked", state: { ...SELECT_READY, workspaceReady: false, storageBlocked: true },
    said: { polite: ["Bu çalışma alanı dosya kabul edemiyor: depolama bağlantısı gerekli."] }, focus: "open-picker-USER" },
];

test("state changes are announced once each, errors assertively, and the focus goes to each new view's heading", async () => {
  const page = await openPage();
  await spoken(page);
  for (const step of ANNOUNCEMENT_STEPS) {
    const before = await focused(page);
    await render(page, snapshot(step.state));
    const said = await spoken(page);
    assertEq(said, { polite: step.said.polite || [], assertive: step.said.assertive || [] }, `${step.name}: announced`);
    assertEq(await focused(page), step.focus || before, `${step.name}: focus`);
  }
  assertEq(page.errors, [], "page errors");
  await page.close();
});

test("copying the link is announced each time, a failed copy assertively", async () => {
  const page = await openPage();
  await render(page, snapshot({ screen: "done", url: "https://norvane.test/s/Zz9" }));
  await spoken(page);
  for (let i = 0; i < 2; i++) {
    await page.click("#copy-link");
    // The button may still read Kopyalandı from the copy before; what this
    // copy changes is what the live region says.
    await page.waitForFunction(() => {
      window.__noteSpeech(window.__speech.takeRecords());
      return window.__spoken.length > 0;
    });
    assertEq(await page.evaluate(() => document.getElementById("copy-link").textContent), "Kopyalandı", `copy ${i + 1}: button`);
    assertEq(await spoken(page), { polite: ["Bağlantı panoya kopyalandı."], assertive: [] }, `copy ${i + 1}`);
  }
  await page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new Error("no"));
    document.execCommand = () => false;
  });
  await page.click("#copy-link");
  await page.waitForFunction(() => document.querySelector("[data-part=copied]").textContent.startsWith("Kopyalanamadı"));
  assertEq(await spoken(page), { polite: [], assertive: ["Kopyalanamadı; bağlantıyı seçip kendiniz kopyalayın."] }, "failed copy");
  await page.close();
});

test("a refused address is spoken once and stays tied to its field", async () => {
  const page = await openPage();
  await render(page, snapshot(SELECT_READY));
  await spoken(page);
  const refusal = "Geçerli bir e-posta adresi girin veya listeden seçin.";
  await page.evaluate((m) => { window.__addEmailReply = m; }, refusal);
  await page.fill("#email-input", "deniz@");
  await page.press("#email-input", "Enter");
  await page.waitForSelector("[data-part=email-error]");
  assertEq(await spoken(page), { polite: [], assertive: [refusal] }, "spoken");
  await render(page, snapshot({ ...SELECT_READY, days: 7 }));
  assertEq(await spoken(page), { polite: [], assertive: [] }, "not again at the next drawing");
  // Leaving the field and coming back reads the message with it.
  await page.keyboard.press("Tab");
  await page.focus("#email-input");
  const field = (await axNodes(page)).find((n) => n.role === "textbox" && n.name === "Alıcı e-posta adresi");
  assertEq(field && field.description, refusal, "the field's description");
  // The same refusal after the field was changed is spoken again.
  await page.type("#email-input", "x");
  await page.press("#email-input", "Enter");
  await page.waitForSelector("[data-part=email-error]");
  assertEq(await spoken(page), { polite: [], assertive: [refusal] }, "spoken again for a new attempt");
  await page.close();
});

test("the lifetime is a radio group: arrows choose, Tab enters at the chosen one and leaves", async () => {
  const page = await openPage();
  await render(page, snapshot({ ...SELECT_READY, days: 30 }));
  await page.focus("[data-op=pick_files]");
  // Tab from the control before the group lands on the checked radio.
  let guard = 0;
  while ((await focused(page)) !== "days-30" && guard++ < 10) await page.keyboard.press("Tab");
  assertEq(await focused(page), "days-30", "Tab enters at the chosen lifetime");
  const steps = [
    { key: "ArrowRight", focus: "days-60", call: 60 },
    { key: "ArrowDown", focus: "days-90", call: 90 },
    { key: "ArrowRight", focus: "days-7", call: 7 },   // round to the first
    { key: "ArrowLeft", focus: "days-90", call: 90 },  // and back to the last
    { key: "Home", focus: "days-7", call: 7 },
    { key: "End", focus: "days-90", call: 90 },
  ];
  for (const st of steps) {
    await page.evaluate(() => { window.__calls = []; });
    await page.keyboard.press(st.key);
    assertEq(await calls(page), [{ name: "set_days", args: [st.call] }], `${st.key}: chosen`);
    await render(page, snapshot({ ...SELECT_READY, days: st.call }));
    assertEq(await focused(page), st.focus, `${st.key}: focus after the new snapshot`);
    assertEq(await page.getAttribute(`#${st.focus}`, "aria-checked"), "true", `${st.key}: checked`);
  }
  await page.keyboard.press("Tab");
  const after = await focused(page);
  assert(after && !after.startsWith("days-"), `Tab leaves the group, focus on ${after}`);
  await page.keyboard.press("Shift+Tab");
  assertEq(await focused(page), "days-90", "Shift+Tab comes back to the chosen one");
  await page.close();
});

test("the workspace list is a list box: arrows move, Enter or Space chooses", async () => {
  const page = await openPage();
  await render(page, snapshot(SELECT_READY));  // ws-2 chosen
  await page.focus("#ws-search");
  await page.keyboard.press("ArrowDown");
  assertEq(await focused(page), "ws-option-1", "down from the search goes to the chosen workspace");
  await page.evaluate(() => { window.__calls = []; });
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  assertEq(await focused(page), "ws-option-0", "the arrows go round");
  assertEq(await calls(page), [], "moving chooses nothing (recipients belong to the chosen workspace)");
  await render(page, snapshot({ ...SELECT_READY, workspaceReady: false }));
  assertEq(await focused(page), "ws-option-0", "a snapshot keeps the focus where the arrows left it");
  await page.keyboard.press("End");
  assertEq(await focused(page), "ws-option-2", "End");
  await page.keyboard.press("Enter");
  assertEq(await calls(page), [{ name: "select_workspace", args: ["ws-3"] }], "Enter chooses");
  await page.keyboard.press("Home");
  await page.keyboard.press(" ");
  assertEq((await calls(page)).slice(1), [{ name: "select_workspace", args: ["ws-1"] }], "Space chooses");
  await render(page, snapshot({ ...SELECT_READY, workspaceId: "ws-1", workspaceReady: false }));
  assertEq(await page.getAttribute("#ws-option-0", "aria-selected"), "true", "chosen");
  await page.keyboard.press("Tab");
  const after = await focused(page);
  assert(after && !after.startsWith("ws-option-"), `Tab leaves the list, focus on ${after}`);
  await page.close();
});

test("after a row is removed the focus goes to the row in its place, the one before, or the add button", async () => {
  const three = [...FILES, { id: "c".repeat(32), name: "üçüncü.txt", size: "3 KB" }];
  const recipients = [...RECIPIENTS, { key: "email:x@y.co", label: "x@y.co" }];
  const cases = [
    { what: "a middle file", state: { ...SELECT_READY, files: three }, press: "file-remove-1", after: { ...SELECT_READY, files: [three[0], three[2]] }, focus: "file-remove-1" },
    { what: "the last file", state: { ...SELECT_READY, files: three }, press: "file-remove-2", after: { ...SELECT_READY, files: FILES }, focus: "file-remove-1" },
    { what: "the only file", state: { ...SELECT_READY, files: [FILES[0]] }, press: "file-remove-0", after: { ...SELECT_READY, files: [] }, focus: "add-files" },
    { what: "the last recipient", state: { ...SELECT_READY, recipients }, press: "recipient-remove-2", after: { ...SELECT_READY, recipients: RECIPIENTS }, focus: "recipient-remove-1" },
    { what: "the only recipient", state: { ...SELECT_READY, recipients: [RECIPIENTS[0]] }, press: "recipient-remove-0", after: SELECT_READY, focus: "email-input" },
  ];
  const page = await openPage();
  for (const c of cases) {
    await render(page, snapshot(c.state));
    await page.focus(`#${c.press}`);
    await page.keyboard.press("Enter");
    await render(page, snapshot(c.after));
    assertEq(await focused(page), c.focus, c.what);
  }
  await page.close();
});

// ---- run ----------------------------------------------------------------------------------

let browserClosed = true;
let clockUsed = false;

async function launch(profile) {
  browserContext = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run"],
    viewport: { width: 460, height: 760 },
    permissions: ["clipboard-read", "clipboard-write"],
  });
  browserClosed = false;
  browserContext.on("close", () => { browserClosed = true; });
}

// A browser that went away under load is not the page's fault: start a new
// one and run the test again, once.
// No test may hang the suite: past the limit it fails, and the next test gets a new browser.
const TEST_LIMIT_MS = 120000;
async function runLimited(fn) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no result within ${TEST_LIMIT_MS / 1000} s`)), TEST_LIMIT_MS);
  });
  try {
    await Promise.race([fn(), limit]);
  } catch (e) {
    if (/no result within/.test(String(e && e.message))) {
      await browserContext.close().catch(() => {});
      browserClosed = true;
    }
    throw e;
  } finally {
    clearTimeout(timer);
  }
}

const lostBrowser = (e) => browserClosed || /closed|disconnected|crashed/i.test(String(e && e.message || e));

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const server = await startServer();
  baseUrl = `http://127.0.0.1:${server.address().port}/`;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "norv-page-"));
  await launch(profile);
  let passed = 0;
  let failed = 0;
  try {
    const only = process.env.NORV_PAGE_ONLY;  // run the tests whose name matches it (a regular expression)
    for (const t of tests.filter((x) => !only || new RegExp(only).test(x.name))) {
      try {
        if (clockUsed && !browserClosed) await browserContext.close().catch(() => {});
        if (browserClosed || clockUsed) {
          clockUsed = false;
          await launch(profile);
        }
        try {
          await runLimited(t.fn);
        } catch (e) {
          if (!lostBrowser(e) || /no result within/.test(String(e && e.message))) throw e;
          console.log(`     browser lost during "${t.name}" (${String(e && e.message || e).split("\n")[0]}); running it again in a new one`);
          await browserContext.close().catch(() => {});
          await launch(profile);
          await runLimited(t.fn);
        }
        passed++;
        console.log(`ok   ${t.name}`);
      } catch (e) {
        failed++;
        console.log(`FAIL ${t.name}\n     ${String(e && e.stack || e).split("\n").slice(0, 3).join("\n     ")}`);
      }
    }
  } finally {
    await browserContext.close().catch(() => {});
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed ? 1 : 0;
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
