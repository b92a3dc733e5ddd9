// The gateway stand-in as seen by a client we did not write: @stoqey/ib's low-level IBApi.
// If that client parses what the stand-in sends and finds the same book, ticks and errors a real
// gateway gives, our own decoder's tests against the stand-in mean something.
//
//   node tools/gateway_sim/check/independent_client.mjs PATH_TO_quorvane-gateway-sim
//
// One stand-in process per scenario, on loopback only. Prints one `ok - ` / `not ok - ` line per
// check and `N passed, M failed` at the end; exits 0 only when nothing failed.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { EventName, IBApi, SecType } from '@stoqey/ib';

const LOOPBACK = '127.0.0.1';
const START_MS = 5000;     // the stand-in prints its address well within this
const REPLY_MS = 4000;     // any single request/reply on loopback
const STOP_MS = 3000;      // SIGTERM to exit
const RUN_LIMIT_MS = 55000;
const FRESH_S = 120;       // how far a time stamp may be from this machine's clock
const DEPTH_ROWS = 10;
const DEPTH_RUN_MS = 2500;
const RESET_AFTER = 300;
// @stoqey/ib reports frames it could not take apart (fields left over, or too few) as code 505.
const DECODE_ERROR = 505;

const AAPL = { symbol: 'AAPL', secType: SecType.STK, exchange: 'SMART', currency: 'USD' };
const stock = (symbol) => ({ ...AAPL, symbol });

// ---------------------------------------------------------------- reporting

const tally = { passed: 0, failed: 0 };

function report(name, failure) {
  if (failure == null) {
    tally.passed += 1;
    console.log(`ok - ${name}`);
  } else {
    tally.failed += 1;
    console.log(`not ok - ${name} : ${failure}`);
  }
}

function note(text) {
  console.log(`# ${text}`);
}

// A scenario names its checks up front, so a stand-in that does not start, or a scenario that
// throws half-way, still shows every check it would have made as failed instead of dropping it.
function scenario(title, names) {
  const pending = new Map(names.map((n) => [n, true]));
  return {
    check(name, failure) {
      if (!pending.has(name)) throw new Error(`check "${name}" not declared in "${title}"`);
      pending.delete(name);
      report(`${title}: ${name}`, failure);
    },
    // Fails those of `some` not yet reported, e.g. when one step's stand-in did not start.
    fail(some, why) {
      for (const name of some) if (pending.has(name)) this.check(name, why);
    },
    abandon(why) {
      let first = null;
      for (const name of pending.keys()) {
        report(`${title}: ${name}`, first ? `not reached (as "${first}")` : `not reached (${why})`);
        first ??= name;
      }
      pending.clear();
    },
  };
}

async function run(title, names, body) {
  const s = scenario(title, names);
  try {
    await body(s);
    s.abandon('scenario ended before this check');
  } catch (e) {
    s.abandon(e.message);
  }
}

// ---------------------------------------------------------------- the stand-in process

const children = new Set();

function lastLines(text, n = 3) {
  return text.trim().split('\n').slice(-n).join(' | ') || '(no stderr)';
}

async function startSim(bin, flags) {
  const args = ['--bind', LOOPBACK, '--port', '0', ...flags];
  const child = spawn(bin, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(child);
  let stderr = '';
  child.stderr.on('data', (d) => { stderr = (stderr + d).slice(-4000); });
  const exited = new Promise((resolve) => child.once('exit', (code, sig) => resolve(code ?? sig)));
  exited.then(() => children.delete(child));

  const port = await new Promise((resolve, reject) => {
    let settled = false;
    const settle = (fn, v) => { if (!settled) { settled = true; clearTimeout(timer); fn(v); } };
    const timer = setTimeout(() => settle(reject, new Error(
      `stand-in ${args.join(' ')} printed no address in ${START_MS} ms: ${lastLines(stderr)}`)), START_MS);
    createInterface({ input: child.stdout }).once('line', (line) => {
      const m = /^127\.0\.0\.1:(\d+)$/.exec(line.trim());
      // Anything but a loopback address is refused outright: this script talks to nothing else.
      if (!m) settle(reject, new Error(`stand-in printed "${line}", not 127.0.0.1:PORT`));
      else settle(resolve, Number(m[1]));
    });
    child.once('error', (e) => settle(reject, new Error(`stand-in did not run: ${e.message}`)));
    exited.then((how) => settle(reject, new Error(
      `stand-in ${args.slice(4).join(' ')} exited (${how}) before listening: ${lastLines(stderr)}`)));
  }).catch((e) => { child.kill('SIGKILL'); throw e; });

  return {
    port,
    // Resolves to the exit status, or to a description when SIGTERM was not enough.
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return `already gone (${await exited})`;
      child.kill('SIGTERM');
      const status = await Promise.race([exited, sleep(STOP_MS).then(() => null)]);
      if (status !== null) return status;
      child.kill('SIGKILL');
      await exited;
      return `still running ${STOP_MS} ms after SIGTERM; killed`;
    },
  };
}

