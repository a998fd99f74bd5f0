// The hub's console: follows /admin/events and pushes work through the admin
// interface. Everything a node or the hub sends is shown as text, never as
// markup.
'use strict';

const nodes = new Map();  // nodeId -> {info, online, goneReason, lastBeat}
let selected = '';
let everFollowed = false;
let chatBusy = false;
const kTimelineMax = 200;

const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function el(tag, props, ...children) {
  const e = document.createElement(tag);
  Object.assign(e, props || {});
  for (const c of children) e.append(c);
  return e;
}

function clock(date) {
  return date.toTimeString().slice(0, 8);
}

function ago(ms) {
  const s = Math.max(0, Math.round((Date.now() - ms) / 1000));
  return s + ' s ago';
}

function seconds(ms) {
  return (ms / 1000).toFixed(ms < 10000 ? 2 : 1) + ' s';
}

// Calls onLine with every JSON line of a streamed answer, as it arrives.
async function readLines(response, onLine) {
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buffer += decoder.decode(value, { stream: true });
    let end;
    while ((end = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, end);
      buffer = buffer.slice(end + 1);
      if (line.trim() !== '') onLine(JSON.parse(line));
    }
  }
}

// The admin interface answers errors as {"error": "..."}.
async function errorText(response) {
  try {
    const body = await response.json();
    if (body && typeof body.error === 'string') return body.error;
  } catch (e) { /* not JSON */ }
  return 'HTTP ' + response.status;
}

// --- Hub connection

function setStatus(kind, text) {
  const s = $('hub-status');
  s.className = 'status ' + kind;
  s.textContent = text;
}

async function follow() {
  for (;;) {
    let reason = '';
    try {
      const response = await fetch('/admin/events?heartbeats=1', { cache: 'no-store' });
      if (!response.ok) throw new Error(await errorText(response));
      let first = true;
      await readLines(response, (event) => {
        if (first) {
          first = false;
          onFollowing(event);
        } else {
          onEvent(event);
        }
      });
      reason = 'the hub ended the event stream';
    } catch (e) {
      reason = e.message || String(e);
    }
    if (everFollowed && !$('hub-status').classList.contains('lost')) {
      addTimeline('lost the connection to the hub (' + reason + '); reconnecting', 'bad');
    }
    setStatus('lost', 'hub unreachable: reconnecting…');
    for (const n of nodes.values()) {
      if (n.online) markGone(n, 'hub unreachable');
    }
    render();
    await sleep(1000);
  }
}

async function onFollowing(event) {
  const again = everFollowed;
  everFollowed = true;
  setStatus('live', again ? 'reconnected to the hub · live' : 'live');
  addTimeline(again ? 'reconnected to the hub' : 'following the hub\'s events', 'hub');
  const online = new Set(event.nodes || []);
  for (const n of nodes.values()) {
    if (!online.has(n.info.nodeId) && n.online) markGone(n, 'not connected');
  }
  const asked = Date.now();
  try {
    const response = await fetch('/admin/nodes', { cache: 'no-store' });
    if (!response.ok) throw new Error(await errorText(response));
    const answer = await response.json();
    for (const info of answer.nodes || []) {
      // The stream may report a node's leaving before this answer arrives.
      const known = nodes.get(info.nodeId);
      if (known && !known.online && known.goneAt >= asked) continue;
      if (!known || !known.online) {
        addTimeline(info.name + ' (' + info.nodeId + ') is connected, since ' +
                    clock(new Date(Date.parse(info.connectedAt))));
      }
      upsert(info);
    }
  } catch (e) {
    addTimeline('could not list the nodes: ' + e.message, 'bad');
  }
  render();
}

function upsert(info) {
  const n = nodes.get(info.nodeId) || {};
  n.info = info;
  n.online = true;
  n.goneReason = '';
  n.lastBeat = info.lastHeartbeatAt ? Date.parse(info.lastHeartbeatAt) : null;
  nodes.set(info.nodeId, n);
  if (!selected || !nodes.get(selected) || !nodes.get(selected).online) selected = info.nodeId;
}

function markGone(n, reason) {
  n.online = false;
  n.goneReason = reason;
  n.goneAt = Date.now();
}

function nodeLabel(id) {
  const n = nodes.get(id);
  return n && n.info.name ? n.info.name + ' (' + id + ')' : String(id);
}

