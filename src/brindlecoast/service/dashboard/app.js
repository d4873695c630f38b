"use strict";

// Shows the caller's usage: the key typed into the page goes with one GET of
// /pelmora/usage and nowhere else. Every value from the service is written
// as text, never as markup.

function cell(row, value) {
  const td = document.createElement("td");
  td.textContent = value === null || value === undefined ? "" : String(value);
  row.appendChild(td);
}

function fill(table, rows, columns) {
  const body = table.querySelector("tbody");
  body.replaceChildren();
  for (const item of rows) {
    const row = document.createElement("tr");
    for (const column of columns) cell(row, column(item));
    body.appendChild(row);
  }
}

function started(record) {
  const seconds = Number(record.started);
  return Number.isFinite(seconds) ? new Date(seconds * 1000).toISOString() : record.started;
}

async function show() {
  const status = document.getElementById("status");
  const summary = document.getElementById("summary");
  const key = document.getElementById("key").value.trim();
  if (key === "") {
    status.textContent = "Enter an API key first.";
    return;
  }
  status.textContent = "Loading…";
  let reply;
  try {
    reply = await fetch("/pelmora/usage", { headers: { "x-pelmora-key": key }, cache: "no-store" });
  } catch (error) {
    status.textContent = "The service could not be reached.";
    summary.hidden = true;
    return;
  }
  let body = null;
  try {
    body = await reply.json();
  } catch (error) {
    body = null;
  }
  if (!reply.ok || body === null || typeof body !== "object") {
    const code = body && body.error && body.error.type ? body.error.type : "HTTP " + reply.status;
    status.textContent = "Refused: " + code;
    summary.hidden = true;
    return;
  }
  fill(document.getElementById("use-cases"), body.use_cases || [], [
    (u) => u.use_case,
    (u) => u.requests,
    (u) => u.saved_tokens,
  ]);
  fill(document.getElementById("records"), body.records || [], [
    started,
    (r) => r.provider,
    (r) => r.model,
    (r) => (r.status === null ? "pending" : r.status),
    (r) => r.input_tokens,
    (r) => r.output_tokens,
    (r) => r.cost_microusd,
  ]);
  status.textContent = (body.records || []).length + " recent requests.";
  summary.hidden = false;
}

document.addEventListener("DOMContentLoaded", () => {
  document.getElementById("show").addEventListener("click", show);
  document.getElementById("key").addEventListener("keydown", (event) => {
    if (event.key === "Enter") show();
  });
});