async function withSim(bin, flags, body) {
  const sim = await startSim(bin, flags);
  try {
    return await body(sim);
  } finally {
    await sim.stop();
  }
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// ---------------------------------------------------------------- one API client

class Client {
  constructor(port, clientId) {
    this.api = new IBApi({ host: LOOPBACK, port, clientId });
    this.clientId = clientId;
    this.offered = null;
    this.connectionTime = null;
    this.nextValidId = undefined;
    this.accounts = undefined;
    this.errors = [];        // { code, reqId, message }: ERR_MSG with a request id, and client errors
    this.infos = [];         // { code, message }: ERR_MSG with id -1
    this.decodeErrors = [];
    this.disconnected = false;
    const api = this.api;
    api.on(EventName.sent, (tokens) => {
      if (tokens[0] === 'API\0') this.offered = String(tokens[tokens.length - 1]);
    });
    api.on(EventName.server, (_version, time) => { this.connectionTime = time; });
    api.on(EventName.nextValidId, (id) => { this.nextValidId = id; });
    api.on(EventName.managedAccounts, (list) => { this.accounts = list; });
    api.on(EventName.error, (err, code, reqId) => {
      const e = { code, reqId, message: err?.message ?? String(err) };
      this.errors.push(e);
      if (code === DECODE_ERROR) this.decodeErrors.push(e.message);
    });
    api.on(EventName.info, (message, code) => { this.infos.push({ code, message }); });
    api.on(EventName.disconnected, () => { this.disconnected = true; });
  }

  // Every event of the client passes through `all`, after its own listeners have run.
  waitFor(predicate, ms = REPLY_MS) {
    return new Promise((resolve) => {
      if (predicate()) { resolve(true); return; }
      const onEvent = () => { if (predicate()) done(true); };
      const timer = setTimeout(() => done(false), ms);
      const done = (v) => { clearTimeout(timer); this.api.off(EventName.all, onEvent); resolve(v); };
      this.api.on(EventName.all, onEvent);
    });
  }

  // True once both nextValidId and managedAccounts are in; false at the deadline or on EOF.
  async connect(ms = REPLY_MS) {
    this.api.connect();
    await this.waitFor(() => this.disconnected || (this.nextValidId !== undefined && this.accounts !== undefined), ms);
    return this.nextValidId !== undefined && this.accounts !== undefined && !this.disconnected;
  }

  get version() {
    return this.api.serverVersion;
  }

  // ERR_MSG codes as they reached the client, through either path, for failure reasons.
  seenCodes() {
    const all = [...this.infos.map((i) => `${i.code}@-1`), ...this.errors.map((e) => `${e.code}@${e.reqId}`)];
    return all.length ? all.join(', ') : 'none';
  }

  decodeFailure() {
    if (!this.decodeErrors.length) return null;
    return `${this.decodeErrors.length} frame(s) not decoded, first: ${this.decodeErrors[0]}`;
  }

  close() {
    if (!this.disconnected) this.api.disconnect();
  }
}

async function withClient(port, clientId, body) {
  const c = new Client(port, clientId);
  try {
    return await body(c);
  } finally {
    c.close();
  }
}

// Contract details for one request: the details, whether contractDetailsEnd came, and the error
// that may have come instead.
async function contractDetails(c, reqId, contract) {
  const got = { details: [], ended: false, error: null };
  const onDetails = (id, d) => { if (id === reqId) got.details.push(d); };
  const onEnd = (id) => { if (id === reqId) got.ended = true; };
  const onError = (err, code, id) => { if (id === reqId) got.error = { code, message: err?.message }; };
  c.api.on(EventName.contractDetails, onDetails);
  c.api.on(EventName.contractDetailsEnd, onEnd);
  c.api.on(EventName.error, onError);
  c.api.reqContractDetails(reqId, contract);
  await c.waitFor(() => got.ended || got.error !== null || c.disconnected);
  c.api.off(EventName.contractDetails, onDetails);
  c.api.off(EventName.contractDetailsEnd, onEnd);
  c.api.off(EventName.error, onError);
  return got;
}

// ---------------------------------------------------------------- time stamps

function secondsFromNow(epochSeconds) {
  return Math.abs(epochSeconds - Date.now() / 1000);
}

// "yyyyMMdd HH:mm:ss zone": only the date is compared, a day either way, since the zone is free text.
function connectionTimeFailure(text) {
  const m = /^(\d{4})(\d{2})(\d{2}) (\d{2}):(\d{2}):(\d{2}) \S.*$/.exec(text ?? '');
  if (!m) return `connection time "${text}" is not yyyyMMdd HH:mm:ss <zone>`;
  const stamp = Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])) / 1000;
  const days = (Date.now() / 1000 - stamp) / 86400;
  if (days < -1 || days > 2) return `connection time "${text}" is ${days.toFixed(0)} days from today`;
  return null;
}

