// A browser with the built page, in which the window's bound object and
// page runtime are stood in for by a small machine that answers as kelm
// does and records every call.
import { readFile } from 'node:fs/promises';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const dist = process.env.KELM_PAGE_DIST;
const executablePath = process.env.KELM_CHROMIUM || '/usr/bin/chromium';
if (!dist) throw new Error('KELM_PAGE_DIST names the built page');

// The page is served under this address by the test itself; no request
// leaves the browser.
const origin = 'http://kelm-ui.test';

const types = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.gif': 'image/gif',
  '.woff2': 'font/woff2',
};

// Runs in the page before its scripts. `machine` is the stand-in's state:
//   joined    whether the configuration file exists
//   service   'running', 'stopped' or 'missing' (not installed)
//   joinAnswer  what `kelm init` prints
//   ip        the stored tunnel address; null: the file cannot be read
//   hold      names of methods whose answers wait for window.__release(name)
function installStandIn(machine) {
  const listeners = {};
  const held = {};
  window.__calls = [];
  window.__opened = [];
  window.__machine = machine;
  const emit = (name, data) => (listeners[name] || []).forEach((cb) => cb(data));
  window.__emit = emit;
  window.__release = (name) => held[name].shift()();

  const status = { running: 'KeLm service Running\n', stopped: 'KeLm service Stopped\n' };
  const answers = {
    Joined: () => machine.joined,
    GetStatus: () => status[machine.service] || 'exit status 1',
    Start: () => {
      if (machine.service !== 'stopped') return 'exit status 1';
      machine.service = 'running';
      return 'KeLm service has been started\n';
    },
    Stop: () => {
      if (machine.service !== 'running') return 'exit status 1';
      machine.service = 'stopped';
      return 'KeLm service has been stopped\n';
    },
    Join: () => {
      machine.joined = true;
      return machine.joinAnswer;
    },
    GetIP: () => {
      if (machine.ip === null) {
        emit('error', 'open /var/lib/kelm/config.json: no such file or directory');
        return '';
      }
      return machine.ip;
    },
  };
  const app = {};
  for (const [name, answer] of Object.entries(answers)) {
    app[name] = (...args) => {
      window.__calls.push([name, ...args]);
      if (!(machine.hold || []).includes(name)) return Promise.resolve(answer());
      return new Promise((resolve) => {
        (held[name] = held[name] || []).push(() => resolve(answer()));
      });
    };
  }
  window.App = app;
  window.kelmShell = {
    on: (name, cb) => (listeners[name] = listeners[name] || []).push(cb),
    openURL: (url) => {
      window.__opened.push(url);
      return Promise.resolve(null);
    },
  };
}

export const defaults = {
  joined: false,
  service: 'stopped',
  joinAnswer: 'register success\n',
  ip: '100.100.0.7/16',
  hold: [],
};

export async function launch() {
  const userDataDir = await mkdtemp(path.join(tmpdir(), 'kelm-page-test-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath,
    headless: true,
    chromiumSandbox: false,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 512, height: 384 },
  });
  const foreign = [];
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== origin) {
      foreign.push(url.href);
      return route.abort();
    }
    const file = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    try {
      const body = await readFile(path.join(dist, path.normalize(file)));
      return route.fulfill({ body, contentType: types[path.extname(file)] });
    } catch {
      return route.fulfill({ status: 404, body: '' });
    }
  });
  return {
    foreign,
    // A fresh page on a machine in the given state, once the page has made
    // its start-up calls that need no held answer.
    async open(state = {}) {
      const page = await context.newPage();
      await page.addInitScript(installStandIn, { ...defaults, ...state });
      await page.goto(`${origin}/`);
      await page.waitForFunction(() => window.__calls.length > 0);
      return page;
    },
    async close() {
      await context.close();
      await rm(userDataDir, { recursive: true, force: true });
    },
  };
}

export const calls = (page) => page.evaluate(() => window.__calls);
export const resultText = (page) => page.locator('#result').textContent();

// The texts of the toasts on screen, by kind.
export const toasts = (page, kind) =>
  page.locator(`.Vue-Toastification__toast--${kind} .Vue-Toastification__toast-body`).allTextContents();
