'use strict';

// The page only shows things: every piece of work is a command sent through the
// bridge that the shell injects, and everything it learns comes back as answers
// or events.
(() => {
  const BRIDGE_LOOK_INTERVAL_MS = 100;
  const BRIDGE_LOOKS = 151;
  const TOAST_MS = 3200;
  const NOT_READY = '界面还没准备好';
  const DEFAULT_PTEXT = '正在Quillet';

  const Tone = Object.freeze({ PLAIN: 'plain', ERROR: 'error' });

  const state = { busy: false };

  const $ = (id) => document.getElementById(id);
  const el = {
    more: $('more'),
    url: $('url'),
    paste: $('paste'),
    go: $('go'),
    progress: $('progress'),
    bar: $('bar'),
    ptext: $('ptext'),
    pmeta: $('pmeta'),
    status: $('status'),
    sitesTitle: $('sites-title'),
    menu: $('menu'),
    menuYuanbao: $('menu-yuanbao'),
    menuLogin: $('menu-yb-login'),
    menuLogout: $('menu-yb-logout'),
    menuSave: $('menu-save'),
    menuTools: $('menu-tools'),
    menuVersion: $('menu-version'),
    toast: $('toast'),
  };

  // Base class lists; showing and hiding only ever swaps whole class lists.
  const baseClass = {
    progress: 'progress',
    menu: 'menu',
    menuItem: 'menu-item',
  };

  function setShown(node, base, shown) {
    node.className = shown ? base : `${base} hide`;
  }

  const asObject = (v) => (v !== null && typeof v === 'object' ? v : {});
  const asText = (v) => (typeof v === 'string' ? v : '');
  const asNumber = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  const textOr = (v, fallback) => (typeof v === 'string' && v !== '' ? v : fallback);

  function failureText(error) {
    if (error instanceof Error) return error.message;
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  // The bridge may appear after this script starts: look at once, then every
  // 100 ms, and give up when the 151st look (15 s after the first) finds nothing.
  function waitForBridge() {
    return new Promise((resolve, reject) => {
      let looks = 0;
      const look = () => {
        looks += 1;
        const bridge = window.__QUILLET__;
        if (bridge && typeof bridge.invoke === 'function') {
          resolve(bridge);
        } else if (looks >= BRIDGE_LOOKS) {
          reject(new Error(NOT_READY));
        } else {
          setTimeout(look, BRIDGE_LOOK_INTERVAL_MS);
        }
      };
      look();
    });
  }

  async function call(name, arg) {
    const bridge = await waitForBridge();
    return bridge.invoke(name, arg === undefined ? {} : { arg });
  }

  // Toast

  let toastTimer = null;

  function toast(text, tone = Tone.PLAIN) {
    el.toast.textContent = text;
    el.toast.className = tone === Tone.ERROR ? 'toast err' : 'toast';
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      el.toast.className = 'toast hide';
    }, TOAST_MS);
  }

  // Controls

  function updateControls() {
    const empty = el.url.value.trim() === '';
    el.go.disabled = empty || state.busy;
    el.paste.disabled = state.busy;
    el.url.disabled = state.busy;
  }

  // Rendering

  function renderState(snapshot) {
    const snap = asObject(snapshot);
    const folderName = textOr(snap.saveDirName, '桌面');
    el.menuSave.textContent = `保存位置：${folderName}`;

    const ytdlp = asText(asObject(snap.tools).ytdlp);
    el.menuTools.textContent = ytdlp === '' ? '更新下载组件' : `更新下载组件（yt-dlp ${ytdlp}）`;

    el.menuVersion.textContent = `Quillet QUILLET ${snap.version === undefined || snap.version === null ? '' : String(snap.version)}`;
    el.sitesTitle.textContent = `支持这些网站，视频保存到${folderName}`;

    const yuanbao = asObject(snap.yuanbao);
    const signedIn = yuanbao.loggedIn === true;
    el.menuYuanbao.textContent = signedIn
      ? `腾讯元宝（视频号用）已登录·至 ${asText(yuanbao.until)}`
      : '腾讯元宝（视频号用）';
    setShown(el.menuLogin, baseClass.menuItem, !signedIn);
    setShown(el.menuLogout, baseClass.menuItem, signedIn);

    el.status.textContent = snap.toolsReady === true ? '' : '第一次使用会自动下载下载组件（约 80MB）';
    updateControls();
  }

  function sizeText(bytes) {
    if (bytes > 1048576) return `${(bytes / 1048576).toFixed(1)} MB`;
    if (bytes > 1024) return `${Math.round(bytes / 1024)} KB`;
    return `${bytes} B`;
  }

  function timeText(seconds) {
    const whole = Math.round(seconds);
    if (whole >= 60) return `${Math.floor(whole / 60)} 分 ${whole % 60} 秒`;
    return `${whole} 秒`;
  }

  function showProgress(payload) {
    const p = asObject(payload);
    const percent = asNumber(p.percent);
    const speed = asNumber(p.speed);
    const eta = asNumber(p.eta);

    setShown(el.progress, baseClass.progress, true);
    el.bar.style.width = `${Math.min(100, Math.max(0, percent))}%`;
    el.ptext.textContent = textOr(p.text, DEFAULT_PTEXT);

    const parts = [];
    if (percent !== 0) parts.push(`${Math.round(percent)}%`);
    if (speed !== 0) parts.push(`${sizeText(speed)}/秒`);
    if (eta !== 0) parts.push(`剩 ${timeText(eta)}`);
    el.pmeta.textContent = parts.join(' · ');
  }

  function hideProgress() {
    setShown(el.progress, baseClass.progress, false);
  }

  function refreshState() {
    call('state').then(renderState, () => {});
  }

  // Downloads

  function backToIdle(message) {
    state.busy = false;
    hideProgress();
    updateControls();
    toast(message, Tone.ERROR);
  }

  function startDownload() {
    const text = el.url.value.trim();
    if (text === '' || state.busy) return;
    state.busy = true;
    updateControls();
    showProgress({ percent: 0, text: '正在准备…' });
    call('start', text).then(
      (answer) => {
        const a = asObject(answer);
        if (a.ok === true) return;
        backToIdle(textOr(a.message, '没法开始下载'));
      },
      (error) => backToIdle(textOr(failureText(error), '没法开始下载')),
    );
  }

  // Events. The listeners look their handler up here on every event.

  window.__hb = {
    progress(payload) {
      if (!state.busy) return;
      showProgress(payload);
    },
    done(payload) {
      const p = asObject(payload);
      const ok = p.ok === true;
      state.busy = false;
      hideProgress();
      if (ok) el.url.value = '';
      updateControls();
      refreshState();
      toast(textOr(p.message, ok ? '下载完成' : '下载失败'), ok ? Tone.PLAIN : Tone.ERROR);
    },
    tools(payload) {
      const p = asObject(payload);
      el.status.textContent = asText(p.text);
      if (p.done === true) refreshState();
    },
    update(payload) {
      const p = asObject(payload);
      const total = asNumber(p.total);
      const percent = total === 0 ? 0 : Math.round((asNumber(p.downloaded) * 100) / total);
      el.status.textContent = `正在下载新版本 ${percent}%`;
    },
  };

  // Menu

  let menuOpen = false;

  function setMenu(open) {
    menuOpen = open;
    setShown(el.menu, baseClass.menu, open);
  }

  // A call that cannot be made at all (refused, or no bridge) shows nothing.
  const ignoreFailure = () => {};

  const actions = {
    'yb-login'() {
      call('yuanbao_login').then((answer) => {
        const a = asObject(answer);
        if (a.ok === true) toast('登录成功后窗口会自动关闭');
        else toast(textOr(a.message, '打不开登录窗口'), Tone.ERROR);
      }, ignoreFailure);
    },
    'yb-logout'() {
      call('yuanbao_logout').then(() => {
        toast('已退出元宝登录');
        refreshState();
      }, ignoreFailure);
    },
    pick() {
      call('pick_folder').then((answer) => {
        const a = asObject(answer);
        if (a.ok !== true) return;
        toast(`保存位置：${asText(a.saveDir)}`);
        refreshState();
      }, ignoreFailure);
    },
    open() {
      call('open_folder').then((answer) => {
        const a = asObject(answer);
        if (a.ok !== true) toast(textOr(a.message, '打不开'), Tone.ERROR);
      }, ignoreFailure);
    },
    tools() {
      toast('正在更新下载组件…');
      call('update_tools').then((answer) => {
        const a = asObject(answer);
        if (a.ok !== true) toast(textOr(a.message, '更新失败'), Tone.ERROR);
      }, ignoreFailure);
    },
    update() {
      toast('正在检查更新…');
      call('check_update').then((answer) => {
        const a = asObject(answer);
        const ok = a.ok === true;
        toast(textOr(a.message, ok ? '已经是最新版' : '检查失败'), ok ? Tone.PLAIN : Tone.ERROR);
      }, ignoreFailure);
    },
    log() {
      call('open_log').then((answer) => {
        const a = asObject(answer);
        if (a.ok !== true) toast(textOr(a.message, '打不开日志'), Tone.ERROR);
      }, ignoreFailure);
    },
  };

  // User input

  el.url.addEventListener('input', updateControls);
  el.url.addEventListener('keydown', (event) => {
    // Enter that confirms an input-method candidate is not a request to start.
    if (event.key !== 'Enter' || event.isComposing) return;
    event.preventDefault();
    startDownload();
  });
  el.go.addEventListener('click', startDownload);
  el.paste.addEventListener('click', () => {
    call('paste').then((answer) => {
      const a = asObject(answer);
      const text = asText(a.text);
      if (a.ok === true && text !== '') {
        el.url.value = text;
        updateControls();
      } else {
        toast('剪贴板里没有文字', Tone.ERROR);
      }
    }, ignoreFailure);
  });

  el.more.addEventListener('click', () => setMenu(!menuOpen));
  el.menu.addEventListener('click', (event) => {
    const entry = event.target instanceof Element ? event.target.closest('button[data-action]') : null;
    if (!entry || !el.menu.contains(entry)) return;
    setMenu(false);
    const action = actions[entry.dataset.action];
    if (action) action();
  });
  document.addEventListener('click', (event) => {
    if (!menuOpen) return;
    const target = event.target;
    if (target instanceof Node && (el.menu.contains(target) || el.more.contains(target))) return;
    setMenu(false);
  });

  // Start-up: bridge, listeners, then the first snapshot.

  async function boot() {
    const bridge = await waitForBridge();
    const forward = (name) => (event) => window.__hb[name](asObject(event).payload);
    for (const name of ['progress', 'done', 'tools', 'update']) {
      await bridge.listen(name, forward(name));
    }
    await bridge.listen('state', (event) => renderState(asObject(event).payload));
    renderState(await call('state'));
  }

  updateControls();
  boot().catch(() => {
    el.status.textContent = '界面还没准备好，重开一下试试';
  });
})();