// ---------------------------------------------------------------- depth book

// Each side is a list, as the gateway's own sample client keeps it: insert shifts rows down,
// delete pulls them up, update replaces in place. A stand-in that treats positions as fixed slots
// shows up here as out-of-range positions, unsorted sides or a crossed book.
class DepthBook {
  constructor(maxRows) {
    this.maxRows = maxRows;
    this.sides = [[], []];  // [asks, bids], indexed by the wire's side
    this.events = 0;
    this.rules = {
      range: { count: 0, first: null },
      rows: { count: 0, first: null },
      order: { count: 0, first: null },
      cross: { count: 0, first: null },
    };
  }

  clear() {
    this.sides = [[], []];
  }

  static describe(r) {
    const op = ['insert', 'update', 'delete'][r.operation] ?? `op ${r.operation}`;
    const side = ['ask', 'bid'][r.side] ?? `side ${r.side}`;
    return `${op} ${side} pos ${r.position} price ${r.price} size ${r.size}`;
  }

  state() {
    const show = (rows) => rows.map((x) => x.price).join(',') || '-';
    return `bids [${show(this.sides[1])}] asks [${show(this.sides[0])}]`;
  }

  fault(rule, r, why) {
    const t = this.rules[rule];
    t.count += 1;
    if (!t.first) t.first = `event #${this.events} (${DepthBook.describe(r)}): ${why}; ${this.state()}`;
  }

  apply(r) {
    this.events += 1;
    const rows = this.sides[r.side];
    if (!rows) {
      this.fault('range', r, 'side is neither 0 nor 1');
      return;
    }
    const len = rows.length;
    const inRange = r.operation === 0 ? r.position >= 0 && r.position <= len
      : (r.operation === 1 || r.operation === 2) ? r.position >= 0 && r.position < len
        : false;
    if (r.position >= this.maxRows) {
      // The gateway never numbers a row past the rows requested.
      this.fault('rows', r, `position ${r.position} with ${this.maxRows} rows requested`);
    }
    if (!inRange) {
      // Skipped, as a careful client would, so one bad position does not cascade.
      this.fault('range', r, `position ${r.position} with ${len} row(s) on that side`);
    } else if (r.operation === 0) {
      rows.splice(r.position, 0, { price: r.price, size: r.size });
      // The row pushed past the last one requested is gone: the gateway drops it without a
      // delete, so a client drops it too.
      if (rows.length > this.maxRows) rows.pop();
    } else if (r.operation === 1) {
      rows[r.position] = { price: r.price, size: r.size };
    } else {
      rows.splice(r.position, 1);
    }
    const [asks, bids] = this.sides;
    const bidsSorted = bids.every((x, i) => i === 0 || bids[i - 1].price >= x.price);
    const asksSorted = asks.every((x, i) => i === 0 || asks[i - 1].price <= x.price);
    if (!bidsSorted || !asksSorted) this.fault('order', r, !bidsSorted ? 'bids out of order' : 'asks out of order');
    if (bids.length && asks.length && !(bids[0].price < asks[0].price)) {
      this.fault('cross', r, `best bid ${bids[0].price} >= best ask ${asks[0].price}`);
    }
  }

  failure(rule) {
    const t = this.rules[rule];
    return t.count ? `${t.count} of ${this.events} events; first at ${t.first}` : null;
  }
}

// ---------------------------------------------------------------- scenarios

