// The scanning page: preview, choose an area (pointer, keyboard or a paper size), scan,
// cancel, download; the daemon's presets as buttons that scan into their folders. It
// speaks eSCL to the daemon that serves it, follows a scan's progress through
// /lumiscand/jobs/, a preset's through /lumiscand/preset-jobs/ and the scanner's state
// through /lumiscand/status. With more than one scanner (listed at /lumiscand/scanners)
// the person chooses one.
"use strict";

const SCAN_NS = "http://schemas.hp.com/imaging/escl/2011/05/03";
const PWG_NS = "http://www.pwg.org/schemas/2010/12/sm";
// The daemon's own element: every photo on the glass cut out straight (still one document).
const LUMISCAND_NS = "urn:lumikit:lumiscand";
const PIXELS_PER_INCH = 50;  // the selection canvas's own resolution; the page scales it
const KEY_STEP = 30;         // a tenth of an inch, in 1/300 inch
const MIN_SIZE = 16;         // the smallest area the scanner takes, in 1/300 inch
const STATE_EVERY_MS = 2000;
// Paper sizes in millimetres, upright, at the glass's corner (4x6 and 5x7 are inches).
const PAPERS = [
  ["A4", 210, 297], ["A5", 148, 210], ["B5", 176, 250], ["Letter", 215.9, 279.4], ["Legal", 215.9, 355.6],
  ["Executive", 184.15, 266.7], ["4x6", 101.6, 152.4], ["5x7", 127, 177.8],
];

const $ = (id) => document.getElementById(id);
const scanner = { width: 0, height: 0, resolutions: [] };  // width, height in 1/300 inch
let area = null;     // {x, y, w, h} in 1/300 inch; null is the whole glass
let busy = false;
let current = null;  // the page's own job while it runs: {job, cancelled: the DELETE under way}
let chosen = { root: "/eSCL", slug: "" };  // the scanner the page drives: its eSCL root

// What the scanner is doing, in words, by the daemon's state names.
const STATE_WORDS = {
  ready: "Ready",
  scanning: "Busy: another scan is under way",
  "busy-elsewhere": "In use by another program",
  absent: "No scanner connected",
  settings: "The scanner's settings are broken",
  mechanics: "The scanner needs attention",
  unreachable: "The scanner service does not answer",
};

class Cancelled extends Error {}

function showError(text) {
  $("error").textContent = text;
  $("error").hidden = !text;
}

function say(text) { $("message").textContent = text; }

function showState(state, detail) {
  const el = $("state");
  el.dataset.state = state;
  el.textContent = state === "scanning" && current ? "Scanning…" : STATE_WORDS[state] || state;
  $("state-detail").textContent = detail || "";
  $("state-detail").hidden = !detail;
}

async function refreshState() {
  try {
    const response = await fetch(chosen.slug ? `/lumiscand/status/${chosen.slug}` : "/lumiscand/status");
    if (!response.ok) throw new Error(String(response.status));
    const s = await response.json();
    showState(s.state, s.message);
    // A scanner that was missing at first is described once it is there.
    if (s.state === "ready" && !scanner.width && !busy) await describeScanner();
  } catch (e) {
    showState("unreachable", "");
  }
}

function setBusy(on) {
  busy = on;
  $("preview-button").disabled = on || scanner.width === 0;
  $("scan-button").disabled = on || scanner.width === 0;
  for (const b of $("preset-buttons").querySelectorAll("button")) b.disabled = on || scanner.width === 0;
  $("progress").hidden = !on;
}

function values(xml, ns, name) {
  return Array.from(xml.getElementsByTagNameNS(ns, name), (e) => e.textContent.trim());
}

async function answerText(response) {
  const text = (await response.text()).trim();
  return text || `The scanner service answered ${response.status} ${response.statusText}.`;
}

