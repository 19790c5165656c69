// Opens the real page from ui/ in headless Chromium with a fake bridge in
// place of the shell's. The fake records every call and every listener and
// answers from a table that each test can change while the page runs.
import { chromium } from 'playwright-core';
import { fileURLToPath, pathToFileURL } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
export const pageUrl = pathToFileURL(path.join(here, '..', '..', 'ui', 'index.html')).href;

export const freshSnapshot = Object.freeze({
  saveDir: '/home/user/Desktop',
  saveDirName: '桌面',
  tools: { ytdlp: '' },
  toolsReady: false,
  version: '1.0.11',
  yuanbao: { loggedIn: false, until: '' },
});

export async function launch() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
}

// Runs inside the page before its own script. `options.bridge` is "now" (the
// bridge is there from the start), "never", or a number of milliseconds after
// which it appears.
function installFakeBridge(options) {
  const answers = options.answers;
  const calls = [];
  const listeners = {};
  const pending = {};
  let eventId = 0;

  const bridge = {
    invoke(name, args) {
      calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
      const answer = Object.prototype.hasOwnProperty.call(answers, name)
        ? answers[name]
        : { reject: `Command ${name} not found` };
      if (answer.pending) {
        return new Promise((resolve, reject) => {
          (pending[name] ||= []).push({ resolve, reject });
        });
      }
      if ('reject' in answer) return Promise.reject(new Error(answer.reject));
      return Promise.resolve(JSON.parse(JSON.stringify(answer.value)));
    },
    listen(event, handler) {
      if (options.listenFails) return Promise.reject(new Error('listen refused'));
      (listeners[event] ||= []).push(handler);
      return Promise.resolve(() => {});
    },
  };

  window.__fake = {
    answers,
    calls,
    listeners,
    emit(event, payload) {
      eventId += 1;
      for (const handler of listeners[event] || []) handler({ event, payload, id: eventId });
    },
    settle(name, value) {
      const waiting = (pending[name] || []).shift();
      waiting.resolve(value);
    },
    fail(name, text) {
      const waiting = (pending[name] || []).shift();
      waiting.reject(new Error(text));
    },
  };

  if (options.bridge === 'now') {
    window.__QUILLET__ = bridge;
  } else if (typeof options.bridge === 'number') {
    setTimeout(() => {
      window.__QUILLET__ = bridge;
    }, options.bridge);
  }
}

// Opens a page on the fake clock. Commands not in `answers` are refused the
// way the shell refuses a name it does not know.
export async function openPage(browser, { bridge = 'now', answers = {}, listenFails = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 480, height: 700 } });
  context.setDefaultTimeout(5000);
  const page = await context.newPage();
  // The clock stands still: time passes only when a test runs it forward.
  await page.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
  await page.clock.pauseAt(new Date('2026-01-01T00:00:01Z'));
  const table = {
    state: { value: freshSnapshot },
    start: { value: { ok: true } },
    paste: { value: { ok: true, text: 'https://example.com/v/1' } },
    pick_folder: { value: { ok: true, saveDir: 'Videos' } },
    open_folder: { value: { ok: true } },
    open_log: { value: { ok: true } },
    update_tools: { value: { ok: true } },
    ...answers,
  };
  await page.addInitScript(installFakeBridge, { bridge, answers: table, listenFails });
  await page.goto(pageUrl);
  await settle(page);
  return { page, context };
}

// Lets the page's pending promise callbacks run.
export async function settle(page) {
  await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
  await page.evaluate(() => undefined);
}

export const calls = (page) => page.evaluate(() => window.__fake.calls);
export const callNames = async (page) => (await calls(page)).map((c) => c.name);
export const emit = async (page, event, payload) => {
  await page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
  await settle(page);
};
export const setAnswer = (page, name, answer) =>
  page.evaluate(([n, a]) => {
    window.__fake.answers[n] = a;
  }, [name, answer]);
export const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
export const classes = (page, id) => page.evaluate((i) => document.getElementById(i).className, id);
export const isHidden = async (page, id) => (await classes(page, id)).split(/\s+/).includes('hide');
export const toast = (page) =>
  page.evaluate(() => {
    const t = document.getElementById('toast');
    return { text: t.textContent, className: t.className };
  });
