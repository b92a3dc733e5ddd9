// The desktop program in a real window on a real (virtual) display, driven through
// WebKitWebDriver against the relay simulator over wss and QUIC. One session walks the user's
// path: settings, connect, watch the book and the tape, change depth, disconnect, switch
// transport. Later steps build on earlier ones, so after a failure they are skipped rather than
// reported as a cascade of unrelated errors.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import { sleep, waitFor, WebDriver } from "./webdriver.mjs";
import { cutCells, topOfBookShown } from "../../page/tests/layout_checks.mjs";

const execFileP = promisify(execFile);

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
const GUI = process.env.QUORVANE_GUI;
const SIM = process.env.QUORVANE_RELAY_SIM ||
            path.join(repoRoot, "build/tools/relay_sim/quorvane-relay-sim");
const ARTEFACTS = path.resolve(process.env.QUORVANE_ARTEFACTS ||
                               path.join(repoRoot, "build/artefacts"));
const DRIVER = process.env.QUORVANE_WEBDRIVER || "WebKitWebDriver";

// The attributes the program files its key under in the Secret Service.
const SECRET_ATTRS = ["service", "marlowick-quorvane-gui", "username", "api-key"];
const API_KEY = "e2e-" + randomBytes(8).toString("hex");
const SYMBOL_TYPED = " demo ";
const SYMBOL = "DEMO";
const STEP_TIMEOUT = 180_000;

// Everything the page shows that the steps look at, read in one script run so that the values
// belong to the same rendered update.
const SAMPLE_SCRIPT = `
  const text = (id) => { const e = document.getElementById(id); return e ? e.textContent : null; };
  const rows = Array.from(document.querySelectorAll('#book-body tr'));
  const bids = [], asks = [];
  let levels = 0, badRows = 0;
  for (const r of rows) {
    const c = r.cells;
    if (c.length !== 7 || c[3].textContent.trim() !== '\\u2502') { badRows++; continue; }
    const b = c[2].textContent.trim(), a = c[4].textContent.trim();
    if (b) bids.push(b);
    if (a) asks.push(a);
    if (b || a) levels++;
  }
  const tape = Array.from(document.querySelectorAll('#tas-body tr'))
    .map((r) => Array.from(r.cells).map((c) => c.textContent.trim()));
  const overlay = document.getElementById('settings-overlay');
  return {
    status: text('status-text'),
    dot: document.getElementById('status-dot').className,
    button: text('connect-btn'),
    buttonClass: document.getElementById('connect-btn').className,
    buttonDisabled: document.getElementById('connect-btn').disabled,
    symbol: document.getElementById('symbol-input').value,
    depth: text('depth-value'),
    slider: document.getElementById('depth-slider').value,
    rows: rows.length, badRows, levels, bids, asks,
    tobBid: text('tob-bid'), tobAsk: text('tob-ask'),
    updates: text('update-count'),
    tapeRows: tape.length, tapeTop: tape[0] || null,
    company: text('company-info'),
    vol: text('stat-vol'), vwap: text('stat-vwap'),
    version: text('version-badge'),
    dialogOpen: !!overlay && !overlay.hidden && getComputedStyle(overlay).display !== 'none',
    setupLine: !!document.getElementById('settings-setup') && !document.getElementById('settings-setup').hidden,
    focus: document.activeElement ? (document.activeElement.id || document.activeElement.tagName) : null,
  };
`;

const PRICE = /^\d+\.\d{2}$/;

function updateCount(sample) {
  const m = /^Updates: (\d+)$/.exec(sample.updates || "");
  return m ? Number(m[1]) : NaN;
}