async function loadCapabilities() {
  let response;
  try {
    response = await fetch(`${chosen.root}/ScannerCapabilities`);
  } catch (e) {
    throw new Error("The scanner service does not answer.");
  }
  if (!response.ok) throw new Error(await answerText(response));
  const xml = new DOMParser().parseFromString(await response.text(), "application/xml");
  scanner.width = Number(values(xml, SCAN_NS, "MaxWidth")[0]);
  scanner.height = Number(values(xml, SCAN_NS, "MaxHeight")[0]);
  scanner.resolutions = [...new Set(values(xml, SCAN_NS, "XResolution").map(Number))].sort((a, b) => a - b);
  $("model").textContent = values(xml, PWG_NS, "MakeAndModel")[0] || "Scanner";
  const select = $("resolution");
  select.replaceChildren(...scanner.resolutions.map((dpi) => new Option(`${dpi} dpi`, dpi)));
  select.value = scanner.resolutions.includes(150) ? 150 : scanner.resolutions[0];
  const canvas = $("selection");
  canvas.width = Math.round(scanner.width / 300 * PIXELS_PER_INCH);
  canvas.height = Math.round(scanner.height / 300 * PIXELS_PER_INCH);
  $("bed").style.aspectRatio = `${scanner.width} / ${scanner.height}`;
  fillPapers();
  drawArea();
}

// ---- paper sizes ----
const hundredths = (mm) => Math.round(mm / 25.4 * 300);
const slack = 1;  // a paper exactly as wide as the glass may round one step wider

function fillPapers() {
  const select = $("paper");
  const options = [new Option("Whole glass", "")];
  for (const [name, w, h] of PAPERS) {
    const fits = hundredths(w) <= scanner.width + slack && hundredths(h) <= scanner.height + slack;
    const option = new Option(fits ? `${name} (${w} × ${h} mm)` : `${name} (larger than the glass)`, name);
    option.disabled = !fits;
    options.push(option);
  }
  options.push(Object.assign(new Option("Chosen on the glass", "custom"), { hidden: true }));
  select.replaceChildren(...options);
  select.value = "";
}

function choosePaper() {
  const paper = PAPERS.find(([name]) => name === $("paper").value);
  area = paper ? fitted({ x: 0, y: 0, w: hundredths(paper[1]), h: hundredths(paper[2]) }) : null;
  drawArea();
}

async function describeScanner() {
  setBusy(true);
  try {
    await loadCapabilities();
    showError("");
  } catch (e) {
    showError(e.message);
  } finally {
    setBusy(false);
  }
}

