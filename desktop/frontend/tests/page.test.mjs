// The built page in a real browser, against a stand-in for the window's
// bound object that answers as kelm does.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { calls, launch, resultText, toasts } from './machine.mjs';

const T0 = '请输入网络ID，点击按钮加入网络 👇';
const T1 = '点击下方按钮开启Kelm网络';
const T2 = '点击下方按钮关闭Kelm网络';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser.close();
});

const untilText = (page, text) =>
  page.waitForFunction((t) => document.querySelector('#result').textContent === t, text);
const untilToast = (page, kind) =>
  page.locator(`.Vue-Toastification__toast--${kind}`).first().waitFor();
const rows = (page) => page.locator('[id="switch"]');

describe('start of the page', () => {
  it('not joined: T0 and the join form, nothing else asked', async () => {
    const page = await browser.open({ joined: false });
    await page.locator('#input').waitFor();
    assert.equal(await resultText(page), T0);
    assert.equal(await page.locator('#name').getAttribute('autocomplete'), 'off');
    // A blank and a no-break space before the word, a blank after it.
    assert.equal(await page.locator('#input button').textContent(), ' \u00a0入网 ');
    assert.equal(await page.locator('#input button svg').count(), 1);
    assert.equal(await rows(page).count(), 0);
    assert.deepEqual(await calls(page), [['Joined']]);
  });

  it('joined and stopped: T0 stays until the status query answers, then T1 and the play icon', async () => {
    const page = await browser.open({ joined: true, service: 'stopped', hold: ['GetStatus'] });
    await page.waitForFunction(() => window.__calls.length === 2);
    await page.locator('.icon-play').waitFor();
    assert.equal(await resultText(page), T0);
    await page.evaluate(() => window.__release('GetStatus'));
    await untilText(page, T1);
    assert.equal(await page.locator('#input').count(), 0);
    assert.equal(await rows(page).count(), 1);
    assert.deepEqual(await calls(page), [['Joined'], ['GetStatus']]);
  });

  it('running: T2, the stop icon and the address', async () => {
    const page = await browser.open({ joined: true, service: 'running' });
    await untilText(page, T2);
    await page.waitForFunction(() => document.querySelectorAll('[id="switch"]').length === 2);
    await page.locator('.icon-stop').waitFor();
    assert.equal(await rows(page).nth(1).textContent(), '100.100.0.7/16');
    assert.deepEqual(await calls(page), [['Joined'], ['GetStatus'], ['GetIP']]);
  });

  it('a failed status query (no service) leaves joined and stopped with T1', async () => {
    const page = await browser.open({ joined: true, service: 'missing' });
    await untilText(page, T1);
    await page.locator('.icon-play').waitFor();
    assert.equal(await page.locator('.Vue-Toastification__toast').count(), 0);
  });
});

describe('joining', () => {
  it('an answer that holds "success" anywhere joins: toast, play icon, T1, no query', async () => {
    const page = await browser.open({ joinAnswer: 'log line\nregister success\n' });
    const key = ` a key 'with' "quotes" $(rm -rf /); x & y `;
    await page.locator('#name').fill(key);
    await page.locator('#input button').click();
    await untilText(page, T1);
    await page.locator('.icon-play').waitFor();
    assert.deepEqual(await toasts(page, 'success'), ['恭喜你入网成功！']);
    assert.equal(await page.locator('#input').count(), 0);
    assert.deepEqual(await calls(page), [['Joined'], ['Join', key]]);
  });

  it('a failed join shows its whole answer as an error toast and keeps the form', async () => {
    const answer = 'couldn\'t register: rpc error: invalid setup key\n';
    const page = await browser.open({ joinAnswer: answer });
    await page.locator('#input button').click();
    await untilToast(page, 'error');
    assert.deepEqual(await toasts(page, 'error'), [answer]);
    assert.equal(await resultText(page), T0);
    await page.locator('#input').waitFor();
    // The empty field is sent as it is.
    assert.deepEqual(await calls(page), [['Joined'], ['Join', '']]);
  });
});

