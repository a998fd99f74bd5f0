// The owner's page: follows /status.json and /usage.json every 2 s and
// offers Pause and Resume. Everything that comes from the node (and through
// it from the server: job ids, error texts, model names) is put into the
// page as text, never as markup.
"use strict";

const POLL_MS = 2000;

function $(id) { return document.getElementById(id); }

// A new element holding text (never parsed as HTML).
function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

function row(cells) {
  const tr = document.createElement("tr");
  for (const c of cells) tr.appendChild(c instanceof Node ? c : el("td", c));
  return tr;
}

function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }

function when(ms) {
  if (typeof ms !== "number") return "";
  return new Date(ms).toLocaleString();
}

function asTime(v) {
  if (v === undefined || v === null || v === "") return "";
  const d = typeof v === "number" ? new Date(v) : new Date(String(v));
  return isNaN(d.getTime()) ? String(v) : d.toLocaleString();
}

function duration(seconds) {
  seconds = Math.max(0, Math.round(Number(seconds) || 0));
  const h = Math.floor(seconds / 3600), m = Math.floor((seconds % 3600) / 60), s = seconds % 60;
  if (h > 0) return h + " h " + m + " min";
  if (m > 0) return m + " min " + s + " s";
  return s + " s";
}

function number(n, digits) {
  const v = Number(n) || 0;
  return v.toLocaleString(undefined, { maximumFractionDigits: digits || 0 });
}

const LIMIT_NAMES = {
  allowedJobTypes: "Job types",
  maxConcurrentJobs: "Jobs at once",
  maxCpuPercent: "Processors (%)",
  maxGpuPercent: "GPU share (%)",
  maxGpuTempC: "GPU temperature (\u00b0C)",
  maxPowerWatts: "GPU power (W)",
  maxJobSeconds: "Seconds per job",
  maxDiskMb: "Working directory (MiB)",
};

function showState(st) {
  const node = st.node || {};
  $("node").textContent = (node.name || "") + (node.id ? "  \u00b7  id " + node.id : "");

  const state = $("state"), detail = $("state-detail");
  state.className = "state";
  const conn = st.connection || {};
  const pause = st.pause || {};
  const reasons = pause.reasons || [];
  if (pause.paused) {
    state.textContent = pause.reason || "paused";
    if (pause.until) state.textContent += " (until " + asTime(pause.until) + ")";
    state.classList.add("paused");
    const others = reasons.filter((r) => r.line !== pause.reason).map((r) => r.line);
    detail.textContent = (pause.since ? "since " + asTime(pause.since) : "") +
        (others.length ? "; also: " + others.join("; ") : "");
  } else if (conn.connected) {
    state.textContent = "Connected to " + (conn.server || "the server");
    state.classList.add("connected");
    detail.textContent = conn.since ? "since " + asTime(conn.since) : "";
  } else {
    state.textContent = "Reconnecting" + (conn.server ? " to " + conn.server : "");
    state.classList.add("away");
    const why = conn.rejected ? "rejected: " + conn.rejected : conn.lastError;
    detail.textContent = why ? "last error: " + why : "";
  }
  const byOwner = reasons.some((r) => r.source === "owner");
  $("pause").disabled = byOwner;
  $("resume").disabled = !byOwner;

  const jobs = st.jobs || [];
  const tbody = $("jobs-now").tBodies[0];
  clear(tbody);
  for (const j of jobs) tbody.appendChild(row([j.id, j.type, duration(j.runningSeconds)]));
  $("jobs-now").hidden = jobs.length === 0;
  $("no-jobs").hidden = jobs.length !== 0;
  showLimits(st);
}

function showLimits(st) {
  const dl = $("limits");
  clear(dl);
  const add = (k, v) => { dl.appendChild(el("dt", k)); dl.appendChild(el("dd", v)); };
  const limits = st.limits || {};
  for (const k of Object.keys(limits)) {
    const v = limits[k];
    let text;
    if (Array.isArray(v)) text = v.length ? v.join(", ") : "any";
    else if (k === "maxJobSeconds" && !v) text = "300";  // the default deadline
    else if (v === 0 || v === null || v === "") text = "no limit";
    else text = String(v);
    add(LIMIT_NAMES[k] || k, text);
  }
  const owner = st.owner || {};
  const schedule = owner.schedule || [];
  if (schedule.length === 0) add("Working hours", "always");
  for (const span of schedule) {
    add("Working hours", (span.days || []).join(", ") + " " + span.from + "\u2013" + span.to);
  }
  const backOff = owner.backOff || {};
  if ((backOff.programs || []).length) add("Pauses while running", backOff.programs.join(", "));
  if (backOff.cpuPercent) add("Pauses while others use the processors over (%)", backOff.cpuPercent);
}