function settingsXml(s) {
  const r = s.area || { x: 0, y: 0, w: scanner.width, h: scanner.height };
  return `<?xml version="1.0" encoding="UTF-8"?>
<scan:ScanSettings xmlns:scan="${SCAN_NS}" xmlns:pwg="${PWG_NS}">
  <pwg:Version>2.63</pwg:Version>
  <scan:Intent>${s.preview ? "Preview" : "Document"}</scan:Intent>
  <pwg:ScanRegions><pwg:ScanRegion>
    <pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>
    <pwg:XOffset>${r.x}</pwg:XOffset><pwg:YOffset>${r.y}</pwg:YOffset>
    <pwg:Width>${r.w}</pwg:Width><pwg:Height>${r.h}</pwg:Height>
  </pwg:ScanRegion></pwg:ScanRegions>
  <pwg:InputSource>Platen</pwg:InputSource>
  <scan:ColorMode>${s.mode}</scan:ColorMode>
  <scan:XResolution>${s.dpi}</scan:XResolution><scan:YResolution>${s.dpi}</scan:YResolution>
  <pwg:DocumentFormat>${s.format}</pwg:DocumentFormat>
  <scan:DocumentFormatExt>${s.format}</scan:DocumentFormatExt>${s.photos ? `
  <lumiscand:Photos xmlns:lumiscand="${LUMISCAND_NS}">${s.photos}</lumiscand:Photos>` : ""}${s.text ? `
  <lumiscand:SearchableText xmlns:lumiscand="${LUMISCAND_NS}">true</lumiscand:SearchableText>` : ""}
</scan:ScanSettings>`;
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Follows the page's own job until its page is ready; throws on failure or cancel.
async function follow(id, what) {
  for (;;) {
    const response = await fetch(`/lumiscand/jobs/${id}`);
    if (!response.ok) throw new Error(await answerText(response));
    const p = await response.json();
    if (current.cancelled && p.state === "Canceled") {
      await current.cancelled;  // the scanner has stopped once the DELETE is answered
      throw new Cancelled();
    }
    if (p.error) throw new Error(p.error);
    if (p.ready) return;
    if (p.state === "Canceled" || p.state === "Aborted") throw new Error(`The ${what} was stopped.`);
    if (p.height > 0) $("progress").value = Math.round(100 * p.lines / p.height);
    say(`${what[0].toUpperCase()}${what.slice(1)} in progress: ${p.lines} of ${p.height || "?"} lines`);
    await pause(200);
  }
}

// Posts a job, follows it to the end and returns the document as a Blob.
async function runJob(settings, what) {
  let response = await fetch(`${chosen.root}/ScanJobs`, {
    method: "POST", headers: { "Content-Type": "text/xml" }, body: settingsXml(settings),
  });
  if (response.status !== 201) throw new Error(await answerText(response));
  const job = new URL(response.headers.get("Location"), location.href).pathname;
  current = { job, cancelled: null };
  $("cancel-button").hidden = false;
  $("progress").value = 0;
  showState("scanning", "");
  try {
    await follow(job.split("/").pop(), what);
    $("progress").value = 100;
    response = await fetch(`${job}/NextDocument`);
    if (!response.ok) throw new Error(await answerText(response));
    return await response.blob();
  } finally {
    current = null;
    $("cancel-button").hidden = true;
    refreshState();
  }
}

// Deletes the running job; the scanner stops and parks before the answer comes.
async function cancel() {
  if (!current || current.cancelled) return;
  say("Cancelling…");
  // The progress poll reports what became of the job, whatever this answer is.
  current.cancelled = fetch(current.job, { method: "DELETE" }).catch(() => null);
  await current.cancelled;
}

// Runs one job for a button; what is left of a failed or cancelled one is said in words.
async function withJob(work) {
  if (busy) return;
  showError("");
  setBusy(true);
  try {
    await work();
  } catch (e) {
    if (e instanceof Cancelled) {
      say("Cancelled.");
    } else {
      showError(e.message);
      say("");
    }
  } finally {
    setBusy(false);
  }
}

function preview() {
  return withJob(async () => {
    say("Previewing…");
    const blob = await runJob({ preview: true, mode: "RGB24", dpi: scanner.resolutions[0], format: "image/png" },
                              "preview");
    const img = $("preview");
    if (img.src) URL.revokeObjectURL(img.src);
    img.src = URL.createObjectURL(blob);
    await img.decode();
    img.alt = "Preview of the glass";
    say("Drag on the preview, or use the arrow keys on it, to choose the area to scan.");
  });
}

function scan() {
  // The photos come as a PDF or a zip of the whole glass, whatever the format and area.
  const photos = $("photos").value;
  const format = photos ? "application/pdf" : $("format").value;
  $("download").hidden = true;
  return withJob(async () => {
    const blob = await runJob({
      preview: false, mode: $("mode").value, dpi: Number($("resolution").value), format,
      area: photos ? null : area, photos, text: !photos && !$("ocr").disabled && $("ocr").checked,
    }, "scan");
    const url = URL.createObjectURL(blob);
    const link = $("download");
    if (link.href) URL.revokeObjectURL(link.href);
    link.href = url;
    link.download = photos ? `photos.${photos}`
      : `scan.${{ "image/png": "png", "image/jpeg": "jpg", "application/pdf": "pdf" }[format]}`;
    link.hidden = false;
    const shown = format !== "application/pdf";
    $("result-box").hidden = !shown;
    if (shown) {
      $("result").src = url;
      await $("result").decode();
      $("result-box").scrollIntoView({ block: "nearest" });
    }
    say(`Scanned (${Math.round(blob.size / 1024)} KiB).`);
  });
}

// ---- presets ----
async function loadPresets() {
  let list = [];
  try {
    const response = await fetch("/lumiscand/presets");
    if (response.ok) list = (await response.json()).presets;
  } catch (e) {
    list = [];
  }
  const buttons = list.map((p) => {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = p.name;
    b.title = `${p.summary}; into the folder ${p.folder}`;
    b.setAttribute("aria-label", `${p.name}: ${p.summary}, into the folder ${p.folder}`);
    b.addEventListener("click", () => runPreset(p));
    return b;
  });
  $("preset-buttons").replaceChildren(...buttons);
  $("presets").hidden = buttons.length === 0;
  setBusy(busy);
}

// Starts a preset's scan and follows it until its file is in the folder.
function runPreset(preset) {
  return withJob(async () => {
    $("preset-message").textContent = "";
    const response = await fetch(`/lumiscand/presets/${encodeURIComponent(preset.name)}`, { method: "POST" });
    if (response.status !== 201) throw new Error(await answerText(response));
    const { job } = await response.json();
    // The preset's job is the first scanner's: cancelled like any other.
    current = { job: `/eSCL/ScanJobs/${job}`, cancelled: null };
    $("cancel-button").hidden = false;
    $("progress").value = 0;
    showState("scanning", "");
    say(`${preset.name}: scanning…`);
    try {
      for (;;) {
        const r = await fetch(`/lumiscand/preset-jobs/${job}`);
        if (!r.ok) throw new Error(await answerText(r));
        const p = await r.json();
        if (p.state === "failed" && current.cancelled) {
          await current.cancelled;
          throw new Cancelled();
        }
        if (p.state === "failed") throw new Error(p.error);
        if (p.state === "written") {
          $("progress").value = 100;
          say("");
          $("preset-message").textContent = `${preset.name}: saved ${p.file} in ${preset.folder}.`;
          return;
        }
        if (p.height > 0) $("progress").value = Math.round(100 * p.lines / p.height);
        say(`${preset.name}: ${p.lines} of ${p.height || "?"} lines`);
        await pause(200);
      }
    } finally {
      current = null;
      $("cancel-button").hidden = true;
      refreshState();
    }
  });
}

// ---- choosing the area ----
function inches(v) { return (v / 300).toFixed(2); }

function areaWords() {
  if (!area) return "Area: the whole glass";
  return `Area: ${inches(area.w)} × ${inches(area.h)} in at ${inches(area.x)}, ${inches(area.y)} in`;
}

function drawArea() {
  const canvas = $("selection");
  const g = canvas.getContext("2d");
  g.clearRect(0, 0, canvas.width, canvas.height);
  $("area").textContent = areaWords();
  canvas.setAttribute("aria-label", `Scan area on the glass. ${areaWords()}`);
  if (!area || !scanner.width) return;
  const k = canvas.width / scanner.width;
  g.fillStyle = "rgba(0, 0, 0, 0.35)";
  g.fillRect(0, 0, canvas.width, canvas.height);
  g.clearRect(area.x * k, area.y * k, area.w * k, area.h * k);
  g.strokeStyle = "#1e88e5";
  g.lineWidth = 2;
  g.strokeRect(area.x * k, area.y * k, area.w * k, area.h * k);
}

// Keeps an area on the glass and at least the smallest size; the whole glass is null.
function fitted(r) {
  const w = Math.min(Math.max(r.w, MIN_SIZE), scanner.width);
  const h = Math.min(Math.max(r.h, MIN_SIZE), scanner.height);
  const x = Math.min(Math.max(r.x, 0), scanner.width - w);
  const y = Math.min(Math.max(r.y, 0), scanner.height - h);
  if (x === 0 && y === 0 && w === scanner.width && h === scanner.height) return null;
  return { x, y, w, h };
}

const KEY_DIRECTIONS = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };

