// The scanning page: preview, drag an area, scan, download. It speaks eSCL to the
// daemon that serves it, and follows a scan's progress through /lumiscand/jobs/.
"use strict";

const SCAN_NS = "http://schemas.hp.com/imaging/escl/2011/05/03";
const PWG_NS = "http://www.pwg.org/schemas/2010/12/sm";
const PIXELS_PER_INCH = 50;  // the preview's size on the page

const $ = (id) => document.getElementById(id);
const scanner = { width: 0, height: 0, resolutions: [] };  // width, height in 1/300 inch
let area = null;  // {x, y, w, h} in 1/300 inch; null is the whole glass
let busy = false;

function showError(text) {
  $("error").textContent = text;
  $("error").hidden = !text;
}

function say(text) { $("message").textContent = text; }

function setBusy(on) {
  busy = on;
  $("preview-button").disabled = on;
  $("scan-button").disabled = on || scanner.width === 0;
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
    response = await fetch("/eSCL/ScannerCapabilities");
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
  $("bed").style.width = `${canvas.width}px`;
  $("bed").style.height = `${canvas.height}px`;
  $("state").textContent = "Ready";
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
  <scan:DocumentFormatExt>${s.format}</scan:DocumentFormatExt>
</scan:ScanSettings>`;
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Posts a job, follows it to the end and returns the document as a Blob.
async function runJob(settings, what) {
  let response = await fetch("/eSCL/ScanJobs", {
    method: "POST", headers: { "Content-Type": "text/xml" }, body: settingsXml(settings),
  });
  if (response.status !== 201) throw new Error(await answerText(response));
  const job = new URL(response.headers.get("Location"), location.href).pathname;
  const id = job.split("/").pop();
  $("progress").value = 0;
  for (;;) {
    response = await fetch(`/lumiscand/jobs/${id}`);
    if (!response.ok) throw new Error(await answerText(response));
    const p = await response.json();
    if (p.error) throw new Error(p.error);
    if (p.ready) break;
    if (p.state === "Canceled" || p.state === "Aborted") throw new Error(`The ${what} was stopped.`);
    if (p.height > 0) $("progress").value = Math.round(100 * p.lines / p.height);
    say(`${what[0].toUpperCase()}${what.slice(1)} in progress: ${p.lines} of ${p.height || "?"} lines`);
    await pause(200);
  }
  $("progress").value = 100;
  response = await fetch(`${job}/NextDocument`);
  if (!response.ok) throw new Error(await answerText(response));
  return response.blob();
}

async function preview() {
  if (busy) return;
  showError("");
  setBusy(true);
  say("Previewing…");
  try {
    const blob = await runJob({ preview: true, mode: "RGB24", dpi: scanner.resolutions[0], format: "image/png" },
                              "preview");
    const img = $("preview");
    if (img.src) URL.revokeObjectURL(img.src);
    img.src = URL.createObjectURL(blob);
    await img.decode();
    say("Drag on the preview to choose the area to scan.");
  } catch (e) {
    showError(e.message);
    say("");
  } finally {
    setBusy(false);
  }
}

async function scan() {
  if (busy) return;
  showError("");
  setBusy(true);
  $("download").hidden = true;
  const format = $("format").value;
  try {
    const blob = await runJob({
      preview: false, mode: $("mode").value, dpi: Number($("resolution").value), format, area,
    }, "scan");
    const url = URL.createObjectURL(blob);
    const link = $("download");
    if (link.href) URL.revokeObjectURL(link.href);
    link.href = url;
    link.download = `scan.${{ "image/png": "png", "image/jpeg": "jpg", "application/pdf": "pdf" }[format]}`;
    link.hidden = false;
    const shown = format !== "application/pdf";
    $("result-box").hidden = !shown;
    if (shown) $("result").src = url;
    say(`Scanned (${Math.round(blob.size / 1024)} KiB).`);
  } catch (e) {
    showError(e.message);
    say("");
  } finally {
    setBusy(false);
  }
}

// ---- choosing the area on the preview ----
function drawArea() {
  const canvas = $("selection");
  const g = canvas.getContext("2d");
  g.clearRect(0, 0, canvas.width, canvas.height);
  if (!area) {
    $("area").textContent = "Area: the whole glass";
    return;
  }
  const k = canvas.width / scanner.width;
  g.fillStyle = "rgba(0, 0, 0, 0.35)";
  g.fillRect(0, 0, canvas.width, canvas.height);
  g.clearRect(area.x * k, area.y * k, area.w * k, area.h * k);
  g.strokeStyle = "#1e88e5";
  g.lineWidth = 2;
  g.strokeRect(area.x * k, area.y * k, area.w * k, area.h * k);
  const inch = (v) => (v / 300).toFixed(2);
  $("area").textContent = `Area: ${inch(area.w)} × ${inch(area.h)} in at ${inch(area.x)}, ${inch(area.y)} in`;
}

function glassPoint(event) {
  const canvas = $("selection");
  const box = canvas.getBoundingClientRect();
  const clamp = (v, hi) => Math.min(Math.max(v, 0), hi);
  return {
    x: Math.round(clamp((event.clientX - box.left) / box.width, 1) * scanner.width),
    y: Math.round(clamp((event.clientY - box.top) / box.height, 1) * scanner.height),
  };
}

function setupDragging() {
  const canvas = $("selection");
  let start = null;
  const update = (event) => {
    const p = glassPoint(event);
    const x = Math.min(start.x, p.x), y = Math.min(start.y, p.y);
    const w = Math.abs(p.x - start.x), h = Math.abs(p.y - start.y);
    area = w >= 16 && h >= 16 ? { x, y, w, h } : null;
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
}

window.addEventListener("DOMContentLoaded", async () => {
  $("preview-button").addEventListener("click", preview);
  $("scan-button").addEventListener("click", scan);
  setupDragging();
  setBusy(true);
  try {
    await loadCapabilities();
  } catch (e) {
    $("state").textContent = "Not ready";
    showError(e.message);
  } finally {
    setBusy(false);
  }
});