function onEvent(event) {
  const id = event.nodeId;
  const msg = event.message || {};
  switch (event.event) {
    case 'connected':
      upsert(event.node);
      addTimeline(nodeLabel(id) + ' connected from ' + event.node.remote);
      break;
    case 'disconnected': {
      const n = nodes.get(id);
      if (n) markGone(n, event.reason);
      addTimeline(nodeLabel(id) + ' disconnected: ' + event.reason, 'bad');
      break;
    }
    case 'rejected':
      addTimeline('refused a node greeting from ' + event.remote + ': ' + event.reason, 'bad');
      break;
    case 'malformed':
      addTimeline(nodeLabel(id) + ' sent something that is not a control message: ' + event.detail, 'bad');
      break;
    case 'sent':
      addTimeline('hub → ' + nodeLabel(id) + ': ' + describe(msg));
      break;
    case 'message': {
      const n = nodes.get(id);
      if (msg.type === 'node.heartbeat') {
        if (n) {
          n.lastBeat = Date.now();
          n.info.heartbeats = (n.info.heartbeats || 0) + 1;
        }
        break;  // every 10 s from every node: shown in the node's row only
      }
      if (msg.type === 'realtime.chat.token') break;  // shown in the chat box
      addTimeline(nodeLabel(id) + ' → hub: ' + describe(msg),
                  msg.type === 'job.failed' || msg.type === 'realtime.chat.error' ? 'bad' : '');
      break;
    }
    default:
      addTimeline(JSON.stringify(event));
  }
  render();
}

function describe(msg) {
  switch (msg.type) {
    case 'job.assign':
      return 'job.assign ' + (msg.job && msg.job.id) + ' (' + (msg.job && msg.job.type) + ')';
    case 'job.accepted':
    case 'job.started':
    case 'job.completed':
      return msg.type + ' ' + msg.jobId;
    case 'job.failed':
      return 'job.failed ' + msg.jobId + ': ' + msg.errorMessage;
    case 'realtime.chat.request':
      return 'realtime.chat.request ' + msg.requestId + ' (' + msg.model + ')';
    case 'realtime.chat.done':
      return 'realtime.chat.done ' + msg.requestId;
    case 'realtime.chat.error':
      return 'realtime.chat.error ' + msg.requestId + ': ' + msg.message;
    default:
      return JSON.stringify(msg);
  }
}

function addTimeline(text, kind) {
  const list = $('timeline');
  const now = new Date();
  list.prepend(el('li', { className: kind || '' },
                  el('time', { dateTime: now.toISOString() }, clock(now)), text));
  while (list.children.length > kTimelineMax) list.lastChild.remove();
}

// --- Nodes table

function yesNo(v) {
  return v === true ? 'yes' : v === false ? 'no' : '?';
}

function list(v) {
  return Array.isArray(v) && v.length ? v.join(', ') : '–';
}

function render() {
  const body = $('nodes-body');
  body.replaceChildren();
  for (const [id, n] of nodes) {
    const caps = n.info.capabilities || {};
    const since = n.info.connectedAt ? clock(new Date(Date.parse(n.info.connectedAt))) : '?';
    const row = el('tr', { className: (n.online ? 'online' : 'gone') + (id === selected ? ' selected' : '') },
      el('td', {}, n.info.name || '(no name)'),
      el('td', { className: 'id' }, id),
      el('td', {}, list(caps.modes)),
      el('td', {}, list(caps.loadedModels)),
      el('td', {}, caps.cpuCores === undefined ? '?' : String(caps.cpuCores)),
      el('td', {}, yesNo(caps.dockerAvailable)),
      el('td', {}, yesNo(caps.nvidiaAvailable)),
      el('td', {}, since),
      el('td', { className: 'beat' }, n.lastBeat ? ago(n.lastBeat) : 'none yet'),
      el('td', { className: n.online ? 'state state-online' : 'state state-gone',
                 title: n.goneReason || '' }, n.online ? 'online' : 'gone'));
    row.dataset.nodeId = id;
    row.addEventListener('click', () => {
      selected = id;
      render();
    });
    body.append(row);
  }
  $('nodes-empty').hidden = nodes.size > 0;
  renderWork();
}

// Only the "n s ago" texts change every second.
function tick() {
  for (const row of $('nodes-body').children) {
    const n = nodes.get(row.dataset.nodeId);
    if (n && n.lastBeat) row.querySelector('.beat').textContent = ago(n.lastBeat);
  }
}

// --- Work for the chosen node

function renderWork() {
  const n = nodes.get(selected);
  $('selected-node').textContent = n ? nodeLabel(selected) + (n.online ? '' : ' — gone') :
                                       'no node (choose one above)';
  const usable = Boolean(n && n.online);
  $('job-send').disabled = !usable;
  $('chat-send').disabled = !usable || chatBusy;
  const models = (n && n.info.capabilities && n.info.capabilities.loadedModels) || [];
  const select = $('chat-model');
  const current = [...select.options].map((o) => o.value).join('\n');
  if (current !== models.join('\n')) {
    select.replaceChildren(...models.map((m) => el('option', { value: m }, m)));
  }
}