// Arrow keys move the area a tenth of an inch, with Shift they make it larger or smaller
// (right and down grow it); Escape takes the whole glass again.
function onAreaKey(event) {
  if (!scanner.width) return;
  if (event.key === "Escape") {
    area = null;
  } else {
    const d = KEY_DIRECTIONS[event.key];
    if (!d) return;
    const r = area || { x: 0, y: 0, w: scanner.width, h: scanner.height };
    const [dx, dy] = [d[0] * KEY_STEP, d[1] * KEY_STEP];
    area = fitted(event.shiftKey ? { ...r, w: r.w + dx, h: r.h + dy } : { ...r, x: r.x + dx, y: r.y + dy });
  }
  event.preventDefault();
  $("paper").value = area ? "custom" : "";
  drawArea();
}

function glassPoint(event) {
  const box = $("selection").getBoundingClientRect();
  const clamp = (v, hi) => Math.min(Math.max(v, 0), hi);
  return {
    x: Math.round(clamp((event.clientX - box.left) / box.width, 1) * scanner.width),
    y: Math.round(clamp((event.clientY - box.top) / box.height, 1) * scanner.height),
  };
}

function setupArea() {
  const canvas = $("selection");
  let start = null;
  const update = (event) => {
    const p = glassPoint(event);
    const x = Math.min(start.x, p.x), y = Math.min(start.y, p.y);
    const w = Math.abs(p.x - start.x), h = Math.abs(p.y - start.y);
    area = w >= MIN_SIZE && h >= MIN_SIZE ? { x, y, w, h } : null;
    $("paper").value = area ? "custom" : "";
    drawArea();
  };
  canvas.addEventListener("pointerdown", (event) => {
    start = glassPoint(event);
    canvas.setPointerCapture(event.pointerId);
  });
  canvas.addEventListener("pointermove", (event) => { if (start) update(event); });
  canvas.addEventListener("pointerup", (event) => {
    if (!start) return;
    update(event);
    start = null;
  });
  canvas.addEventListener("keydown", onAreaKey);
}