async function connectScenario(bin) {
  const names = [
    'nextValidId and managedAccounts arrive',
    'negotiated server version is 187',
    'connection time is a current yyyyMMdd HH:mm:ss <zone> stamp',
    'every frame decoded',
    'stand-in exits 0 on SIGTERM with a client connected',
  ];
  await run('connect', names, async (s) => {
    const sim = await startSim(bin, []);
    let stopped;
    try {
      await withClient(sim.port, 1, async (c) => {
        const ok = await c.connect();
        s.check(names[0], ok && c.accounts.trim() ? null
          : `nextValidId=${c.nextValidId} managedAccounts="${c.accounts}" disconnected=${c.disconnected}`);
        note(`@stoqey/ib offered "${c.offered}"; stand-in answered ${c.version}, connection time "${c.connectionTime}", accounts "${c.accounts}"`);
        s.check(names[1], c.version === 187 ? null : `negotiated ${c.version} after offering "${c.offered}"`);
        s.check(names[2], connectionTimeFailure(c.connectionTime));
        s.check(names[3], c.decodeFailure());
        stopped = await sim.stop();
      });
    } finally {
      await sim.stop();
    }
    s.check(names[4], stopped === 0 ? null : `exit status ${stopped}`);
  });
}

// MSFT is in the stand-in's own table; QRVZ is a symbol no table has, which must still get a
// name of its own rather than another symbol's.
const CONTRACTS = [
  { reqId: 11, symbol: 'AAPL', conId: 265598, longName: 'APPLE INC' },
  { reqId: 12, symbol: 'MSFT' },
  { reqId: 13, symbol: 'QRVZ' },
];

async function contractScenario(bin) {
  const names = [
    'AAPL is conId 265598, longName "APPLE INC"',
    'each reply echoes its symbol',
    'AAPL, MSFT and an unlisted symbol have distinct conIds and longNames',
    'contractDetailsEnd arrives for each request',
    'every frame decoded',
  ];
  await run('contract details', names, (s) => withSim(bin, [], (sim) => withClient(sim.port, 2, async (c) => {
    if (!(await c.connect())) throw new Error(`no session: codes ${c.seenCodes()}`);
    const replies = [];
    for (const want of CONTRACTS) replies.push({ want, got: await contractDetails(c, want.reqId, stock(want.symbol)) });
    const one = (r) => r.got.details[0];
    const show = (r) => (one(r) ? `${r.want.symbol}: conId ${one(r).contract.conId} "${one(r).longName}"` : `${r.want.symbol}: no details`);
    note(`contract details: ${replies.map(show).join('; ')}`);

    const aapl = one(replies[0]);
    s.check(names[0], aapl && aapl.contract.conId === 265598 && aapl.longName === 'APPLE INC' ? null : show(replies[0]));

    const wrongSymbol = replies.filter((r) => r.got.details.length !== 1 || one(r).contract.symbol !== r.want.symbol);
    s.check(names[1], wrongSymbol.length === 0 ? null
      : wrongSymbol.map((r) => `${r.want.symbol}: ${r.got.details.length} detail(s), symbol ${one(r)?.contract.symbol}`).join('; '));

    const conIds = replies.map((r) => one(r)?.contract.conId);
    const longNames = replies.map((r) => one(r)?.longName);
    const distinct = (xs) => xs.every((x) => x) && new Set(xs).size === xs.length;
    s.check(names[2], distinct(conIds) && distinct(longNames) ? null
      : `conIds [${conIds.join(', ')}], longNames [${longNames.map((n) => `"${n}"`).join(', ')}]`);

    const unended = replies.filter((r) => !r.got.ended);
    s.check(names[3], unended.length === 0 ? null
      : unended.map((r) => `${r.want.symbol}: no end${r.got.error ? `, error ${r.got.error.code}` : ''}`).join('; '));
    s.check(names[4], c.decodeFailure());
  })));
}

// Depth runs: the same list rules for every way the stand-in can send rows.
const DEPTH_CASES = [
  { title: 'depth (SMART, L2 rows)', flags: ['--rate', '2000'], event: EventName.updateMktDepthL2 },
  { title: 'depth (plain rows)', flags: ['--rate', '2000', '--plain-rows'], event: EventName.updateMktDepth },
  {
    title: 'depth reset',
    flags: ['--rate', '2000', '--depth-reset-after', String(RESET_AFTER)],
    event: EventName.updateMktDepthL2,
    resetAfter: RESET_AFTER,
  },
];