// The ladder of one update: well-formed rows, best prices first on each side, no more levels
// than the depth, and a top of book that agrees with the ladder's first level.
function checkLadder(s, maxLevels) {
  const where = `ladder ${JSON.stringify({ rows: s.rows, levels: s.levels, bids: s.bids, asks: s.asks, tobBid: s.tobBid, tobAsk: s.tobAsk, depth: s.depth })}`;
  assert.equal(s.badRows, 0, `every ladder row has 7 cells with the separator in the middle: ${where}`);
  assert.ok(s.levels >= 1, `the ladder shows at least one level: ${where}`);
  assert.ok(s.levels <= maxLevels, `the ladder shows at most ${maxLevels} levels: ${where}`);
  for (const p of [...s.bids, ...s.asks]) assert.match(p, PRICE, `price format: ${where}`);
  const bids = s.bids.map(Number), asks = s.asks.map(Number);
  for (let i = 1; i < bids.length; i++) {
    assert.ok(bids[i] < bids[i - 1], `bid prices fall level by level: ${where}`);
  }
  for (let i = 1; i < asks.length; i++) {
    assert.ok(asks[i] > asks[i - 1], `ask prices rise level by level: ${where}`);
  }
  if (s.bids.length) assert.equal(s.tobBid, s.bids[0], `top-of-book bid is the best bid: ${where}`);
  if (s.asks.length) assert.equal(s.tobAsk, s.asks[0], `top-of-book ask is the best ask: ${where}`);
}

function checkTape(s) {
  assert.ok(s.tapeRows >= 1, "the tape has rows");
  const [time, price, size] = s.tapeTop;
  assert.match(time, /^\d{2}:\d{2}:\d{2}$/, `tape time: ${JSON.stringify(s.tapeTop)}`);
  assert.match(price, PRICE, `tape price: ${JSON.stringify(s.tapeTop)}`);
  assert.match(size, /^\d+$/, `tape size: ${JSON.stringify(s.tapeTop)}`);
}

// A child process whose output goes to an artefact file and is kept in memory for messages.
function startProcess(name, command, args, env) {
  fs.mkdirSync(ARTEFACTS, { recursive: true });
  const logPath = path.join(ARTEFACTS, `${name}.log`);
  const log = fs.createWriteStream(logPath);
  let tail = "";
  const child = spawn(command, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  const exited = new Promise((resolve) => {
    child.on("exit", (code, signal) => resolve({ code, signal }));
    child.on("error", (error) => resolve({ error }));
  });
  const keep = (chunk) => {
    log.write(chunk);
    tail = (tail + chunk.toString()).slice(-6000);
  };
  child.stdout.on("data", keep);
  child.stderr.on("data", keep);
  return { name, child, exited, logPath, tail: () => tail, closeLog: () => log.end() };
}

async function stopProcess(proc) {
  if (!proc) return;
  if (proc.child.exitCode === null && proc.child.signalCode === null) {
    proc.child.kill("SIGTERM");
    const done = await Promise.race([proc.exited, sleep(5000).then(() => null)]);
    if (!done) {
      proc.child.kill("SIGKILL");
      await proc.exited;
    }
  }
  proc.closeLog();
}

// Descendants of a process, read from /proc: the program is started by the driver, not by us,
// so this is how its process ids are known for cleanup.
function descendants(rootPid) {
  const parentOf = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parentOf.set(Number(entry), Number(fields[1]));
    } catch {
      // The process ended while the list was read.
    }
  }
  const found = [];
  let frontier = [rootPid];
  while (frontier.length) {
    const next = [];
    for (const [pid, ppid] of parentOf) if (frontier.includes(ppid)) next.push(pid);
    found.push(...next);
    frontier = next;
  }
  return found;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The simulator prints its WebSocket URL, then its QUIC URL, one a line.
function readUrls(proc) {
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => {
      reject(new Error(`relay simulator printed no URLs within 20 s; output: ${proc.tail()}`));
    }, 20000);
    proc.child.stdout.on("data", (chunk) => {
      out += chunk.toString();
      const lines = out.split("\n").map((l) => l.trim()).filter(Boolean);
      if (lines.length >= 2) {
        clearTimeout(timer);
        resolve({ ws: lines[0], quic: lines[1] });
      }
    });
    proc.exited.then((how) => {
      clearTimeout(timer);
      reject(new Error(`relay simulator ended early (${JSON.stringify(how)}): ${proc.tail()}`));
    });
  });
}