async function pushJob(e) {
  e.preventDefault();
  const error = $('job-error');
  const textarea = $('job-input');
  error.textContent = '';
  textarea.classList.remove('invalid');
  let input;
  try {
    input = JSON.parse(textarea.value);
  } catch (err) {
    textarea.classList.add('invalid');
    error.textContent = 'Not sent: the input is not valid JSON (' + err.message + ').';
    return;
  }
  const type = $('job-type').value.trim();
  if (type === '') {
    error.textContent = 'Not sent: the job needs a type.';
    return;
  }
  const nodeId = selected;
  const job = el('div', { className: 'job running' });
  const title = el('div', { className: 'mono' }, 'job (pushing) → ' + nodeLabel(nodeId));
  const steps = el('ul', { className: 'steps' });
  const result = el('div', { className: 'result' });
  job.append(title, steps, result);
  $('jobs').prepend(job);
  while ($('jobs').children.length > 5) $('jobs').lastChild.remove();

  const started = performance.now();
  const step = (text) => steps.append(el('li', {}, text + ' (' + seconds(performance.now() - started) + ')'));
  const finish = (state, text, pre) => {
    job.className = 'job ' + state;
    job.dataset.state = state;
    result.replaceChildren(el('div', {}, text + ' after ' + seconds(performance.now() - started)));
    if (pre !== undefined) result.append(el('pre', { className: 'output' }, pre));
  };
  job.dataset.state = 'running';
  let pushed = false;
  try {
    const response = await fetch('/admin/nodes/' + encodeURIComponent(nodeId) + '/jobs', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ type, inputJson: input }),
    });
    if (!response.ok) throw new Error(await errorText(response));
    pushed = true;
    let ended = false;
    await readLines(response, (event) => {
      const msg = event.message || {};
      if (event.event === 'sent') {
        job.dataset.jobId = msg.job.id;
        title.textContent = 'job ' + msg.job.id + ' → ' + nodeLabel(nodeId);
        step('sent');
      } else if (event.event === 'disconnected') {
        ended = true;
        finish('failed', 'node disconnected (' + event.reason + ')');
      } else if (msg.type === 'job.accepted') {
        step('accepted');
      } else if (msg.type === 'job.started') {
        step('started');
      } else if (msg.type === 'job.completed') {
        ended = true;
        finish('completed', 'completed', JSON.stringify(msg.outputJson, null, 2));
      } else if (msg.type === 'job.failed') {
        ended = true;
        finish('failed', 'failed: ' + msg.errorMessage);
      }
    });
    if (!ended) finish('failed', 'the stream ended without a result');
  } catch (err) {
    finish('failed', (pushed ? 'lost the job\'s messages: ' : 'not pushed: ') + err.message);
  }
}

async function sendChat(e) {
  e.preventDefault();
  const model = $('chat-model').value;
  const content = $('chat-input').value;
  const nodeId = selected;
  const answer = $('chat-answer');
  const status = $('chat-status');
  if (!model) {
    status.textContent = 'This node offers no chat model.';
    return;
  }
  chatBusy = true;
  renderWork();
  answer.replaceChildren();
  answer.dataset.state = 'streaming';
  status.textContent = 'waiting for the first token…';
  const started = performance.now();
  let tokens = 0;
  const end = (state, text) => {
    answer.dataset.state = state;
    status.textContent = text + ' after ' + seconds(performance.now() - started) + ', ' + tokens + ' tokens';
  };
  let sent = false;
  try {
    const response = await fetch('/admin/nodes/' + encodeURIComponent(nodeId) + '/chats', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ model, messages: [{ role: 'user', content }] }),
    });
    if (!response.ok) throw new Error(await errorText(response));
    sent = true;
    let ended = false;
    await readLines(response, (event) => {
      const msg = event.message || {};
      if (event.event === 'disconnected') {
        ended = true;
        end('error', 'node disconnected (' + event.reason + ')');
      } else if (msg.type === 'realtime.chat.token') {
        tokens++;
        answer.append(typeof msg.text === 'string' ? msg.text : '');
        status.textContent = 'streaming…';
      } else if (msg.type === 'realtime.chat.done') {
        ended = true;
        end('done', 'done');
      } else if (msg.type === 'realtime.chat.error') {
        ended = true;
        end('error', 'error: ' + msg.message);
      }
    });
    if (!ended) end('error', 'the stream ended without done');
  } catch (err) {
    end('error', (sent ? 'lost the answer: ' : 'not sent: ') + err.message);
  }
  chatBusy = false;
  renderWork();
}

$('job-form').addEventListener('submit', pushJob);
$('chat-form').addEventListener('submit', sendChat);
setInterval(tick, 1000);
render();
follow();