async function depthScenario(bin, dc) {
  const DEPTH_ID = 21;
  const minRows = 1000;
  const rule = {
    rows: `at least ${minRows} rows for the request, all as ${dc.event}`,
    fields: 'every row has price > 0 and size > 0 (inserts and updates), L2 rows a market maker and isSmartDepth',
    range: 'positions in range (insert 0..len, update and delete 0..len-1)',
    count: `no row numbered past the ${DEPTH_ROWS} rows requested`,
    order: 'bids non-increasing, asks non-decreasing',
    cross: 'best bid < best ask',
    decoded: 'every frame decoded',
  };
  const resetRule = {
    code: 'error 317 arrives addressed to the depth request',
    after: `the first 317 follows exactly ${dc.resetAfter} rows`,
    fresh: 'after each 317 the book restarts with an insert at position 0 and keeps flowing',
  };
  const names = [rule.rows, rule.fields, rule.range, rule.count, rule.order, rule.cross, rule.decoded];
  if (dc.resetAfter) names.push(resetRule.code, resetRule.after, resetRule.fresh);

  await run(dc.title, names, (s) => withSim(bin, dc.flags, (sim) => withClient(sim.port, 3, async (c) => {
    if (!(await c.connect())) throw new Error(`no session: codes ${c.seenCodes()}`);
    const book = new DepthBook(DEPTH_ROWS);
    const stats = { rows: 0, otherEvent: 0, otherId: 0, fieldFault: null, fieldFaults: 0 };
    const resets = [];  // { reqId, via, rowsBefore }
    let sinceReset = null;  // rows after the latest 317, the first one kept
    const onRow = (kind, r) => {
      if (r.id !== DEPTH_ID) { stats.otherId += 1; return; }
      stats.rows += 1;
      if (kind !== dc.event) stats.otherEvent += 1;
      const l2Bad = kind === EventName.updateMktDepthL2 && (!r.marketMaker || r.isSmartDepth !== true);
      const sizeBad = r.operation !== 2 && !(r.price > 0 && r.size > 0);
      if (l2Bad || sizeBad) {
        stats.fieldFaults += 1;
        stats.fieldFault ??= `row #${stats.rows}: ${DepthBook.describe(r)} marketMaker "${r.marketMaker}" isSmartDepth ${r.isSmartDepth}`;
      }
      if (sinceReset) { sinceReset.rows += 1; sinceReset.first ??= r; }
      book.apply(r);
    };
    c.api.on(EventName.updateMktDepthL2, (id, position, marketMaker, operation, side, price, size, isSmartDepth) =>
      onRow(EventName.updateMktDepthL2, { id, position, marketMaker, operation, side, price, size, isSmartDepth }));
    c.api.on(EventName.updateMktDepth, (id, position, operation, side, price, size) =>
      onRow(EventName.updateMktDepth, { id, position, operation, side, price, size }));
    const onReset = (reqId, via) => {
      resets.push({ reqId, via, rowsBefore: stats.rows, sinceLast: sinceReset });
      sinceReset = { rows: 0, first: null };
      book.clear();
    };
    c.api.on(EventName.error, (_err, code, reqId) => { if (code === 317) onReset(reqId, 'error'); });
    // ERR_MSG with id -1 comes out of @stoqey/ib as `info`, not `error`.
    c.api.on(EventName.info, (_msg, code) => { if (code === 317) onReset(-1, 'info'); });

    c.api.reqMktDepth(DEPTH_ID, AAPL, DEPTH_ROWS, true, []);
    await sleep(DEPTH_RUN_MS);
    c.api.cancelMktDepth(DEPTH_ID, true);
    note(`${dc.title}: ${stats.rows} rows in ${DEPTH_RUN_MS} ms, ${resets.length} reset(s); at the end ${book.state()}`);

    s.check(rule.rows, stats.rows >= minRows && stats.otherEvent === 0 && stats.otherId === 0 ? null
      : `${stats.rows} rows, ${stats.otherEvent} through the other depth event, ${stats.otherId} for another id; codes ${c.seenCodes()}`);
    s.check(rule.fields, stats.fieldFaults ? `${stats.fieldFaults} rows; first ${stats.fieldFault}` : null);
    s.check(rule.range, book.failure('range'));
    s.check(rule.count, book.failure('rows'));
    s.check(rule.order, book.failure('order'));
    s.check(rule.cross, book.failure('cross'));
    s.check(rule.decoded, c.decodeFailure());
    if (!dc.resetAfter) return;

    const misaddressed = resets.filter((r) => r.reqId !== DEPTH_ID);
    s.check(resetRule.code, resets.length && !misaddressed.length ? null
      : resets.length ? `317 via ${misaddressed[0].via} with id ${misaddressed[0].reqId}, not ${DEPTH_ID}`
        : `no 317 in ${stats.rows} rows; codes ${c.seenCodes()}`);
    s.check(resetRule.after, resets.length && resets[0].rowsBefore === dc.resetAfter ? null
      : resets.length ? `first 317 after ${resets[0].rowsBefore} rows` : 'no 317');
    const segments = [...resets.slice(1).map((r) => r.sinceLast), sinceReset].filter(Boolean);
    const badStart = segments.find((seg) => !seg.first || seg.first.operation !== 0 || seg.first.position !== 0);
    s.check(resetRule.fresh, resets.length && !badStart ? null
      : !resets.length ? 'no 317'
        : !badStart.first ? 'no rows after a 317'
          : `first row after a 317: ${DepthBook.describe(badStart.first)}`);
  })));
}

