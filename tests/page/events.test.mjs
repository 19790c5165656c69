// Snapshots, progress, and the events that the native side pushes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launch, openPage, settle, callNames, emit, setAnswer, text, isHidden, toast, freshSnapshot,
} from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

const menuTexts = async (page) => {
  const out = {};
  for (const id of ['menu-save', 'menu-tools', 'menu-version', 'sites-title', 'menu-yuanbao', 'status']) {
    out[id] = await text(page, id);
  }
  out.login = !(await isHidden(page, 'menu-yb-login'));
  out.logout = !(await isHidden(page, 'menu-yb-logout'));
  return out;
};

const snapshotCases = [
  {
    name: 'fresh install',
    snapshot: freshSnapshot,
    shown: {
      'menu-save': '保存位置：桌面',
      'menu-tools': '更新下载组件',
      'menu-version': 'Quillet QUILLET 1.0.11',
      'sites-title': '支持这些网站，视频保存到桌面',
      'menu-yuanbao': '腾讯元宝（视频号用）',
      status: '第一次使用会自动下载下载组件（约 80MB）',
      login: true,
      logout: false,
    },
  },
  {
    name: 'chosen folder, tools ready, signed in',
    snapshot: {
      saveDir: '/data/Videos', saveDirName: 'Videos', tools: { ytdlp: '2023.03.04' }, toolsReady: true,
      version: '1.0.12', yuanbao: { loggedIn: true, until: '2026/2/3' },
    },
    shown: {
      'menu-save': '保存位置：Videos',
      'menu-tools': '更新下载组件（yt-dlp 2023.03.04）',
      'menu-version': 'Quillet QUILLET 1.0.12',
      'sites-title': '支持这些网站，视频保存到Videos',
      'menu-yuanbao': '腾讯元宝（视频号用）已登录·至 2026/2/3',
      status: '',
      login: false,
      logout: true,
    },
  },
  {
    name: 'a root folder has no name; signed in without an expiry',
    snapshot: { ...freshSnapshot, saveDir: '/', saveDirName: '', yuanbao: { loggedIn: true, until: '' } },
    shown: {
      'menu-save': '保存位置：桌面',
      'menu-tools': '更新下载组件',
      'menu-version': 'Quillet QUILLET 1.0.11',
      'sites-title': '支持这些网站，视频保存到桌面',
      'menu-yuanbao': '腾讯元宝（视频号用）已登录·至 ',
      status: '第一次使用会自动下载下载组件（约 80MB）',
      login: false,
      logout: true,
    },
  },
];

for (const c of snapshotCases) {
  test(`snapshot rendering, as answer and as event: ${c.name}`, async () => {
    const asAnswer = await openPage(browser, { answers: { state: { value: c.snapshot } } });
    assert.deepEqual(await menuTexts(asAnswer.page), c.shown);
    await asAnswer.context.close();

    const asEvent = await openPage(browser, {
      answers: { state: { value: { ...freshSnapshot, saveDirName: 'Other', yuanbao: { loggedIn: true, until: 'x' } } } },
    });
    await emit(asEvent.page, 'state', c.snapshot);
    assert.deepEqual(await menuTexts(asEvent.page), c.shown);
    await asEvent.context.close();
  });
}

test('texts from the native side are shown as plain text, never as markup', async () => {
  const markup = '<img src=x onerror="window.__owned=1"><b>Videos</b>';
  const { page, context } = await openPage(browser, { answers: { state: { value: { ...freshSnapshot, saveDirName: markup } } } });
  await emit(page, 'tools', { text: markup });
  assert.equal(await text(page, 'menu-save'), `保存位置：${markup}`);
  assert.equal(await text(page, 'status'), markup);
  const elements = await page.evaluate(() => document.querySelectorAll('#menu-save *, #status *, img[src=x]').length);
  assert.equal(elements, 0);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  await context.close();
});

async function startRunning(page) {
  await page.fill('#url', 'https://example.com/v/1');
  await page.click('#go');
  await settle(page);
}

const progressView = (page) =>
  page.evaluate(() => ({
    shown: !document.getElementById('progress').classList.contains('hide'),
    width: document.getElementById('bar').style.width,
    ptext: document.getElementById('ptext').textContent,
    pmeta: document.getElementById('pmeta').textContent,
  }));

test('starting shows the progress block at 0% with the preparing text', async () => {
  const { page, context } = await openPage(browser);
  await startRunning(page);
  assert.deepEqual(await progressView(page), { shown: true, width: '0%', ptext: '正在准备…', pmeta: '' });
  await context.close();
});

const progressCases = [
  [{ phase: 'download', percent: 0, text: 'a.mp4', speed: 0, eta: 0 }, '0%', 'a.mp4', ''],
  [{ phase: 'download', percent: 42.4, text: '', speed: 1536, eta: 59.6 }, '42.4%', '正在Quillet', '42% · 2 KB/秒 · 剩 1 分 0 秒'],
  [{ phase: 'download', percent: 100, text: 'b.mp4', speed: 1048576, eta: 3700 }, '100%', 'b.mp4', '100% · 1024 KB/秒 · 剩 61 分 40 秒'],
  [{ phase: 'download', percent: 12.5, text: 'c', speed: 1024, eta: 5.4 }, '12.5%', 'c', '13% · 1024 B/秒 · 剩 5 秒'],
  [{ phase: 'download', percent: 150, speed: 2621440, eta: 0 }, '100%', '正在Quillet', '150% · 2.5 MB/秒'],
  [{ phase: 'download', percent: 'x', text: 'd', speed: null, eta: null }, '0%', 'd', ''],
  [{ phase: 'login', percent: 0, text: '需要登录腾讯元宝，请在弹出的窗口里扫码登录' }, '0%', '需要登录腾讯元宝，请在弹出的窗口里扫码登录', ''],
  [{ phase: 'download', percent: 33.3, text: '视频' }, '33.3%', '视频', '33%'],
];