// How an event reads when its kind says it all.
const EVENT_WORDS = { pause: "paused", resume: "resumed", connection: "connection lost" };

const TOTALS = [
  ["Jobs completed", "jobsCompleted"],
  ["Jobs failed", "jobsFailed"],
  ["Chat requests answered", "chatsAnswered"],
  ["Chat requests failed", "chatsFailed"],
  ["Tokens relayed", "tokens"],
  ["Container-hours", "containerHours", 2],
];

function showUsage(u) {
  // The chats open now.
  const now = u.now || {};
  const chats = Number(now.chats) || 0;
  $("chats-now").textContent = chats === 0 ? "No chat open." :
      chats + (chats === 1 ? " chat open, " : " chats open, ") + number(now.chatTokens) + " tokens so far";

  // The totals.
  const s = u.summary || {};
  const tb = $("totals").tBodies[0];
  clear(tb);
  for (const [label, key, digits] of TOTALS) {
    tb.appendChild(row([label, ...[s.today, s.last7Days, s.sinceStart].map(
        (t) => el("td", number((t || {})[key], digits), "num"))]));
  }
  $("since-head").textContent = u.since ? "Since " + u.since : "Since the start";
  const h = u.history || {};
  let hs = "";
  if (!h.on) hs = "The node keeps no usage history.";
  else if (h.error) hs = "Usage history: " + h.error;
  else if (h.failed) hs = "The usage history could not be written; it stopped.";
  if (h.dropped) hs += (hs ? " " : "") + number(h.dropped) + " events not recorded.";
  $("history-state").textContent = hs;

  // The last events.
  const eb = $("events").tBodies[0];
  clear(eb);
  const events = u.events || [];
  for (const e of events) {
    const what = EVENT_WORDS[e.kind] || e.kind + " " + e.outcome;
    const details = [];
    if (e.detail) details.push(e.detail);
    if (e.reason) details.push(e.reason);
    if (e.kind === "job" && e.durationMs) details.push(duration(e.durationMs / 1000));
    if (e.kind === "chat") details.push(number(e.tokens) + " tokens");
    const whatCell = el("td", what, e.outcome === "failed" || e.outcome === "lost" ? "failed" : "");
    eb.appendChild(row([when(e.atMs), whatCell, e.subject, details.join(" \u00b7 ")]));
  }
  $("events").hidden = events.length === 0;
  $("no-events").hidden = events.length !== 0;
}

async function getJSON(path) {
  const r = await fetch(path, { cache: "no-store", credentials: "same-origin" });
  if (!r.ok) throw new Error(path + ": " + r.status);
  return r.json();
}

let polling = false;
async function poll() {
  if (polling) return;
  polling = true;
  try {
    const [st, usage] = await Promise.allSettled([getJSON("/status.json"), getJSON("/usage.json?days=7")]);
    if (st.status === "fulfilled") showState(st.value);
    else { $("state").textContent = "The node does not answer"; $("state").className = "state away"; }
    if (usage.status === "fulfilled") showUsage(usage.value);
    $("updated").textContent = new Date().toLocaleTimeString();
  } finally {
    polling = false;
  }
}

async function act(path) {
  const out = $("action-result");
  out.hidden = true;
  try {
    const r = await fetch(path, { method: "POST", headers: { "X-Talvoro-Action": "1" },
                                  cache: "no-store", credentials: "same-origin" });
    if (r.status === 403) {
      out.textContent = "The node refused (403): pausing and resuming are taken only from a page " +
                        "opened on the node's own machine.";
      out.hidden = false;
    } else if (!r.ok) {
      out.textContent = "The node answered " + r.status + ": " + (await r.text()).trim();
      out.hidden = false;
    }
  } catch (e) {
    out.textContent = "The node did not answer: " + e.message;
    out.hidden = false;
  }
  poll();
}

document.addEventListener("DOMContentLoaded", () => {
  $("pause").addEventListener("click", () => act("/pause"));
  $("resume").addEventListener("click", () => act("/resume"));
  poll();
  setInterval(poll, POLL_MS);
});
