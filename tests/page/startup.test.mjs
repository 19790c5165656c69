// The document as it loads, the wait for the bridge and the start-up sequence.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, settle, calls, text, isHidden, toast, freshSnapshot } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

test('the document holds every id and text of the first screen', async () => {
  const { page, context } = await openPage(browser, { bridge: 'never' });
  const texts = {
    more: '',
    paste: '粘贴',
    go: '开始Quillet',
    ptext: '正在Quillet',
    pmeta: '',
    status: '',
    'sites-title': '支持这些网站，视频保存到桌面',
    'menu-yuanbao': '腾讯元宝（视频号用）',
    'menu-yb-login': '登录腾讯元宝',
    'menu-yb-logout': '退出元宝登录',
    'menu-save': '保存位置：桌面',
    'menu-tools': '更新下载组件',
    'menu-version': 'Quillet 1.0.11',
    toast: '',
  };
  for (const [id, expected] of Object.entries(texts)) {
    assert.equal((await text(page, id)).trim(), expected, `#${id}`);
  }
  const doc = await page.evaluate(() => ({
    title: document.title,
    lang: document.documentElement.lang,
    charset: document.characterSet,
    logo: [...document.querySelectorAll('header img')].map((i) => [i.getAttribute('src'), i.getAttribute('alt')]),
    brand: document.querySelector('header').innerText.replace(/\s+/g, ' ').trim(),
    moreLabel: document.getElementById('more').getAttribute('aria-label'),
    placeholder: document.getElementById('url').placeholder,
    autocomplete: document.getElementById('url').getAttribute('autocomplete'),
    spellcheck: document.getElementById('url').spellcheck,
    url: document.getElementById('url').value,
    goDisabled: document.getElementById('go').disabled,
    barInProgress: document.getElementById('progress').contains(document.getElementById('bar')),
    menu: [...document.getElementById('menu').children].map((n) =>
      n.tagName === 'BUTTON' ? `${n.textContent}=${n.dataset.action}` : n.className === 'menu-sep' ? '---' : n.textContent),
  }));
  assert.deepEqual(doc, {
    title: 'Quillet QUILLET',
    lang: 'zh-CN',
    charset: 'UTF-8',
    logo: [['icon.png', '']],
    brand: 'Quillet QUILLET',
    moreLabel: '菜单',
    placeholder: '粘贴视频链接，开始Quillet',
    autocomplete: 'off',
    spellcheck: false,
    url: '',
    goDisabled: true,
    barInProgress: true,
    menu: [
      '腾讯元宝（视频号用）', '登录腾讯元宝=yb-login', '退出元宝登录=yb-logout', '---',
      '保存位置：桌面', '更改保存位置…=pick', '打开保存位置=open', '---',
      '更新下载组件=tools', '检查更新=update', '查看日志=log', '---', 'Quillet 1.0.11',
    ],
  });
  for (const id of ['progress', 'menu', 'toast']) assert.ok(await isHidden(page, id), `#${id} hidden`);
  assert.ok(!(await isHidden(page, 'menu-yb-login')) && !(await isHidden(page, 'menu-yb-logout')));
  await context.close();
});

test('fifteen site badges in order, each with its glyph, colour and name', async () => {
  const { page, context } = await openPage(browser, { bridge: 'never' });
  const badges = await page.evaluate(() =>
    [...document.querySelectorAll('.sites > *')].map((badge) => {
      const glyph = badge.firstElementChild;
      const style = getComputedStyle(glyph);
      return {
        glyph: glyph.querySelector('svg') ? 'camera' : glyph.textContent,
        colour: style.backgroundImage === 'none' ? style.backgroundColor : style.backgroundImage,
        glyphColour: style.color,
        name: badge.textContent.slice(glyph.textContent.length),
      };
    }));
  const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ')})`;
  const expected = [
    ['B', '#FB7299', 'B站'], ['抖', '#161823', '抖音'], ['视', '#FA9D3B', '视频号'], ['书', '#FF2442', '小红书'],
    ['微', '#E6162D', '微博'], ['知', '#0066FF', '知乎'], ['▶', '#FF0000', 'YouTube'], ['♪', '#000000', 'TikTok'],
    ['camera', null, 'Instagram'], ['X', '#000000', 'X'], ['f', '#1877F2', 'Facebook'], ['r', '#FF4500', 'Reddit'],
    ['v', '#1AB7EA', 'Vimeo'], ['T', '#9146FF', 'Twitch'], ['d', '#0066DC', 'Dailymotion'],
  ];
  assert.equal(badges.length, 15);
  expected.forEach(([glyph, colour, name], i) => {
    assert.equal(badges[i].glyph, glyph);
    assert.equal(badges[i].name, name);
    assert.equal(badges[i].glyphColour, 'rgb(255, 255, 255)');
    const want = colour ?? 'linear-gradient(135deg, rgb(139, 61, 255), rgb(249, 206, 52) 55%, rgb(255, 91, 77))';
    assert.equal(badges[i].colour, colour ? rgb(want) : want, name);
  });
  await context.close();
});