async function tickByTickScenario(bin) {
  const TBT_ID = 31;
  const names = [
    'AllLast ticks arrive for the request',
    'price > 0 and size > 0 on every tick',
    `time within ${FRESH_S} s of now on every tick`,
    'every frame decoded',
  ];
  await run('tick-by-tick AllLast', names, (s) => withSim(bin, ['--rate', '2000'], (sim) => withClient(sim.port, 4, async (c) => {
    if (!(await c.connect())) throw new Error(`no session: codes ${c.seenCodes()}`);
    const ticks = [];
    c.api.on(EventName.tickByTickAllLast, (reqId, tickType, time, price, size) => ticks.push({ reqId, tickType, time, price, size }));
    c.api.reqTickByTickData(TBT_ID, AAPL, 'AllLast', 0, false);
    await c.waitFor(() => ticks.length >= 20, REPLY_MS);
    c.api.cancelTickByTickData(TBT_ID);
    if (ticks.length) note(`tick-by-tick: ${ticks.length} ticks; first time ${ticks[0].time} price ${ticks[0].price} size ${ticks[0].size}`);

    const wrong = ticks.find((t) => t.reqId !== TBT_ID || t.tickType !== 2);
    s.check(names[0], ticks.length && !wrong ? null
      : wrong ? `tick for id ${wrong.reqId} type ${wrong.tickType}` : `none in ${REPLY_MS} ms; codes ${c.seenCodes()}`);
    const badValue = ticks.find((t) => !(t.price > 0 && t.size > 0));
    s.check(names[1], ticks.length && !badValue ? null : badValue ? `price ${badValue.price} size ${badValue.size}` : 'no ticks');
    const stale = ticks.find((t) => !(secondsFromNow(Number(t.time)) <= FRESH_S));
    s.check(names[2], ticks.length && !stale ? null : stale
      ? `time ${stale.time} (${new Date(Number(stale.time) * 1000).toISOString()}) is ${secondsFromNow(Number(stale.time)).toFixed(0)} s from now`
      : 'no ticks');
    s.check(names[3], c.decodeFailure());
  })));
}

// RT Volume is `price;size;time_ms;totalVolume;vwap;singleTrade`; price and size are empty on a
// volume-only update.
function parseRtVolume(text) {
  const f = text.split(';');
  if (f.length !== 6 || (f[5] !== 'true' && f[5] !== 'false')) return null;
  const num = (x) => (x !== '' && Number.isFinite(Number(x)) ? Number(x) : null);
  const v = { price: num(f[0]), size: num(f[1]), timeMs: num(f[2]), total: num(f[3]), vwap: num(f[4]), single: f[5] === 'true' };
  if (v.timeMs === null || v.total === null || v.vwap === null) return null;
  if (v.single && !(v.price > 0 && v.size > 0)) return null;
  if (!v.single && (f[0] !== '' || f[1] !== '')) return null;
  return v;
}