// The scanner choice, shown only when the daemon serves more than one.
async function listScanners() {
  let list = [];
  try {
    const response = await fetch("/lumiscand/scanners");
    if (response.ok) list = await response.json();
  } catch (e) {
    list = [];
  }
  const select = $("scanner");
  select.replaceChildren(...list.map((s) => new Option(s.name, s.root)));
  select.value = chosen.root;
  $("scanner-choice").hidden = list.length < 2;
  select.onchange = async () => {
    const s = list.find((entry) => entry.root === select.value);
    if (!s || busy) return;
    chosen = { root: s.root, slug: s.slug };
    scanner.width = 0;
    area = null;
    $("preview").removeAttribute("src");
    await describeScanner();
    await refreshState();
  };
}

window.addEventListener("DOMContentLoaded", async () => {
  $("preview-button").addEventListener("click", preview);
  $("scan-button").addEventListener("click", scan);
  $("cancel-button").addEventListener("click", cancel);
  $("paper").addEventListener("change", choosePaper);
  // Only a PDF of the area carries its text.
  const textOffered = () => {
    $("ocr").disabled = $("format").value !== "application/pdf" || $("photos").value !== "";
  };
  $("format").addEventListener("change", textOffered);
  $("photos").addEventListener("change", textOffered);
  textOffered();
  setupArea();
  // A page closed mid-job must not hold the scanner until the job times out.
  window.addEventListener("pagehide", () => {
    if (current) fetch(current.job, { method: "DELETE", keepalive: true });
  });
  await listScanners();
  await describeScanner();
  await loadPresets();
  await refreshState();
  setInterval(() => { if (!current) refreshState(); }, STATE_EVERY_MS);
});