test('the look: colours and sizes of the main pieces', async () => {
  const { page, context } = await openPage(browser, { bridge: 'never' });
  const look = await page.evaluate(() => {
    const s = (sel) => getComputedStyle(document.querySelector(sel));
    const body = s('body');
    return {
      bodyBg: body.backgroundColor,
      bodyPadding: body.padding,
      bodyFont: [body.fontSize, body.lineHeight, body.color, body.userSelect, body.fontFamily.split(',')[0]],
      card: [s('.card').borderRadius, s('.card').padding, s('.card').backgroundColor],
      input: [s('#url').height, s('#url').borderRadius, s('#url').userSelect],
      goDisabled: [s('#go').height, s('#go').backgroundColor, s('#go').color, s('#go').cursor, s('#go').boxShadow],
      logo: [s('.logo').width, s('.logo').height, s('.logo').borderRadius],
      menu: [s('#menu').position, s('#menu').top, s('#menu').right, s('#menu').width],
      overflow: [document.documentElement.scrollHeight <= innerHeight, s('body').overflow],
    };
  });
  assert.deepEqual(look, {
    bodyBg: 'rgb(246, 247, 248)',
    bodyPadding: '18px 20px 22px',
    bodyFont: ['15px', '22.5px', 'rgb(13, 14, 18)', 'none', 'Geist'],
    card: ['24px', '18px', 'rgba(255, 255, 255, 0.92)'],
    input: ['52px', '15px', 'text'],
    goDisabled: ['46px', 'rgb(227, 229, 234)', 'rgb(154, 160, 171)', 'not-allowed', 'none'],
    logo: ['34px', '34px', '11px'],
    menu: ['fixed', '64px', '16px', '304px'],
    overflow: [true, 'hidden'],
  });
  await context.close();
});

test('start-up registers the five listeners and renders the first snapshot', async () => {
  const { page, context } = await openPage(browser, {
    answers: { state: { value: { ...freshSnapshot, toolsReady: true, saveDirName: 'Videos' } } },
  });
  assert.deepEqual(await calls(page), [{ name: 'state', args: {} }]);
  const listened = await page.evaluate(() => Object.keys(window.__fake.listeners).sort());
  assert.deepEqual(listened, ['done', 'progress', 'state', 'tools', 'update']);
  assert.equal(await text(page, 'sites-title'), '支持这些网站，视频保存到Videos');
  assert.equal(await text(page, 'status'), '');
  assert.deepEqual(Object.keys(await page.evaluate(() => window.__hb)).sort(), ['done', 'progress', 'tools', 'update']);
  await context.close();
});

test('the listeners look their handler up on window.__hb at each event', async () => {
  const { page, context } = await openPage(browser);
  await page.evaluate(() => {
    window.__seen = [];
    window.__hb.tools = (payload) => window.__seen.push(payload);
    window.__fake.emit('tools', { text: 'x' });
  });
  assert.deepEqual(await page.evaluate(() => window.__seen), [{ text: 'x' }]);
  assert.equal(await text(page, 'status'), '第一次使用会自动下载下载组件（约 80MB）');
  await context.close();
});

test('a bridge that appears late is still found by the 151st look', async () => {
  const { page, context } = await openPage(browser, { bridge: 14950 });
  await page.clock.runFor(14900);
  await settle(page);
  assert.equal(await page.evaluate(() => window.__fake.calls.length), 0);
  await page.clock.runFor(100);
  await settle(page);
  assert.deepEqual(await calls(page), [{ name: 'state', args: {} }]);
  assert.equal(await text(page, 'status'), '第一次使用会自动下载下载组件（约 80MB）');
  await context.close();
});

test('no bridge: start-up fails at 15 s, and every later command waits again', async () => {
  const { page, context } = await openPage(browser, { bridge: 'never' });
  await page.clock.runFor(14999);
  await settle(page);
  assert.equal(await text(page, 'status'), '');
  await page.clock.runFor(1);
  await settle(page);
  assert.equal(await text(page, 'status'), '界面还没准备好，重开一下试试');

  // A menu call that cannot be made shows nothing.
  await page.click('#more');
  await page.click('button[data-action="log"]');
  await page.clock.runFor(15000);
  await settle(page);
  assert.ok(await isHidden(page, 'toast'));

  // A start that cannot be made ends with the red toast and the page idle.
  await page.fill('#url', 'https://example.com/v/1');
  await page.press('#url', 'Enter');
  assert.equal(await page.isDisabled('#url'), true);
  await page.clock.runFor(14999);
  await settle(page);
  assert.ok(!(await isHidden(page, 'progress')));
  await page.clock.runFor(1);
  await settle(page);
  assert.deepEqual(await toast(page), { text: '界面还没准备好', className: 'toast err' });
  assert.ok(await isHidden(page, 'progress'));
  assert.equal(await page.isDisabled('#url'), false);
  assert.equal(await page.inputValue('#url'), 'https://example.com/v/1');
  await context.close();
});

test('a failed listener registration fails the start-up', async () => {
  const { page, context } = await openPage(browser, { listenFails: true });
  assert.equal(await text(page, 'status'), '界面还没准备好，重开一下试试');
  await context.close();
});

test('a refused first state call fails the start-up', async () => {
  const { page, context } = await openPage(browser, { answers: { state: { reject: 'Command state not found' } } });
  assert.equal(await text(page, 'status'), '界面还没准备好，重开一下试试');
  await context.close();
});
