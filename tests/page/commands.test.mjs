// Starting, pasting, the menu and its commands, the toast and the controls rule.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, settle, calls, callNames, isHidden, toast, freshSnapshot } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

const controls = (page) =>
  page.evaluate(() => ({
    url: document.getElementById('url').disabled,
    paste: document.getElementById('paste').disabled,
    go: document.getElementById('go').disabled,
  }));

test('the start button follows the trimmed input; Enter with only spaces does nothing', async () => {
  const { page, context } = await openPage(browser);
  assert.deepEqual(await controls(page), { url: false, paste: false, go: true });
  await page.fill('#url', ' \u3000 ');
  assert.deepEqual(await controls(page), { url: false, paste: false, go: true });
  await page.press('#url', 'Enter');
  await settle(page);
  assert.deepEqual(await callNames(page), ['state']);
  assert.ok(await isHidden(page, 'progress'));
  await page.fill('#url', 'x');
  assert.equal((await controls(page)).go, false);
  await page.fill('#url', '');
  assert.equal((await controls(page)).go, true);
  await context.close();
});

for (const how of ['click', 'Enter']) {
  test(`start by ${how}: the trimmed text is sent once and the page is busy`, async () => {
    const { page, context } = await openPage(browser, { answers: { start: { pending: true } } });
    await page.fill('#url', '  看这个 https://example.com/v/1  ');
    if (how === 'click') await page.click('#go');
    else await page.press('#url', 'Enter');
    await settle(page);
    assert.deepEqual(await controls(page), { url: true, paste: true, go: true });
    assert.ok(!(await isHidden(page, 'progress')));
    // A second Enter while busy sends nothing.
    await page.evaluate(() =>
      document.getElementById('url').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
    await settle(page);
    assert.deepEqual((await calls(page)).slice(1), [{ name: 'start', args: { arg: '看这个 https://example.com/v/1' } }]);

    // "ok" true leaves the page to the events.
    await page.evaluate(() => window.__fake.settle('start', { ok: true }));
    await settle(page);
    assert.deepEqual(await controls(page), { url: true, paste: true, go: true });
    assert.ok(await isHidden(page, 'toast'));
    await context.close();
  });
}

const startFailures = [
  { name: 'refused with a message', answer: { value: { ok: false, message: '上一条还在下载' } }, toast: '上一条还在下载' },
  { name: 'refused without a message', answer: { value: { ok: false } }, toast: '没法开始下载' },
  { name: 'a failed call', answer: { reject: 'invalid args `arg` for command `start`: missing' }, toast: 'invalid args `arg` for command `start`: missing' },
  { name: 'markup in the message', answer: { value: { ok: false, message: '<b>x</b>' } }, toast: '<b>x</b>' },
];

for (const c of startFailures) {
  test(`start ${c.name}: red toast, back to idle, input kept`, async () => {
    const { page, context } = await openPage(browser, { answers: { start: c.answer } });
    await page.fill('#url', 'no link here');
    await page.click('#go');
    await settle(page);
    assert.deepEqual(await toast(page), { text: c.toast, className: 'toast err' });
    assert.equal(await page.evaluate(() => document.getElementById('toast').childElementCount), 0);
    assert.ok(await isHidden(page, 'progress'));
    assert.deepEqual(await controls(page), { url: false, paste: false, go: false });
    assert.equal(await page.inputValue('#url'), 'no link here');
    await context.close();
  });
}

const pasteCases = [
  { answer: { value: { ok: true, text: 'https://example.com/v/2' } }, url: 'https://example.com/v/2', toast: null },
  { answer: { value: { ok: false, text: '' } }, url: 'old', toast: '剪贴板里没有文字' },
  { answer: { value: { ok: true, text: '' } }, url: 'old', toast: '剪贴板里没有文字' },
  { answer: { reject: 'Command paste not found' }, url: 'old', toast: null },
];

for (const c of pasteCases) {
  test(`paste ${JSON.stringify(c.answer)}`, async () => {
    const { page, context } = await openPage(browser, { answers: { paste: c.answer } });
    await page.fill('#url', 'old');
    await page.click('#paste');
    await settle(page);
    assert.equal(await page.inputValue('#url'), c.url);
    assert.equal((await controls(page)).go, false);
    assert.deepEqual(await toast(page), c.toast ? { text: c.toast, className: 'toast err' } : { text: '', className: 'toast hide' });
    assert.deepEqual((await calls(page)).slice(1), [{ name: 'paste', args: {} }]);
    await context.close();
  });
}

// Each row: the menu action, the command it sends, the answer (null: the shell
// refuses the name), the toast that shows at the end (null: none), and
// whether the state is asked for afterwards.
const R = 'toast err';
const P = 'toast';
const menuCases = [
  ['yb-login', 'yuanbao_login', { ok: true }, ['登录成功后窗口会自动关闭', P], false],
  ['yb-login', 'yuanbao_login', { ok: false, message: '登录窗口出错' }, ['登录窗口出错', R], false],
  ['yb-login', 'yuanbao_login', { ok: false }, ['打不开登录窗口', R], false],
  ['yb-login', 'yuanbao_login', null, null, false],
  ['yb-logout', 'yuanbao_logout', { ok: true }, ['已退出元宝登录', P], true],
  ['yb-logout', 'yuanbao_logout', { ok: false }, ['已退出元宝登录', P], true],
  ['yb-logout', 'yuanbao_logout', null, null, false],
  ['pick', 'pick_folder', { ok: true, saveDir: 'Videos' }, ['保存位置：Videos', P], true],
  ['pick', 'pick_folder', { ok: true, saveDir: '' }, ['保存位置：', P], true],
  ['pick', 'pick_folder', { ok: false }, null, false],
  ['open', 'open_folder', { ok: true }, null, false],
  ['open', 'open_folder', { ok: false, message: '打不开：No application is registered as handling this file' },
    ['打不开：No application is registered as handling this file', R], false],
  ['open', 'open_folder', { ok: false }, ['打不开', R], false],
  ['tools', 'update_tools', { ok: true }, ['正在更新下载组件…', P], false],
  ['tools', 'update_tools', { ok: false }, ['更新失败', R], false],
  ['tools', 'update_tools', { ok: false, message: '更新失败：断网' }, ['更新失败：断网', R], false],
  ['update', 'check_update', { ok: true, message: '已经是最新版' }, ['已经是最新版', P], false],
  ['update', 'check_update', { ok: true }, ['已经是最新版', P], false],
  ['update', 'check_update', { ok: false }, ['检查失败', R], false],
  ['update', 'check_update', { ok: false, message: '检查更新失败：超时' }, ['检查更新失败：超时', R], false],
  ['update', 'check_update', null, ['正在检查更新…', P], false],
  ['log', 'open_log', { ok: true }, null, false],
  ['log', 'open_log', { ok: false }, ['打不开日志', R], false],
  ['log', 'open_log', { ok: false, message: '打不开：x' }, ['打不开：x', R], false],
];

for (const [action, command, answer, shown, asksState] of menuCases) {
  test(`menu ${action} answered ${JSON.stringify(answer)}`, async () => {
    const table = answer === null ? { [command]: { reject: `Command ${command} not found` } } : { [command]: { value: answer } };
    // The sign-out entry shows only while signed in.
    if (action === 'yb-logout') table.state = { value: { ...freshSnapshot, yuanbao: { loggedIn: true, until: '2026/2/3' } } };
    const { page, context } = await openPage(browser, { answers: table });
    await page.click('#more');
    await page.click(`button[data-action="${action}"]`);
    await settle(page);
    assert.ok(await isHidden(page, 'menu'), 'an action closes the menu');
    const expected = [{ name: 'state', args: {} }, { name: command, args: {} }];
    if (asksState) expected.push({ name: 'state', args: {} });
    assert.deepEqual(await calls(page), expected);
    assert.deepEqual(await toast(page), shown ? { text: shown[0], className: shown[1] } : { text: '', className: 'toast hide' });
    await context.close();
  });
}

test('the tools update and the update check show their toast before the answer', async () => {
  const { page, context } = await openPage(browser, {
    answers: { update_tools: { pending: true }, check_update: { pending: true } },
  });
  for (const [action, pre] of [['tools', '正在更新下载组件…'], ['update', '正在检查更新…']]) {
    await page.click('#more');
    await page.click(`button[data-action="${action}"]`);
    await settle(page);
    assert.deepEqual(await toast(page), { text: pre, className: 'toast' });
  }
  await page.evaluate(() => window.__fake.settle('check_update', { ok: false, message: '更新失败：签名不对' }));
  await settle(page);
  assert.deepEqual(await toast(page), { text: '更新失败：签名不对', className: 'toast err' });
  await context.close();
});

test('menu actions are not guarded: a second click sends again', async () => {
  const { page, context } = await openPage(browser, { answers: { open_log: { pending: true } } });
  for (let i = 0; i < 2; i += 1) {
    await page.click('#more');
    await page.click('button[data-action="log"]');
  }
  await settle(page);
  assert.deepEqual(await callNames(page), ['state', 'open_log', 'open_log']);
  await context.close();
});

test('the menu opens and closes by its button, stays for its labels, closes outside', async () => {
  const { page, context } = await openPage(browser);
  const open = async () => !(await isHidden(page, 'menu'));
  assert.equal(await open(), false);
  await page.click('#more');
  assert.equal(await open(), true);
  await page.click('#more');
  assert.equal(await open(), false);

  await page.click('#more');
  for (const selector of ['#menu-save', '#menu-version', '#menu-yuanbao', '.menu-sep']) {
    await page.click(selector);
    assert.equal(await open(), true, selector);
  }
  await page.click('.more .dot');
  assert.equal(await open(), false, 'a click on the dots is a click on the button');

  await page.click('#more');
  await page.mouse.click(40, 600);
  assert.equal(await open(), false);
  await page.click('#more');
  await page.click('#url', { position: { x: 8, y: 8 } });
  assert.equal(await open(), false);
  assert.deepEqual(await callNames(page), ['state']);
  await context.close();
});

test('a toast lasts 3200 ms, and a new one replaces it with a fresh 3200 ms', async () => {
  const { page, context } = await openPage(browser, { answers: { paste: { value: { ok: false, text: '' } } } });
  await page.click('#paste');
  await settle(page);
  await page.clock.runFor(3199);
  assert.deepEqual(await toast(page), { text: '剪贴板里没有文字', className: 'toast err' });
  await page.clock.runFor(1);
  assert.ok(await isHidden(page, 'toast'));

  await page.click('#paste');
  await settle(page);
  await page.clock.runFor(2000);
  await page.click('#more');
  await page.click('button[data-action="tools"]');
  await settle(page);
  assert.deepEqual(await toast(page), { text: '正在更新下载组件…', className: 'toast' });
  await page.clock.runFor(3199);
  assert.ok(!(await isHidden(page, 'toast')));
  await page.clock.runFor(1);
  assert.ok(await isHidden(page, 'toast'));
  await context.close();
});