describe('starting and stopping', () => {
  it('start: running, toast, T2, the address read; stop: back to T1 without the address', async () => {
    const page = await browser.open({ joined: true, service: 'stopped' });
    await untilText(page, T1);
    await page.locator('.icon-play').click();
    await untilText(page, T2);
    await page.waitForFunction(() => document.querySelectorAll('[id="switch"]').length === 2);
    assert.equal(await rows(page).nth(1).textContent(), '100.100.0.7/16');
    assert.deepEqual(await toasts(page, 'success'), ['开启成功！']);

    await page.evaluate(() => (window.__machine.ip = '100.100.0.9/16'));
    await page.locator('.icon-stop').click();
    await untilText(page, T1);
    assert.equal(await rows(page).count(), 1);
    await page.locator('.icon-play').waitFor();
    assert.equal((await toasts(page, 'success'))[0], '关闭成功！');

    // The next start reads the address again.
    await page.locator('.icon-play').click();
    await page.waitForFunction(() => document.querySelectorAll('[id="switch"]').length === 2);
    assert.equal(await rows(page).nth(1).textContent(), '100.100.0.9/16');
    assert.deepEqual(
      (await calls(page)).map((c) => c[0]),
      ['Joined', 'GetStatus', 'Start', 'GetIP', 'Stop', 'Start', 'GetIP'],
    );
  });

  it('a start that fails (already running) warns with "exit status 1" and changes nothing', async () => {
    const page = await browser.open({ joined: true, service: 'stopped' });
    await untilText(page, T1);
    await page.evaluate(() => (window.__machine.service = 'running'));
    await page.locator('.icon-play').click();
    await untilToast(page, 'warning');
    assert.deepEqual(await toasts(page, 'warning'), ['exit status 1']);
    assert.equal(await resultText(page), T1);
    await page.locator('.icon-play').waitFor();
    assert.ok(!(await calls(page)).some((c) => c[0] === 'GetIP'));
  });

  it('a stop that fails leaves the stop icon, T2 and the address', async () => {
    const page = await browser.open({ joined: true, service: 'running' });
    await untilText(page, T2);
    await page.evaluate(() => (window.__machine.service = 'missing'));
    await page.locator('.icon-stop').click();
    await untilToast(page, 'warning');
    assert.deepEqual(await toasts(page, 'warning'), ['exit status 1']);
    assert.equal(await resultText(page), T2);
    await page.locator('.icon-stop').waitFor();
    assert.equal(await rows(page).nth(1).textContent(), '100.100.0.7/16');
  });
});

describe('the "error" event', () => {
  it('shows an error toast with its text, also for an unreadable configuration', async () => {
    const page = await browser.open({ joined: true, service: 'running', ip: null });
    await untilToast(page, 'error');
    assert.deepEqual(await toasts(page, 'error'), [
      'open /var/lib/kelm/config.json: no such file or directory',
    ]);
    assert.equal(await rows(page).nth(1).textContent(), '');
    await page.evaluate(() => window.__emit('error', 'second'));
    await page.waitForFunction(
      () => document.querySelectorAll('.Vue-Toastification__toast--error').length === 2,
    );
  });
});

describe('toasts', () => {
  it('bottom centre, 3000 ms with a progress bar, an icon and a close button, not draggable', async () => {
    const page = await browser.open({ joined: true, service: 'stopped' });
    await untilText(page, T1);
    await page.locator('.icon-play').click();
    const toast = page.locator('.Vue-Toastification__toast--success');
    await toast.waitFor();
    // The pointer over the toast holds its time-out (hover waits until the
    // toast has come to rest), so nothing below races it.
    await toast.hover({ position: { x: 20, y: 10 } });
    const bar = toast.locator('.Vue-Toastification__progress-bar');
    await page.waitForFunction((el) => el.style.animationPlayState === 'paused', await bar.elementHandle());
    assert.equal(await bar.evaluate((el) => el.style.animationDuration), '3000ms');
    assert.equal(await page.locator('.Vue-Toastification__container.bottom-center .Vue-Toastification__toast').count(), 1);
    assert.equal(await toast.locator('.Vue-Toastification__icon').count(), 1);
    assert.equal(await toast.locator('button.Vue-Toastification__close-button').count(), 1);

    // A drag across the toast does not move it.
    const box = await toast.boundingBox();
    await page.mouse.down();
    await page.mouse.move(box.x + 300, box.y + box.height / 2, { steps: 10 });
    assert.equal(await toast.evaluate((el) => el.style.transform), '');
    await page.mouse.up();
  });

  it('the newest toast is on top', async () => {
    const page = await browser.open({ joined: true, service: 'running' });
    await untilText(page, T2);
    for (const text of ['one', 'two', 'three']) {
      await page.evaluate((t) => window.__emit('error', t), text);
    }
    await page.waitForFunction(
      () => document.querySelectorAll('.Vue-Toastification__toast--error').length === 3,
    );
    assert.deepEqual(await toasts(page, 'error'), ['three', 'two', 'one']);
  });
});

