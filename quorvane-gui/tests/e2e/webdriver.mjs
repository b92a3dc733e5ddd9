// A small W3C WebDriver client over plain HTTP (the global fetch of Node 20), enough to drive
// one window through WebKitWebDriver. Every failure names the command and quotes the driver's
// reply, because a bare "no such element" says nothing about which step went wrong.

const ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

export class WebDriverError extends Error {
  constructor(method, path, status, reply) {
    const value = reply && typeof reply === "object" ? reply.value : undefined;
    const code = value && value.error ? value.error : `HTTP ${status}`;
    const message = value && value.message ? value.message : "";
    const raw = typeof reply === "string" ? reply : JSON.stringify(reply);
    super(`WebDriver ${method} ${path} failed: ${code}${message ? ": " + message : ""}` +
          ` (reply: ${raw.length > 2000 ? raw.slice(0, 2000) + "…" : raw})`);
    this.name = "WebDriverError";
    this.status = status;
    this.code = code;
    this.reply = reply;
  }
}

// Key codes from the WebDriver key table, for keys that are not plain characters.
export const Keys = Object.freeze({
  ENTER: "\uE007",
  ESCAPE: "\uE00C",
  BACKSPACE: "\uE003",
  CONTROL: "\uE009",
  TAB: "\uE004",
});

export class WebDriver {
  constructor(baseUrl) {
    this.baseUrl = baseUrl.replace(/\/+$/, "");
    this.sessionId = null;
  }

  async request(method, path, body) {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.headers["content-type"] = "application/json; charset=utf-8";
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(this.baseUrl + path, init);
    } catch (e) {
      throw new Error(`WebDriver ${method} ${path}: no answer from ${this.baseUrl}: ` +
                      `${e.cause ? e.cause.message || e.cause : e.message}`);
    }
    const text = await res.text();
    let reply;
    try {
      reply = text.length ? JSON.parse(text) : {};
    } catch {
      throw new WebDriverError(method, path, res.status, text);
    }
    if (!res.ok || (reply && reply.value && typeof reply.value === "object" &&
                    typeof reply.value.error === "string")) {
      throw new WebDriverError(method, path, res.status, reply);
    }
    return reply.value;
  }

  sessionPath(suffix = "") {
    if (!this.sessionId) throw new Error("no WebDriver session: call newSession first");
    return `/session/${this.sessionId}${suffix}`;
  }

  // The driver answers /status before it can start sessions only once it listens; polling it
  // separates "driver not up yet" from "session refused".
  async waitReady(timeoutMs = 20000) {
    const deadline = Date.now() + timeoutMs;
    let last;
    while (Date.now() < deadline) {
      try {
        const status = await this.request("GET", "/status");
        if (!status || status.ready !== false) return status;
        last = new Error(`driver not ready: ${JSON.stringify(status)}`);
      } catch (e) {
        last = e;
      }
      await sleep(200);
    }
    throw new Error(`WebDriver at ${this.baseUrl} never became ready: ${last && last.message}`);
  }

  async newSession(capabilities) {
    const value = await this.request("POST", "/session", { capabilities });
    if (!value || !value.sessionId) {
      throw new Error(`WebDriver POST /session gave no session id: ${JSON.stringify(value)}`);
    }
    this.sessionId = value.sessionId;
    return value;
  }

  async deleteSession() {
    if (!this.sessionId) return;
    const path = this.sessionPath();
    this.sessionId = null;
    await this.request("DELETE", path);
  }

  getUrl() {
    return this.request("GET", this.sessionPath("/url"));
  }

  getTitle() {
    return this.request("GET", this.sessionPath("/title"));
  }

  async findElement(css) {
    let value;
    try {
      value = await this.request("POST", this.sessionPath("/element"),
                                 { using: "css selector", value: css });
    } catch (e) {
      e.message = `finding ${css}: ${e.message}`;
      throw e;
    }
    return new Element(this, value[ELEMENT_KEY], css);
  }

  async findElements(css) {
    const values = await this.request("POST", this.sessionPath("/elements"),
                                      { using: "css selector", value: css });
    return values.map((v) => new Element(this, v[ELEMENT_KEY], css));
  }

  // Elements passed as arguments arrive in the script as DOM nodes.
  executeScript(script, args = []) {
    return this.request("POST", this.sessionPath("/execute/sync"),
                        { script, args: args.map(toWire) });
  }

  executeAsyncScript(script, args = []) {
    return this.request("POST", this.sessionPath("/execute/async"),
                        { script, args: args.map(toWire) });
  }

  // Key presses sent to whatever holds the focus, as a user would type them.
  async pressKeys(keys) {
    const actions = [];
    for (const key of keys) {
      actions.push({ type: "keyDown", value: key }, { type: "keyUp", value: key });
    }
    await this.request("POST", this.sessionPath("/actions"),
                       { actions: [{ type: "key", id: "keyboard", actions }] });
    await this.request("DELETE", this.sessionPath("/actions"));
  }

  async alertText() {
    return this.request("GET", this.sessionPath("/alert/text"));
  }

  async dismissAlert() {
    return this.request("POST", this.sessionPath("/alert/dismiss"), {});
  }

  // The window's outer size, as a user would drag it to.
  setWindowRect(rect) {
    return this.request("POST", this.sessionPath("/window/rect"), rect);
  }

  getWindowRect() {
    return this.request("GET", this.sessionPath("/window/rect"));
  }

  // PNG bytes of the page as the web view draws it.
  async screenshot() {
    const b64 = await this.request("GET", this.sessionPath("/screenshot"));
    return Buffer.from(b64, "base64");
  }
}

