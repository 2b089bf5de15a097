// The page: a refreshed preview with the detected outline, the camera's status and snapshots.
'use strict';

const $ = (id) => document.getElementById(id);
const preview = $('preview');
const outline = $('outline');
let status = null;
let frames = 0;

function showMessage(text, error) {
  const m = $('message');
  m.hidden = !text;
  m.textContent = text || '';
  m.className = error ? 'message error' : 'message';
}

function drawOutline() {
  const w = preview.clientWidth, h = preview.clientHeight;
  outline.width = w;
  outline.height = h;
  const ctx = outline.getContext('2d');
  ctx.clearRect(0, 0, w, h);
  const corners = status && status.found ? status.corners : [];
  outline.dataset.corners = JSON.stringify(corners);
  if (corners.length !== 4 || !status.previewWidth) return;
  const sx = w / status.previewWidth, sy = h / status.previewHeight;
  ctx.strokeStyle = status.valid ? '#28c828' : '#e6d200';
  ctx.lineWidth = 3;
  ctx.beginPath();
  corners.forEach(([x, y], i) => (i ? ctx.lineTo(x * sx, y * sy) : ctx.moveTo(x * sx, y * sy)));
  ctx.closePath();
  ctx.stroke();
}

function onOff(v) { return v < 0 ? 'unknown' : (v ? 'on' : 'off'); }

async function refreshStatus() {
  try {
    const r = await fetch('/api/status', { cache: 'no-store' });
    status = await r.json();
    $('st-connected').textContent = !status.service ? 'service not running'
      : (status.connected ? 'connected' + (status.camType > 0 ? ' (' + status.camType + ')' : '') : 'not connected');
    $('st-arm').textContent = status.arm;
    $('st-brightness').textContent = status.brightness >= 0 ? status.brightness : '–';
    $('st-laser').textContent = onOff(status.laser);
    $('st-document').textContent = status.found ? (status.valid ? 'found' : 'settling') : 'none';
    showMessage(status.message, !status.connected);
    drawOutline();
  } catch (e) {
    showMessage('vidora-web does not answer', true);
  }
}

function nextFrame() {
  preview.src = '/api/preview.jpg?n=' + Date.now();
}
preview.addEventListener('load', () => {
  frames += 1;
  preview.dataset.frames = String(frames);
  drawOutline();
  setTimeout(nextFrame, 150);
});
// No frame (camera unplugged, arm closed): try again a little later; the message says why.
preview.addEventListener('error', () => setTimeout(nextFrame, 1000));

$('contrast').addEventListener('input', () => {
  const v = Number($('contrast').value);
  $('contrast-value').textContent = v < 0 ? 'off' : String(v);
});

$('options').addEventListener('submit', async (event) => {
  event.preventDefault();
  const button = $('take');
  button.disabled = true;
  $('snap-status').textContent = 'Taking the snapshot…';
  const options = {
    mode: $('mode').value,
    dpi: Number($('dpi').value),
    contrast: Number($('contrast').value),
    format: $('format').value,
    autocrop: $('autocrop').checked,
  };
  try {
    const r = await fetch('/api/snapshot', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(options),
    });
    const answer = await r.json();
    if (!r.ok) throw new Error(answer.error || ('HTTP ' + r.status));
    const image = $('result-image');
    image.hidden = answer.contentType === 'application/pdf';
    if (!image.hidden) image.src = answer.url;
    const link = $('download');
    link.href = answer.url + '?download=1';
    link.setAttribute('download', '');
    $('result-info').textContent = answer.width + ' × ' + answer.height + ' pixels, ' +
      Math.round(answer.bytes / 1024) + ' KiB';
    $('result').hidden = false;
    $('snap-status').textContent = 'Done.';
  } catch (e) {
    $('snap-status').textContent = 'The snapshot failed: ' + e.message;
  } finally {
    button.disabled = false;
  }
});

window.addEventListener('resize', drawOutline);
refreshStatus();
setInterval(refreshStatus, 500);
nextFrame();