describe('logo and looks', () => {
  it('the logo is the 300x300 GIF, round and 120 px high, and opens the web address', async () => {
    const page = await browser.open();
    const logo = page.locator('#logo');
    await logo.waitFor();
    await page.waitForFunction(() => document.querySelector('#logo').complete);
    assert.equal(await logo.getAttribute('alt'), 'KeLm logo');
    assert.match(await logo.getAttribute('src'), /^\/assets\/.+\.gif$/);
    const look = await logo.evaluate((el) => {
      const s = getComputedStyle(el);
      return {
        natural: [el.naturalWidth, el.naturalHeight],
        height: s.height,
        radius: s.borderRadius,
        top: el.getBoundingClientRect().top,
        centre: el.getBoundingClientRect().left + el.getBoundingClientRect().width / 2,
        shadow: s.boxShadow,
      };
    });
    assert.deepEqual(look.natural, [300, 300]);
    assert.equal(look.height, '120px');
    assert.equal(look.radius, '50%');
    assert.equal(look.top, 25);
    assert.equal(look.centre, 256);
    assert.equal(look.shadow, 'rgba(40, 40, 40, 0.498) 0px 1px 15px 1px');
    await logo.click();
    assert.deepEqual(await page.evaluate(() => window.__opened), ['https://example.com/']);
  });

  it('colours, sizes and the Nunito font', async () => {
    const page = await browser.open();
    await page.locator('#input').waitFor();
    const look = await page.evaluate(async () => {
      await document.fonts.ready;
      const style = (sel) => getComputedStyle(document.querySelector(sel));
      const button = style('#input button');
      const input = style('#name');
      return {
        page: style('html').backgroundColor,
        font: style('body').fontFamily.split(',')[0].trim(),
        nunito: document.fonts.check('16px Nunito'),
        result: [style('#result').height, style('#result').lineHeight],
        button: [button.width, button.height, button.borderRadius, button.backgroundColor, button.color],
        input: [input.borderTopColor, input.borderTopWidth, input.height, input.backgroundColor],
        wifi: [style('#input button svg').width, style('#input button svg').height],
      };
    });
    assert.equal(look.page, 'rgba(27, 38, 54, 0)');
    assert.match(look.font, /^"?Nunito"?$/);
    assert.equal(look.nunito, true);
    assert.deepEqual(look.result, ['20px', '20px']);
    assert.deepEqual(look.button, ['70px', '30px', '30px', 'rgb(154, 205, 50)', 'rgb(255, 255, 255)']);
    assert.deepEqual(look.input, ['rgb(154, 205, 50)', '1px', '30px', 'rgb(245, 245, 245)']);
    assert.deepEqual(look.wifi, ['16px', '16px']);

    const page2 = await browser.open({ joined: true, service: 'running' });
    await page2.locator('.icon-stop').waitFor();
    const stop = await page2.evaluate(() => {
      const svg = document.querySelector('.icon-stop');
      return [getComputedStyle(svg).width, svg.querySelector('path').getAttribute('fill')];
    });
    assert.deepEqual(stop, ['48px', '#FF5252']);
  });

  it('asks for nothing but its own files', () => {
    assert.deepEqual(browser.foreign, []);
  });
});