async function marketDataScenario(bin) {
  const MD_ID = 41;
  const names = [
    'RT Volume (48) in trade form price;size;time;volume;vwap;true',
    'RT Volume (48) in volume-only form ;;time;volume;vwap;false',
    'every RT Volume string has one of those two forms',
    `RT Volume time within ${FRESH_S} s of now`,
    'RT Volume total volume never decreases',
    'tickSize 8 (volume) arrives with a size > 0',
    'every frame decoded',
  ];
  await run('market data 233', names, (s) => withSim(bin, ['--rate', '2000'], (sim) => withClient(sim.port, 5, async (c) => {
    if (!(await c.connect())) throw new Error(`no session: codes ${c.seenCodes()}`);
    const rt = [];
    const volumes = [];
    c.api.on(EventName.tickString, (id, type, value) => { if (id === MD_ID && type === 48) rt.push({ text: value, v: parseRtVolume(value) }); });
    c.api.on(EventName.tickSize, (id, type, size) => { if (id === MD_ID && type === 8) volumes.push(size); });
    c.api.reqMktData(MD_ID, AAPL, '233', false, false);
    const trades = () => rt.filter((x) => x.v?.single);
    const volumeOnly = () => rt.filter((x) => x.v && !x.v.single);
    await c.waitFor(() => trades().length > 0 && volumeOnly().length > 0 && volumes.length > 0 && rt.length >= 10, REPLY_MS);
    c.api.cancelMktData(MD_ID);
    note(`market data: ${rt.length} RT Volume strings, first "${rt[0]?.text}"; ${volumes.length} tickSize 8, first ${volumes[0]}`);

    const sample = rt.length ? ` (first "${rt[0].text}")` : '';
    s.check(names[0], trades().length ? null : `none among ${rt.length} RT Volume strings${sample}`);
    s.check(names[1], volumeOnly().length ? null : `none among ${rt.length} RT Volume strings${sample}`);
    const malformed = rt.find((x) => !x.v);
    s.check(names[2], rt.length && !malformed ? null : malformed ? `"${malformed.text}"` : 'no RT Volume strings');
    const stale = rt.find((x) => x.v && !(secondsFromNow(x.v.timeMs / 1000) <= FRESH_S));
    s.check(names[3], rt.some((x) => x.v) && !stale ? null : stale
      ? `"${stale.text}": ${new Date(stale.v.timeMs).toISOString()}, ${secondsFromNow(stale.v.timeMs / 1000).toFixed(0)} s from now`
      : 'no parsable RT Volume strings');
    const parsed = rt.filter((x) => x.v);
    const drop = parsed.findIndex((x, i) => i > 0 && x.v.total < parsed[i - 1].v.total);
    s.check(names[4], parsed.length >= 2 && drop < 0 ? null
      : drop > 0 ? `"${parsed[drop - 1].text}" then "${parsed[drop].text}"` : `only ${parsed.length} parsable string(s)`);
    s.check(names[5], volumes.length && volumes.every((v) => v > 0) ? null
      : volumes.length ? `sizes ${volumes.slice(0, 5).join(', ')}` : `none; codes ${c.seenCodes()}`);
    s.check(names[6], c.decodeFailure());
  })));
}

async function clientIdScenario(bin) {
  const names = [
    'a first client with id 7 connects',
    'a second client with id 7 gets error 326 and no nextValidId',
    'the gateway closes the second client\'s connection',
    'the first client keeps its session (contract details still answered)',
    'a third client with id 8 connects',
  ];
  await run('client id in use', names, (s) => withSim(bin, [], async (sim) => {
    const first = new Client(sim.port, 7);
    const second = new Client(sim.port, 7);
    const third = new Client(sim.port, 8);
    try {
      s.check(names[0], (await first.connect()) ? null : `codes ${first.seenCodes()}, disconnected=${first.disconnected}`);
      second.api.connect();
      const has326 = () => [...second.infos, ...second.errors].some((e) => e.code === 326);
      await second.waitFor(() => has326() || second.nextValidId !== undefined || second.disconnected);
      // The stand-in may close right after 326; give the close a moment to land as its own event.
      await second.waitFor(() => second.disconnected, 2000);
      const via = second.infos.some((e) => e.code === 326) ? 'info (id -1)' : 'error';
      if (has326()) note(`client id in use: 326 reached @stoqey/ib as ${via}; it does nothing more on it itself`);
      s.check(names[1], has326() && second.nextValidId === undefined ? null
        : `codes ${second.seenCodes()}, nextValidId ${second.nextValidId}, disconnected=${second.disconnected}`);
      s.check(names[2], second.disconnected ? null : `still connected 2 s after ${has326() ? '326' : 'the handshake'}`);
      const reply = first.disconnected ? null : await contractDetails(first, 51, AAPL);
      s.check(names[3], !first.disconnected && reply?.ended ? null
        : first.disconnected ? 'first client was disconnected' : `no contract details reply; codes ${first.seenCodes()}`);
      s.check(names[4], (await third.connect()) ? null : `codes ${third.seenCodes()}, disconnected=${third.disconnected}`);
    } finally {
      for (const c of [first, second, third]) c.close();
    }
  }));
}