async function secretLookup() {
  try {
    const { stdout } = await execFileP("secret-tool", ["lookup", ...SECRET_ATTRS]);
    return { found: true, value: stdout.replace(/\n$/, "") };
  } catch (e) {
    if (e.code === "ENOENT") throw new Error("secret-tool is not installed (libsecret-tools)");
    // secret-tool exits 1 with no output when nothing matches.
    if (e.code === 1 && !e.stderr) return { found: false };
    throw new Error(`secret-tool lookup failed: ${e.stderr || e.message}`);
  }
}

function pngSize(bytes) {
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.ok(bytes.length > 24 && bytes.subarray(0, 8).equals(signature), "a PNG image");
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

const skipReason = GUI ? false
  : "QUORVANE_GUI is not set (path of the built quorvane-gui); run quorvane-gui/tests/e2e/run.sh";

describe("quorvane-gui in a real window", { skip: skipReason }, () => {
  let tmp, configHome, settingsPath, sim, driverProc, driver, urls;
  const appPids = new Set();
  let broken = false;

  // Each step runs only when every earlier one passed: they share one window and build on it.
  function step(name, fn) {
    it(name, { timeout: STEP_TIMEOUT }, async (t) => {
      if (broken) {
        t.skip("an earlier step failed");
        return;
      }
      try {
        await fn(t);
      } catch (e) {
        broken = true;
        throw e;
      }
    });
  }

  const sample = () => driver.executeScript(SAMPLE_SCRIPT);
  const el = (css) => driver.findElement(css);

  // Samples the ladder until until() holds; the first malformed ladder seen ends the watch and
  // fails it, so a bad frame between two good ones is not missed. Frames numbered up to
  // afterCount are not judged.
  async function watchLadders(what, maxLevels, until, afterCount = -Infinity) {
    let bad = null;
    const last = await waitFor(what, async () => {
      const x = await sample();
      if (!bad && updateCount(x) > afterCount) {
        try {
          checkLadder(x, maxLevels);
        } catch (e) {
          bad = e;
        }
      }
      return x;
    }, { until: (x) => bad !== null || until(x) });
    if (bad) throw bad;
    return last;
  }

  function readSettings() {
    return JSON.parse(fs.readFileSync(settingsPath, "utf8"));
  }

  // A first start may have opened it already.
  async function openDialog() {
    if ((await sample()).dialogOpen) return;
    await (await el("#settings-btn")).click();
    await waitFor("the settings dialog to open", sample, { until: (s) => s.dialogOpen });
  }

  async function chooseProtocol(value) {
    await (await el(`#settings-protocol option[value="${value}"]`)).click();
    assert.equal(await (await el("#settings-protocol")).getProperty("value"), value,
                 `protocol ${value} is chosen`);
  }

  async function saveDialog() {
    await (await el("#settings-save")).click();
    try {
      await waitFor("the settings dialog to close after Save", sample,
                    { until: (s) => !s.dialogOpen });
    } catch (e) {
      // A refused save shows an alert; its text is the useful part of the failure.
      let alert = null;
      try {
        alert = await driver.alertText();
      } catch {
        // No alert open.
      }
      if (alert !== null) throw new Error(`Save showed an alert: ${alert}`);
      throw e;
    }
  }

  async function typeInto(css, text) {
    const field = await el(css);
    await field.clear();
    await field.sendKeys(text);
    assert.equal(await field.getProperty("value"), text, `${css} holds what was typed`);
  }

  before(async () => {
    assert.ok(fs.existsSync(GUI), `QUORVANE_GUI ${GUI} does not exist`);
    assert.ok(fs.existsSync(SIM), `relay simulator ${SIM} does not exist (QUORVANE_RELAY_SIM)`);
    fs.mkdirSync(ARTEFACTS, { recursive: true });
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), "quorvane-e2e-"));
    const certDir = path.join(tmp, "pki");
    fs.mkdirSync(certDir);
    const home = path.join(tmp, "home");
    configHome = path.join(tmp, "config");
    for (const d of [home, configHome, path.join(tmp, "data"), path.join(tmp, "cache")]) {
      fs.mkdirSync(d);
    }
    settingsPath = path.join(configHome, "quorvane-gui", "settings.json");

    sim = startProcess("relay-sim", SIM, [
      "--self-signed", certDir, "--ws-port", "0", "--quic-port", "0",
      "--api-key", API_KEY, "--rate", "100",
    ], process.env);
    urls = await readUrls(sim);
    assert.match(urls.ws, /^wss:\/\/127\.0\.0\.1:\d+\/api\/ws\/l2$/, "simulator WebSocket URL");
    assert.match(urls.quic, /^quic:\/\/127\.0\.0\.1:\d+$/, "simulator QUIC URL");
    assert.ok(fs.existsSync(path.join(certDir, "ca.pem")), "simulator wrote its CA");

    // The driver starts the program itself and hands it this environment.
    const env = {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: configHome,
      XDG_DATA_HOME: path.join(tmp, "data"),
      XDG_CACHE_HOME: path.join(tmp, "cache"),
      SSL_CERT_FILE: path.join(certDir, "ca.pem"),
      QUORVANE_AUTOMATION: "1",
      NO_AT_BRIDGE: "1",
    };
    const port = await freePort();
    driverProc = startProcess("webdriver", DRIVER, [`--port=${port}`], env);
    driverProc.exited.then((how) => {
      if (how.error) driverProc.startError = how.error;
    });
    driver = new WebDriver(`http://127.0.0.1:${port}`);
    try {
      await driver.waitReady();
    } catch (e) {
      throw new Error(`${e.message}${driverProc.startError ? "; " + driverProc.startError.message : ""}; ` +
                      `driver output: ${driverProc.tail()}`);
    }
    try {
      await driver.newSession({
        alwaysMatch: { "webkitgtk:browserOptions": { binary: GUI, args: [] } },
      });
    } catch (e) {
      throw new Error(`${e.message}; driver and program output: ${driverProc.tail()}`);
    }
    for (const pid of descendants(driverProc.child.pid)) appPids.add(pid);
  });

  after(async () => {
    if (broken) {
      // The state of the screen when a step failed.
      try {
        await execFileP("import", ["-window", "root", path.join(ARTEFACTS, "quorvane-failure.png")]);
      } catch (e) {
        console.error(`failure screenshot: ${e.message}`);
      }
    }
    if (driverProc) for (const pid of descendants(driverProc.child.pid)) appPids.add(pid);
    if (driver && driver.sessionId) {
      try {
        await driver.deleteSession();
      } catch (e) {
        console.error(`deleting the WebDriver session: ${e.message}`);
      }
    }
    await stopProcess(driverProc);
    for (const pid of appPids) {
      if (alive(pid)) {
        try {
          process.kill(pid, "SIGKILL");
        } catch {
          // Gone in the meantime.
        }
      }
    }
    await stopProcess(sim);
    if (broken) {
      if (driverProc) console.error(`--- driver and program output (tail):\n${driverProc.tail()}`);
      if (sim) console.error(`--- relay simulator output (tail):\n${sim.tail()}`);
    }
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  });

  step("the session drives the program's own page, which starts disconnected", async () => {
    const url = await driver.getUrl();
    assert.equal(url, "quorvane://app/index.html", "the session's page is the program's page");
    const s = await waitFor("the page to start (status Disconnected, version shown)", sample,
                            { until: (x) => x.status === "Disconnected" && /^v\d/.test(x.version) });
    assert.equal(s.dot, "disconnected");
    assert.equal(s.button, "Connect");
    assert.equal(s.depth, "10");
    assert.equal(s.slider, "10");
    assert.equal(s.rows, 0, "no ladder before a connection");
    assert.equal(s.tapeRows, 0, "no tape before a connection");
    // Nothing saved and no key: a first start, so the page opens the settings at once, with the
    // line saying what they need.
    const firstStart = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      window.__QUORVANE__.invoke("get_state", {}).then((st) => done(!!st && st.needs_setup === true),
                                                        () => done(false));`);
    assert.equal(firstStart, true, "a fresh profile is a first start");
    const started = await waitFor("the settings dialog to open at the first start", sample,
                                  { until: (x) => x.dialogOpen });
    assert.equal(started.setupLine, true, "the first-start line shows");
    assert.equal(await driver.getTitle(), "mwL2");
    // A fresh profile: nothing in the secret store yet, so the later lookup proves the save.
    assert.deepEqual(await secretLookup(), { found: false }, "the secret store starts empty");
  });

  step("a script that is not the page's own does not run, and the page cannot be navigated away",
       async () => {
    // An inline script added at run time is not the one the policy's hash allows.
    await driver.executeScript(`
      const s = document.createElement("script");
      s.textContent = "window.__foreign = 1;";
      document.head.appendChild(s);`);
    await sleep(300);
    assert.equal(await driver.executeScript("return typeof window.__foreign;"), "undefined",
                 "an inline script other than the bridge ran");
    await driver.executeScript('window.location.href = "https://example.com/";');
    await sleep(1000);
    assert.equal(await driver.getUrl(), "quorvane://app/index.html", "the page was navigated away");
    // Read through a script: the driver still counts the refused navigation as pending and
    // answers element queries with empty text for a moment.
    const state = await driver.executeScript(
      "return [document.readyState, document.getElementById('status-text').textContent];");
    assert.deepEqual(state, ["complete", "Disconnected"], "the page was replaced or reloaded");
  });

  step("Save puts the relay addresses in a private settings file and the key in the secret store",
       async () => {
    await openDialog();
    assert.equal(await (await el("#settings-apikey")).getProperty("value"), "",
                 "no key is known in a fresh profile");
    await typeInto("#settings-remote", urls.ws);
    await typeInto("#settings-apikey", API_KEY);
    await typeInto("#settings-quic-url", urls.quic);
    await chooseProtocol("ws");

    const key = await el("#settings-apikey");
    const toggle = await el("#apikey-toggle");
    assert.equal(await key.getProperty("type"), "password", "the key is hidden while typed");
    await toggle.click();
    assert.equal(await key.getProperty("type"), "text", "the eye button shows the key");
    assert.equal(await toggle.getAttribute("title"), "Hide key");
    await toggle.click();
    assert.equal(await key.getProperty("type"), "password", "the eye button hides it again");
    assert.equal(await toggle.getAttribute("title"), "Show key");

    await saveDialog();

    await waitFor(`${settingsPath} to be written`, () => fs.existsSync(settingsPath));
    const mode = fs.statSync(settingsPath).mode & 0o777;
    assert.equal(mode.toString(8), "600", "the settings file is readable by its owner only");
    assert.equal(fs.existsSync(settingsPath + ".tmp"), false, "no temporary file is left behind");
    const raw = fs.readFileSync(settingsPath, "utf8");
    assert.ok(!raw.includes(API_KEY), `the key never goes to the settings file: ${raw}`);
    const saved = JSON.parse(raw);
    assert.ok(Object.hasOwn(saved, "api_key") && saved.api_key === null,
              `"api_key": null in ${raw}`);
    assert.equal(saved.remote, urls.ws);
    assert.equal(saved.quic_url, urls.quic);
    assert.equal(saved.protocol, "ws");
    assert.deepEqual(await secretLookup(), { found: true, value: API_KEY },
                     "the key is in the secret store");
  });

  step("Connect over WebSocket fills the ladder and the tape from the simulator", async () => {
    await typeInto("#symbol-input", SYMBOL_TYPED);
    await (await el("#connect-btn")).click();
    const s = await waitFor("WebSocket status with ladder rows, tape rows and volume", sample, {
      until: (x) => x.status === "WebSocket" && x.rows > 0 && x.tapeRows > 0 &&
                    x.vol !== "--" && x.vwap !== "--" && x.company.length > 0,
    });
    assert.equal(s.symbol, SYMBOL, "the symbol is trimmed and upper-cased in the input");
    assert.equal(s.dot, "connected");
    assert.equal(s.button, "Disconnect");
    assert.match(s.buttonClass, /\bconnected\b/);
    assert.equal(s.buttonDisabled, false);
    checkLadder(s, 10);
    checkTape(s);
    assert.match(s.vol, /^\d+(\.\d)?[MK]?$/, `volume text ${s.vol}`);
    assert.match(s.vwap, PRICE, `VWAP text ${s.vwap}`);
    // The simulator's contract details for the symbol.
    assert.equal(s.company, `${SYMBOL} Synthetic Holdings Inc | Technology / Computers`);
    assert.ok(updateCount(s) > 0, `update counter: ${s.updates}`);
    // The feed keeps flowing: the counter moves on and every later ladder holds its shape.
    await watchLadders("20 more depth updates", 10, (x) => updateCount(x) >= updateCount(s) + 20);
  });

  step("the + and - keys widen and narrow the ladder, and the depth is saved", async () => {
    // The keys act only outside the symbol input, where the focus is after Connect.
    await driver.executeScript("document.activeElement && document.activeElement.blur();");
    await driver.pressKeys(Array(10).fill("+"));
    await waitFor("ten presses of + to step the depth from 10 to 20", sample,
                  { until: (x) => x.depth === "20" && x.slider === "20" });
    await waitFor("depth 20 in the settings file", () => readSettings().depth,
                  { until: (d) => d === 20 });
    // The simulator's book is deeper than ten levels; once the program has the new depth the
    // ladder grows past ten, never past twenty.
    await watchLadders("a ladder deeper than 10 levels at depth 20", 20,
                       (x) => x.levels > 10);

    await driver.pressKeys(Array(10).fill("-"));
    await waitFor("ten presses of - to step the depth back to 10", sample,
                  { until: (x) => x.depth === "10" && x.slider === "10" });
    // Below the least depth - must do nothing: had it gone to 9, the + would land on 10.
    await driver.pressKeys(["-", "+"]);
    await waitFor("- at depth 10 to change nothing, then + to reach 11", sample,
                  { until: (x) => x.depth === "11" && x.slider === "11" });
    await driver.pressKeys(["-"]);
    await waitFor("the depth back at 10", sample, { until: (x) => x.depth === "10" });
    await waitFor("depth 10 in the settings file", () => readSettings().depth,
                  { until: (d) => d === 10 });
    // A frame built before the program took the new depth may still be on its way; the ones
    // after it are cut to ten levels.
    const from = updateCount(await sample()) + 2;
    await watchLadders("30 more depth updates, each at most 10 levels", 10,
                       (x) => updateCount(x) >= from + 30, from);
  });

  step("screenshots of the page and of the live window", async () => {
    const page = await driver.screenshot();
    const size = pngSize(page);
    assert.ok(size.width > 0 && size.height > 0, `page screenshot size ${JSON.stringify(size)}`);
    fs.writeFileSync(path.join(ARTEFACTS, "quorvane-page.png"), page);

    const shot = path.join(ARTEFACTS, "quorvane-window.png");
    await execFileP("import", ["-window", "root", shot]);
    pngSize(fs.readFileSync(shot));
    // An empty virtual screen is one colour; a drawn window with a ladder has many.
    const { stdout } = await execFileP("identify", ["-format", "%k", shot]);
    assert.ok(Number(stdout) > 16, `the screen shows a drawn window (${stdout} colours)`);
  });

  // The engine's own fonts and scroll bars decide what fits; the page tests' Chromium cannot.
  step("at 760 x 450 and 500 x 300 nothing of the ladder or the tape is cut, the open tape leaves the top of the book in view, and nothing raises a script error", async () => {
    const before = await driver.getWindowRect();
    await driver.executeScript(`window.__errors = [];
      window.addEventListener('error', (e) => window.__errors.push(String(e.message)));`);
    const run = (fn, ...args) => driver.executeScript(`return (${fn})(...arguments)`, args);
    const cells = "#book-body td, #book-header th, #tas-body td, #tas-table th";
    for (const [width, height] of [[760, 450], [500, 300]]) {
      const where = `${width}x${height}`;
      await driver.setWindowRect({ width, height });
      await waitFor(`the page at ${where}`, () => driver.executeScript("return [innerWidth, innerHeight]"),
                    { until: ([w, h]) => w === width && h === height });
      // The status at its longest, then live again: the toolbar arranges itself for both.
      await driver.executeScript(`window.Quorvane.onFeedLink({ state: 'retrying',
        detail: 'tls: certificate verify failed', retry_in_ms: 30000 })`);
      await sleep(300);
      await driver.executeScript("window.Quorvane.onFeedLink({ state: 'live', detail: '', retry_in_ms: null })");
      await sleep(300);
      assert.deepEqual(await run(cutCells, cells), [], `${where}: cut`);
      const outside = await driver.executeScript(`return [...document.querySelectorAll('#tas-body td, #book-body td')]
        .filter((td) => td.checkVisibility() && td.getBoundingClientRect().right > innerWidth + 0.5)
        .map((td) => td.className + ' ' + td.getBoundingClientRect().right)`);
      assert.deepEqual(outside, [], `${where}: past the window's right edge`);
      if (await (await el("#tape-btn")).isDisplayed()) {
        await (await el("#tape-btn")).click();
        await sleep(200);
        const shown = await run(topOfBookShown);
        assert.ok(shown.cells >= 4, `${where}: ${JSON.stringify(shown)}`);
        assert.deepEqual(shown.covered, [], `${where}: the open tape covers the top of the book`);
        assert.deepEqual(await run(cutCells, cells), [], `${where}: cut with the tape open`);
        await (await el("#tape-btn")).click();
      }
    }
    await driver.setWindowRect({ width: before.width, height: before.height });
    assert.deepEqual(await driver.executeScript("return window.__errors"), [], "script errors");
  });

  step("Disconnect stops the feed", async () => {
    await (await el("#connect-btn")).click();
    const s = await waitFor("Disconnected", sample, {
      until: (x) => x.status === "Disconnected" && x.button === "Connect" && !x.buttonDisabled,
    });
    assert.equal(s.dot, "disconnected");
    assert.doesNotMatch(s.buttonClass, /\bconnected\b/);
    await sleep(1500);
    const later = await sample();
    assert.equal(later.updates, s.updates, "no depth updates after Disconnect");
    assert.equal(later.tapeRows, s.tapeRows, "no trades after Disconnect");
    assert.deepEqual(later.tapeTop, s.tapeTop, "no trades after Disconnect");
  });

  step("switching the protocol to QUIC and connecting again streams over QUIC", async () => {
    await openDialog();
    // The dialog shows what was saved, key included (read back from the secret store's copy).
    assert.equal(await (await el("#settings-remote")).getProperty("value"), urls.ws);
    assert.equal(await (await el("#settings-apikey")).getProperty("value"), API_KEY);
    assert.equal(await (await el("#settings-quic-url")).getProperty("value"), urls.quic);
    assert.equal(await (await el("#settings-protocol")).getProperty("value"), "ws");
    await chooseProtocol("quic");
    await saveDialog();
    await waitFor("protocol quic in the settings file", () => readSettings().protocol,
                  { until: (p) => p === "quic" });
    assert.equal(readSettings().api_key, null);

    const stale = await sample();
    assert.equal(stale.status, "Disconnected", "saving while disconnected does not connect");
    await (await el("#connect-btn")).click();
    // The counter restarts with the new session, so a changed counter means fresh updates.
    const s = await waitFor("QUIC status with fresh ladder and tape rows", sample, {
      until: (x) => x.status === "QUIC" && x.rows > 0 && x.tapeRows > 0 &&
                    updateCount(x) !== updateCount(stale),
    });
    assert.equal(s.symbol, SYMBOL);
    assert.equal(s.dot, "connected");
    assert.equal(s.button, "Disconnect");
    checkLadder(s, 10);
    checkTape(s);
    await watchLadders("20 more depth updates over QUIC", 10,
                       (x) => updateCount(x) >= updateCount(s) + 20);

    await (await el("#connect-btn")).click();
    await waitFor("Disconnected after the QUIC session", sample,
                  { until: (x) => x.status === "Disconnected" && x.button === "Connect" });
  });

  step("ending the session closes the window and the program exits", async () => {
    const programs = descendants(driverProc.child.pid).filter((pid) => {
      try {
        return fs.readlinkSync(`/proc/${pid}/exe`) === fs.realpathSync(GUI);
      } catch {
        return false;
      }
    });
    assert.equal(programs.length, 1, `one program process under the driver: ${programs}`);
    // Delete Session closes every window of the session; the program must let its own go.
    await driver.deleteSession();
    await waitFor(`program process ${programs[0]} to end`, () => !alive(programs[0]));
  });
});