test('progress events fill the block while a download runs', async () => {
  const { page, context } = await openPage(browser);
  await startRunning(page);
  for (const [payload, width, ptext, pmeta] of progressCases) {
    await emit(page, 'progress', payload);
    assert.deepEqual(await progressView(page), { shown: true, width, ptext, pmeta }, JSON.stringify(payload));
  }
  await context.close();
});

test('a progress event while idle changes nothing', async () => {
  const { page, context } = await openPage(browser);
  const payload = { phase: 'download', percent: 50, text: 'late.mp4', speed: 10, eta: 10 };
  await emit(page, 'progress', payload);
  assert.deepEqual(await progressView(page), { shown: false, width: '', ptext: '正在Quillet', pmeta: '' });

  await startRunning(page);
  await emit(page, 'done', { ok: true, message: '下载完成，已保存到桌面' });
  await emit(page, 'progress', payload);
  assert.equal((await progressView(page)).shown, false);
  assert.notEqual((await progressView(page)).ptext, 'late.mp4');
  await context.close();
});

const doneCases = [
  { payload: { ok: true, message: '下载完成，已保存到桌面' }, toast: '下载完成，已保存到桌面', err: false, keeps: false },
  { payload: { ok: true }, toast: '下载完成', err: false, keeps: false },
  { payload: { ok: false }, toast: '下载失败', err: true, keeps: true },
  { payload: { ok: false, message: '已取消' }, toast: '已取消', err: true, keeps: true },
];

for (const c of doneCases) {
  test(`done ${JSON.stringify(c.payload)}`, async () => {
    const { page, context } = await openPage(browser);
    await startRunning(page);
    await emit(page, 'done', c.payload);
    assert.equal((await progressView(page)).shown, false);
    assert.equal(await page.inputValue('#url'), c.keeps ? 'https://example.com/v/1' : '');
    assert.equal(await page.isDisabled('#url'), false);
    assert.equal(await page.isDisabled('#paste'), false);
    assert.equal(await page.isDisabled('#go'), !c.keeps);
    assert.deepEqual(await toast(page), { text: c.toast, className: c.err ? 'toast err' : 'toast' });
    assert.deepEqual(await callNames(page), ['state', 'start', 'state']);
    await context.close();
  });
}

test('done is handled in full while idle too, and a failed state call keeps the rendering', async () => {
  const { page, context } = await openPage(browser, { answers: { state: { value: { ...freshSnapshot, saveDirName: 'Keep' } } } });
  await setAnswer(page, 'state', { reject: 'gone' });
  await emit(page, 'done', { ok: false, message: '下载失败：x' });
  assert.deepEqual(await toast(page), { text: '下载失败：x', className: 'toast err' });
  assert.deepEqual(await callNames(page), ['state', 'state']);
  assert.equal(await text(page, 'sites-title'), '支持这些网站，视频保存到Keep');
  await context.close();
});

test('tools events set the status line and ask for the state when done', async () => {
  const { page, context } = await openPage(browser);
  await emit(page, 'tools', { phase: 'tool', text: '正在下载组件 yt-dlp', percent: 12.5 });
  assert.equal(await text(page, 'status'), '正在下载组件 yt-dlp');
  await emit(page, 'tools', { phase: 'tool', percent: 0 });
  assert.equal(await text(page, 'status'), '');
  assert.deepEqual(await callNames(page), ['state']);

  await setAnswer(page, 'state', { value: { ...freshSnapshot, toolsReady: true, tools: { ytdlp: '2023.03.04' } } });
  await emit(page, 'tools', { phase: 'tool', text: '组件已就绪', percent: 100, done: true });
  assert.deepEqual(await callNames(page), ['state', 'state']);
  assert.equal(await text(page, 'status'), '');
  assert.equal(await text(page, 'menu-tools'), '更新下载组件（yt-dlp 2023.03.04）');

  // A later snapshot replaces whatever a tools event put there.
  await emit(page, 'tools', { text: '下载组件失败，检查网络后点菜单里的「更新下载组件」', done: true });
  assert.equal(await text(page, 'status'), '');
  await context.close();
});

test('update events show the download percentage of the new version', async () => {
  const { page, context } = await openPage(browser);
  const cases = [
    [{ downloaded: 50, total: 200 }, '正在下载新版本 25%'],
    [{ downloaded: 1, total: 3 }, '正在下载新版本 33%'],
    [{ downloaded: 2, total: 3 }, '正在下载新版本 67%'],
    [{ downloaded: 4096, total: null }, '正在下载新版本 0%'],
    [{ downloaded: 4096, total: 0 }, '正在下载新版本 0%'],
    [{ downloaded: 4096 }, '正在下载新版本 0%'],
  ];
  for (const [payload, expected] of cases) {
    await emit(page, 'update', payload);
    assert.equal(await text(page, 'status'), expected, JSON.stringify(payload));
  }
  await context.close();
});
