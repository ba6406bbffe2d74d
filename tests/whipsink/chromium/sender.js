// A WHIP client whose sending peer is headless Chromium, with its own encoder and its own rate and
// resolution logic: the loss benchmark's reference for a browser publishing over the same path.
//   node sender.js URL     publishes to URL (non-trickle); TOKEN: the bearer token; KBPS: the
//                          video's most (default 2500); VIDEO: a Y4M file the fake camera plays
//                          (Chromium's built-in pattern runs at about 20 fps, a file at its own rate)
// The page is served from 127.0.0.1, since only such a page gathers loopback candidates in a
// namespace of loopback alone. Prints "sending" once the answer is applied; on SIGTERM/SIGINT it
// ends the session with DELETE and exits.
'use strict';
const http = require('http');
const { chromium } = require('playwright-core');

const URL_ = process.argv[2];
const TOKEN = process.env.TOKEN || '';
const KBPS = Number(process.env.KBPS || 2500);
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

function request(method, url, body) {
  return new Promise((ok, ko) => {
    const headers = { 'Content-Type': 'application/sdp' };
    if (TOKEN) headers.Authorization = `Bearer ${TOKEN}`;
    const req = http.request(url, { method, headers }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => ok({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', ko);
    req.end(body || '');
  });
}

async function main() {
  if (!URL_) throw new Error('usage: node sender.js URL');
  const args = ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run', '--allow-loopback-in-peer-connection',
    '--disable-features=WebRtcHideLocalIpsWithMdns', '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream'];
  if (process.env.VIDEO) args.push(`--use-file-for-fake-video-capture=${process.env.VIDEO}`);
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
  const site = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>sender</title>');
  });
  await new Promise((done) => site.listen(0, '127.0.0.1', done));
  const page = await browser.newPage();
  page.on('console', (m) => process.stderr.write(`page: ${m.text()}\n`));
  await page.goto(`http://127.0.0.1:${site.address().port}/`);

  const offer = await page.evaluate(async (kbps) => {
    const stream = await navigator.mediaDevices.getUserMedia({
      video: { width: 1280, height: 720, frameRate: 30 }, audio: true,
    });
    const pc = window.pc = new RTCPeerConnection({ iceServers: [] });
    for (const track of stream.getTracks()) {
      const t = pc.addTransceiver(track, { direction: 'sendonly' });
      if (track.kind === 'video') {
        // H.264 first, as the sinks it is compared with send.
        const codecs = RTCRtpSender.getCapabilities('video').codecs;
        t.setCodecPreferences([...codecs.filter((c) => c.mimeType === 'video/H264'),
          ...codecs.filter((c) => c.mimeType !== 'video/H264')]);
        const p = t.sender.getParameters();
        p.encodings = [{ ...(p.encodings[0] || {}), maxBitrate: kbps * 1000 }];
        await t.sender.setParameters(p);
      }
    }
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((done) => {
      if (pc.iceGatheringState === 'complete') return done();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && done();
      setTimeout(done, 3000);
    });
    return pc.localDescription.sdp;
  }, KBPS);

  const answer = await request('POST', URL_, offer);
  if (answer.status !== 201) throw new Error(`POST answered ${answer.status}: ${answer.body}`);
  const resource = new URL(answer.headers.location, URL_).toString();
  await page.evaluate((sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), answer.body);
  process.stdout.write('sending\n');

  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    await request('DELETE', resource).catch(() => {});
    await browser.close().catch(() => {});
    site.close();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((e) => {
  process.stderr.write(`sender: ${e && e.stack}\n`);
  process.exit(1);
});