export class Element {
  constructor(driver, id, description) {
    if (!id) throw new Error(`WebDriver returned no element reference for ${description}`);
    this.driver = driver;
    this.id = id;
    this.description = description;
  }

  toJSON() {
    return { [ELEMENT_KEY]: this.id };
  }

  async call(method, suffix, body) {
    try {
      return await this.driver.request(method,
                                       this.driver.sessionPath(`/element/${this.id}${suffix}`),
                                       body);
    } catch (e) {
      e.message = `on ${this.description}: ${e.message}`;
      throw e;
    }
  }

  click() {
    return this.call("POST", "/click", {});
  }

  clear() {
    return this.call("POST", "/clear", {});
  }

  sendKeys(text) {
    return this.call("POST", "/value", { text: String(text) });
  }

  getText() {
    return this.call("GET", "/text");
  }

  getAttribute(name) {
    return this.call("GET", `/attribute/${encodeURIComponent(name)}`);
  }

  getProperty(name) {
    return this.call("GET", `/property/${encodeURIComponent(name)}`);
  }

  isDisplayed() {
    return this.call("GET", "/displayed");
  }

  isEnabled() {
    return this.call("GET", "/enabled");
  }

  isSelected() {
    return this.call("GET", "/selected");
  }
}

function toWire(arg) {
  return arg instanceof Element ? arg.toJSON() : arg;
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls sample() until until(value) holds, then returns the value. Errors thrown by sample()
// count as "not yet" so a page that is still loading does not end the wait; the last value or
// error is quoted when the wait runs out, which is what explains a failure.
export async function waitFor(what, sample,
                              { until = Boolean, timeoutMs = 20000, intervalMs = 150 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await sample();
      if (until(value)) return value;
      last = { value };
    } catch (e) {
      last = { error: e };
    }
    if (Date.now() >= deadline) break;
    await sleep(intervalMs);
  }
  const detail = last && last.error ? `last error: ${last.error.message}`
                                    : `last value: ${JSON.stringify(last && last.value)}`;
  throw new Error(`timed out after ${timeoutMs} ms waiting for ${what} (${detail})`);
}
