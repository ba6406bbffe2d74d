// A WHIP endpoint whose answering peer is headless Chromium: a second, independent WebRTC stack
// for the sink's tests. Node relays the SDP (non-trickle); the RTCPeerConnection lives in a page.
//   POST /whip                 offer in, 201 + Location + answer out (Bearer token when TOKEN is set)
//   DELETE /whip/resource/1    closes the peer connection
//   GET /stats                 what Chromium decoded, plus the colours at the centre of four bars and
//                              firstPictureMs, from "connected" to the first picture's arrival
// Prints "listening <url>" once ready; exits on SIGTERM/SIGINT.
'use strict';
const http = require('http');
const { chromium } = require('playwright-core');

const TOKEN = process.env.TOKEN || '';
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

async function main() {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--autoplay-policy=no-user-gesture-required',
      '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
  const page = await browser.newPage();
  page.on('console', (m) => process.stderr.write(`page: ${m.text()}\n`));
  await page.setContent('<video id="v" autoplay muted playsinline></video><audio id="a" autoplay></audio>' +
    '<canvas id="c"></canvas>');
  const counters = { posts: 0, deletes: 0 };
  let active = false;

  const readBody = (req) => new Promise((ok, ko) => {
    const chunks = [];
    req.on('data', (d) => chunks.push(d));
    req.on('end', () => ok(Buffer.concat(chunks).toString()));
    req.on('error', ko);
  });

  async function stats() {
    if (!active) return { ...counters, active };
    const s = await page.evaluate(async () => {
      const out = { video: {}, audio: {}, codecs: [] };
      if (window.connectedAt !== undefined && window.firstPictureAt !== undefined) {
        out.firstPictureMs = window.firstPictureAt - window.connectedAt;
      }
      (await window.pc.getStats()).forEach((r) => {
        if (r.type === 'inbound-rtp') {
          out[r.kind] = {
            packetsReceived: r.packetsReceived, framesDecoded: r.framesDecoded, keyFramesDecoded: r.keyFramesDecoded,
            frameWidth: r.frameWidth, frameHeight: r.frameHeight, totalSamplesReceived: r.totalSamplesReceived,
            audioLevel: r.audioLevel, totalAudioEnergy: r.totalAudioEnergy,
            nackCount: r.nackCount, pliCount: r.pliCount, firCount: r.firCount, freezeCount: r.freezeCount,
            totalFreezesDuration: r.totalFreezesDuration, packetsLost: r.packetsLost,
            concealedSamples: r.concealedSamples, concealmentEvents: r.concealmentEvents,
            bytesReceived: r.bytesReceived,
          };
        }
        if (r.type === 'codec') out.codecs.push(r.mimeType);
      });
      const v = document.getElementById('v');
      if (v.videoWidth > 0) {
        const c = document.getElementById('c');
        c.width = v.videoWidth;
        c.height = v.videoHeight;
        const g = c.getContext('2d', { willReadFrequently: true });
        g.drawImage(v, 0, 0);
        // The centre of each of the four bars, half-way down (below the counter rows).
        out.bars = [0, 1, 2, 3].map((i) => Array.from(
          g.getImageData(Math.floor((i + 0.5) * c.width / 4), Math.floor(c.height / 2), 1, 1).data).slice(0, 3));
      }
      return out;
    });
    return { ...counters, active, ...s };
  }

  const server = http.createServer(async (req, res) => {
    try {
      if (req.method === 'POST' && req.url === '/whip') {
        counters.posts++;
        if (TOKEN && req.headers.authorization !== `Bearer ${TOKEN}`) {
          res.writeHead(401, { 'Content-Type': 'text/plain' });
          return res.end('invalid token');
        }
        const offer = await readBody(req);
        const answer = await page.evaluate(async (sdp) => {
          if (window.pc) window.pc.close();
          const pc = window.pc = new RTCPeerConnection({ iceServers: [] });
          delete window.connectedAt;
          delete window.firstPictureAt;
          pc.onconnectionstatechange = () => {
            if (pc.connectionState === 'connected' && window.connectedAt === undefined) {
              window.connectedAt = performance.now();
            }
          };
          pc.ontrack = (e) => {
            // Chromium decodes remote audio only while something plays it out.
            const el = document.getElementById(e.track.kind === 'video' ? 'v' : 'a');
            if (e.track.kind === 'video') {
              // receiveTime: when the last packet of the picture arrived.
              el.requestVideoFrameCallback((now, meta) => {
                if (window.pc === pc) window.firstPictureAt = meta.receiveTime || now;
              });
            }
            el.srcObject = new MediaStream([e.track]);
            el.play().catch((err) => console.log(`play ${e.track.kind}: ${err}`));
          };
          await pc.setRemoteDescription({ type: 'offer', sdp });
          await pc.setLocalDescription(await pc.createAnswer());
          await new Promise((done) => {
            if (pc.iceGatheringState === 'complete') return done();
            pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && done();
            setTimeout(done, 3000);
          });
          return pc.localDescription.sdp;
        }, offer);
        active = true;
        res.writeHead(201, { 'Content-Type': 'application/sdp', Location: '/whip/resource/1' });
        return res.end(answer);
      }
      if (req.method === 'DELETE' && req.url === '/whip/resource/1') {
        counters.deletes++;
        if (active) await page.evaluate(() => window.pc.close());
        active = false;
        res.writeHead(200);
        return res.end();
      }
      if (req.method === 'GET' && req.url === '/stats') {
        const body = JSON.stringify(await stats());
        res.writeHead(200, { 'Content-Type': 'application/json' });
        return res.end(body);
      }
      res.writeHead(404);
      res.end();
    } catch (e) {
      res.writeHead(500, { 'Content-Type': 'text/plain' });
      res.end(String(e && e.message));
    }
  });
  const stop = async () => {
    server.close();
    await browser.close().catch(() => {});
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  server.listen(0, '127.0.0.1', () => {
    process.stdout.write(`listening http://127.0.0.1:${server.address().port}/whip\n`);
  });
}

main().catch((e) => {
  process.stderr.write(`receiver: ${e && e.stack}\n`);
  process.exit(1);
});