// The stand-in's lowest version and the layouts that change up to 187: CONTRACT_DATA gains
// lastTradeDate at 182 and the ineligibility list at 186; 176 is the lowest our own client takes,
// 187 what a current gateway answers.
const VERSIONS = [166, 176, 182, 186, 187];

async function versionScenario(bin) {
  const names = [];
  for (const v of VERSIONS) {
    names.push(`v${v}: negotiated`, `v${v}: AAPL contract details decode and end`, `v${v}: error 200 for an unknown symbol reaches its request`);
  }
  const refuse = 'a client offering at most v165 gets no session';
  names.push(refuse);
  await run('versions', names, async (s) => {
    for (const v of VERSIONS) {
      const mine = names.filter((n) => n.startsWith(`v${v}:`));
      try {
        await oneVersion(v);
      } catch (e) {
        s.fail(mine, e.message);
      }
    }
    async function oneVersion(v) {
      await withSim(bin, ['--server-version', String(v)], (sim) => withClient(sim.port, 6, async (c) => {
        const ok = await c.connect();
        s.check(`v${v}: negotiated`, ok && c.version === v ? null
          : `session=${ok}, version ${c.version} after offering "${c.offered}"; codes ${c.seenCodes()}`);
        const r = ok ? await contractDetails(c, 61, AAPL) : null;
        const d = r?.details[0];
        s.check(`v${v}: AAPL contract details decode and end`,
          d && r.ended && d.contract.conId === 265598 && d.longName === 'APPLE INC' && !c.decodeErrors.length ? null
            : c.decodeFailure() ?? (r ? `details ${r.details.length}, end ${r.ended}, conId ${d?.contract.conId}, longName "${d?.longName}"` : 'no session'));
      }));
      await withSim(bin, ['--server-version', String(v), '--unknown-symbol'], (sim) => withClient(sim.port, 6, async (c) => {
        const ok = await c.connect();
        const r = ok ? await contractDetails(c, 62, stock('QRVZ')) : null;
        s.check(`v${v}: error 200 for an unknown symbol reaches its request`,
          r?.error?.code === 200 && !r.details.length && !c.decodeErrors.length ? null
            : c.decodeFailure() ?? (r ? `error ${r.error?.code}, ${r.details.length} details; codes ${c.seenCodes()}` : 'no session'));
      }));
    }
    // @stoqey/ib has no setting for the range it offers; replacing its version-string builder on
    // this one instance is the only way to make it act as a client older than the stand-in.
    await withSim(bin, [], (sim) => withClient(sim.port, 6, async (c) => {
      c.api.controller.socket.buildVersionString = () => 'v100..165';
      c.api.connect();
      await c.waitFor(() => c.disconnected || c.nextValidId !== undefined);
      await c.waitFor(() => c.disconnected, 2000);
      s.check(refuse, c.offered === 'v100..165' && c.nextValidId === undefined && c.disconnected ? null
        : `offered "${c.offered}", answered version ${c.version}, nextValidId ${c.nextValidId}, disconnected=${c.disconnected}`);
    }));
  });
}

// ---------------------------------------------------------------- main

async function main() {
  const bin = process.argv[2];
  if (!bin) {
    console.error('usage: node tools/gateway_sim/check/independent_client.mjs PATH_TO_quorvane-gateway-sim');
    process.exit(2);
  }
  await connectScenario(bin);
  await contractScenario(bin);
  for (const dc of DEPTH_CASES) await depthScenario(bin, dc);
  await tickByTickScenario(bin);
  await marketDataScenario(bin);
  await clientIdScenario(bin);
  await versionScenario(bin);
}

function killChildren() {
  for (const child of children) child.kill('SIGKILL');
}

const watchdog = setTimeout(() => {
  report('whole run', `still running after ${RUN_LIMIT_MS} ms; stopped`);
  killChildren();
  console.log(`${tally.passed} passed, ${tally.failed} failed`);
  process.exit(1);
}, RUN_LIMIT_MS);

main().then(
  () => {
    clearTimeout(watchdog);
    console.log(`${tally.passed} passed, ${tally.failed} failed`);
    killChildren();
    process.exit(tally.failed === 0 ? 0 : 1);
  },
  (e) => {
    clearTimeout(watchdog);
    report('whole run', e.stack ?? String(e));
    killChildren();
    console.log(`${tally.passed} passed, ${tally.failed} failed`);
    process.exit(1);
  },
);
