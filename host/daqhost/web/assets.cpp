/*
 * Holds the pages' style sheet and browser script as text inside the program and hands them out by
 * request path. Both texts sit in an unnamed namespace, so staticAsset() is the way to reach them
 * from other code. They depend on each other: the script sets class names that the style sheet
 * colours, and draws small charts to the size the style sheet gives them. In the browser, the
 * script first sets up the token that posts carry, then polls the station and writes the answers
 * into marked elements. Nothing here changes after start, so requests on several threads need no
 * lock.
 */
#include "assets.h"

namespace daqweb {

namespace {

const char* kStyle = R"CSS(
:root { --fg: #1c2330; --muted: #6b7480; --line: #d9dee6; --accent: #1d5fa8; --bad: #b3261e; --ok: #1e7a3c; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.4 "DejaVu Sans", Arial, sans-serif; color: var(--fg); background: #f5f7fa; }
header { background: #1c2a44; color: #fff; }
nav { display: flex; gap: 1.2em; align-items: center; padding: .5em 1.2em; }
nav a { color: #fff; text-decoration: none; font-weight: bold; }
nav .who { margin-left: auto; opacity: .85; }
nav .live { font-size: 12px; opacity: .8; }
nav .live.stale { color: #ffb4a8; }
main { padding: 1em 1.5em 3em; max-width: 1400px; }
main.login { max-width: 360px; margin: 4em auto; background: #fff; border: 1px solid var(--line); padding: 1.5em; }
main.login label { display: block; margin: .6em 0; }
main.login input { width: 100%; padding: .4em; }
h1 { font-size: 22px; margin: .3em 0 .6em; }
h2 { font-size: 18px; margin: 1.2em 0 .4em; }
h3, h4 { margin: 1em 0 .3em; }
section.module, section.area, section.view { background: #fff; border: 1px solid var(--line); padding: .6em 1em 1em; margin: 0 0 1em; }
section.area section.area { border: none; padding: 0 0 0 1em; margin: 0; }
table { border-collapse: collapse; }
table.data, table.cntrs, table.attrs { width: 100%; }
th, td { text-align: left; padding: .25em .6em; border-bottom: 1px solid var(--line); vertical-align: top; }
table.fields th { width: 16em; font-weight: normal; color: #3a4350; }
thead th { background: #eef1f5; }
td.status { font-family: "DejaVu Sans Mono", monospace; }
.acs { color: var(--muted); font-size: 11px; font-family: "DejaVu Sans Mono", monospace; }
.muted { color: var(--muted); }
.err { color: var(--bad); }
pre { margin: 0; font: 13px/1.35 "DejaVu Sans Mono", monospace; white-space: pre-wrap; }
form.inline { display: inline; margin: 0; }
form.fset { display: inline-flex; gap: .3em; margin: 0 .4em .2em 0; }
form.fset input, form.fset select, form.fset textarea { min-width: 14em; }
form.filter { display: flex; flex-wrap: wrap; gap: 1em; align-items: end; margin-bottom: 1em; }
form.filter label { display: flex; flex-direction: column; font-size: 12px; color: var(--muted); }
button { padding: .25em .9em; border: 1px solid #9aa6b6; background: #fff; border-radius: 3px; cursor: pointer; }
button.start { border-color: var(--ok); color: var(--ok); }
button.stop { border-color: var(--bad); color: var(--bad); }
svg.chart { width: 240px; height: 48px; background: #f0f3f7; }
svg.chart polyline { fill: none; stroke: var(--accent); stroke-width: 1.5; vector-effect: non-scaling-stroke; }
td .cont { display: inline-block; margin: 0 .4em .2em 0; }
td .cont form.fset input, td .cont form.fset select { min-width: 4em; }
.cols { display: flex; gap: 2em; flex-wrap: wrap; }
.overview { border-top: 1px solid var(--line); margin-top: 1em; }
.overview section.view { border: none; padding: 0; margin: 0; }
.overview section.view > h2 { display: none; }
svg.sunchart { max-width: 100%; height: auto; background: #fff; }
tr.lev3 td { background: #fff8e1; } tr.lev4 td, tr.lev5 td, tr.lev6 td, tr.lev7 td { background: #fdecea; }
table.zones td { font-family: "DejaVu Sans Mono", monospace; text-align: right; }
table.zones td:first-child { text-align: left; }
.crumbs { color: var(--muted); margin: 0; }
.state { margin: .2em 0 1em; font-size: 15px; }
.st { display: inline-block; min-width: 6.5em; padding: .05em .6em; border-radius: 1em; font-weight: bold; font-size: 12px; text-align: center; color: #fff; background: #6b7480; }
.st-running { background: var(--ok); }
.st-connecting { background: #c98a00; }
.st-stale { background: #8a6d3b; }
.st-error { background: var(--bad); }
.st-stopped { background: #5a6573; }
.st-disabled { background: #b8bfc8; color: #2a3240; }
.st-detail { color: var(--bad); font-size: 12px; }
.lastmsg, .alarm { color: var(--muted); font-size: 13px; margin-left: .6em; }
td.q-stale, tr.q-stale td.v, td.age.q-stale { color: #9aa1aa; background: #f1f2f4; font-style: italic; }
td.q-bad, tr.q-bad td.v { color: var(--bad); background: #fdecea; }
.qmark { font-size: 10px; font-weight: bold; text-transform: uppercase; }
.unit { color: var(--muted); font-weight: normal; font-size: 11px; }
.chartbox { overflow-x: auto; margin: .4em 0 1em; }
svg.chart.trend, svg.chart.dayprofile { width: auto; height: auto; max-width: 100%; background: #fff; }
svg.chart .hover rect:hover { fill: rgba(29, 95, 168, .12); }
table.history { width: auto; font-size: 12px; }
table.history td { font-family: "DejaVu Sans Mono", monospace; text-align: right; white-space: nowrap; }
table.history caption { text-align: left; color: var(--muted); padding: .3em 0; }
.ranges a, .ranges strong { margin-right: .8em; }
form.record, div.record { display: flex; flex-wrap: wrap; gap: .6em; align-items: end; padding: .4em 0; border-bottom: 1px solid var(--line); }
.record label, form.add label { display: inline-flex; flex-direction: column; font-size: 12px; color: var(--muted); }
form.record input[type=number] { width: 5em; }
form.record .no { font-weight: bold; min-width: 2em; }
form.add { display: flex; gap: .6em; align-items: end; margin-top: .6em; }
.refusal { display: block; flex-basis: 100%; font-size: 12px; }
a.button { display: inline-block; padding: .2em .9em; border: 1px solid #9aa6b6; border-radius: 3px; text-decoration: none; color: var(--fg); background: #fff; }
a.button.danger { border-color: var(--bad); color: var(--bad); }
.confirm { background: #fff; border: 1px solid var(--bad); padding: 1em; max-width: 40em; }
svg.signface { background: #111; border: 4px solid #333; }
svg.signface .screen { fill: #111; }
svg.signface .window rect { fill: #1b1b1b; stroke: #e0a100; stroke-width: .3; }
svg.signface .window.off rect { stroke: #ff4d4d; stroke-dasharray: 1 1; }
svg.signface .window text { fill: #ffb000; text-anchor: middle; font-family: "DejaVu Sans", sans-serif; font-weight: bold; }
)CSS";

// The first function must stay ahead of the second: it replaces window.fetch, and the polling
// function's requests get their token header from that replacement. The second function collects
// its elements once, when it runs, so the script has to run after the page's body is parsed, and
// elements added later are not refreshed. It stops at once on a page with no data-get, data-attrs
// or data-state element, so such a page sends no polling requests. Repeated names are put into the
// query once, through `seen`, while every element showing them is still updated.
const char* kScript = R"JS(
// The page's secret (the session's CSRF token), the one place the pages' scripts handle it. The
// login's redirect brings it in the URL fragment; it is kept in this origin's storage (scheme, host
// and port: no other program on the machine can read it, while cookies go to every port) and
// added to every form posted (field "csrf") and every fetch of this origin (header X-CSRF-Token),
// so other scripts of the pages need not know of it (a form sent by form.submit() skips the
// submit event: use requestSubmit()). Logging out forgets it.
(function () {
  "use strict";
  var KEY = "daqhost.csrf";
  var m = /(?:^#|&)csrf=([0-9a-f]+)/.exec(location.hash);
  if (m) {
    try { localStorage.setItem(KEY, m[1]); } catch (e) {}
    history.replaceState(null, "", location.pathname + location.search);
  }
  function secret() { try { return localStorage.getItem(KEY) || ""; } catch (e) { return ""; } }
  document.addEventListener("submit", function (ev) {
    var f = ev.target;
    if (!f || (f.method || "").toLowerCase() !== "post") return;
    var i = f.querySelector("input[name=csrf]");
    if (!i) { i = document.createElement("input"); i.type = "hidden"; i.name = "csrf"; f.appendChild(i); }
    i.value = secret();
    if (f.getAttribute("action") === "/logout") try { localStorage.removeItem(KEY); } catch (e) {}
  }, true);
  var plain = window.fetch;
  if (plain) window.fetch = function (input, init) {
    var url = new URL(typeof input === "string" ? input : input.url, location.href);
    if (url.origin !== location.origin) return plain.call(window, input, init);
    init = Object.assign({}, init || {});
    var h = new Headers(init.headers || (typeof input === "string" ? undefined : input.headers));
    h.set("X-CSRF-Token", secret());
    init.headers = h;
    return plain.call(window, input, init);
  };
})();
// Keeps a page's values fresh: one request a second fetches every value the page shows.
// Elements with data-get="NODE/PATH" show a page entry; elements with data-attrs="NODE" hold
// cells data-attr="ID" (an attribute's value), data-attr-tm="ID" (its time) and charts
// svg[data-chart="ID"] (its values of the last hour).
(function () {
  "use strict";
  var gets = Array.prototype.slice.call(document.querySelectorAll("[data-get]"));
  var groups = Array.prototype.slice.call(document.querySelectorAll("[data-attrs]"));
  var badges = Array.prototype.slice.call(document.querySelectorAll("[data-state]"));
  var state = document.getElementById("live-state");
  if (!gets.length && !groups.length && !badges.length) return;
  var q = new URLSearchParams(), seen = {};
  // Controllers whose state the page shows, or whose values' quality follows their state.
  badges.concat(Array.prototype.slice.call(document.querySelectorAll("[data-cntr]"))).forEach(function (e) {
    var n = e.getAttribute("data-state") || e.getAttribute("data-cntr");
    if (!seen["s" + n]) { seen["s" + n] = 1; q.append("state", n); }
  });
  gets.forEach(function (e) {
    var k = e.getAttribute("data-get");
    if (!seen["g" + k]) { seen["g" + k] = 1; q.append("get", k); }
  });
  groups.forEach(function (g) {
    var n = g.getAttribute("data-attrs");
    if (!seen["a" + n]) { seen["a" + n] = 1; q.append("attrs", n); }
  });
  // The page's own texts in its language (the body's data-texts: English text -> shown text).
  var TEXTS = {};
  try { TEXTS = JSON.parse(document.body.getAttribute("data-texts") || "{}"); } catch (e) {}
  function T(s) { return Object.prototype.hasOwnProperty.call(TEXTS, s) ? TEXTS[s] : s; }
  function TF(s) {
    var a = arguments, i = 1;
    return T(s).replace(/%s/g, function () { return i < a.length ? String(a[i++]) : "%s"; });
  }
  // A controller's state detail as the API gives it ("error -3: connection error ...").
  function detailText(d) {
    var m = /^error (-?\d+)(?:: ([^]*))?$/.exec(d);
    if (m) return TF("error %s", m[1]) + (m[2] ? ": " + T(m[2]) : "");
    m = /^no data message for ([^]*)$/.exec(d);
    if (m) return TF("no data message for %s", m[1]);
    return T(d);
  }
  var LOCALE = document.documentElement.lang === "en" ? undefined : document.documentElement.lang;
  var series = {};
  var HOUR = 3600e6;
  function draw(svg, pts) {
    var now = Date.now() * 1000, lo = Infinity, hi = -Infinity;
    pts.forEach(function (p) { lo = Math.min(lo, p[1]); hi = Math.max(hi, p[1]); });
    if (hi === lo) { hi += 1; lo -= 1; }
    var s = pts.map(function (p) {
      var x = 240 * (1 - (now - p[0]) / HOUR), y = 46 - 44 * (p[1] - lo) / (hi - lo);
      return x.toFixed(1) + "," + y.toFixed(1);
    }).join(" ");
    svg.querySelector("polyline").setAttribute("points", s);
    svg.setAttribute("data-points", String(pts.length));
  }
  function add(key, tm, v) {
    var s = series[key] || (series[key] = []);
    if (!isFinite(v) || !tm || (s.length && s[s.length - 1][0] >= tm)) return s;
    s.push([tm, v]);
    var old = Date.now() * 1000 - HOUR;
    while (s.length && s[0][0] < old) s.shift();
    return s;
  }
  // A day schedule, "from;to;HH:MM:SS;brightness" per line, into the table's rows.
  function schedule(table, v) {
    if (table.getAttribute("data-shown") === v) return;
    table.setAttribute("data-shown", v);
    var body = table.querySelector("tbody");
    body.textContent = "";
    v.split("\n").forEach(function (line) {
      var f = line.split(";");
      if (f.length < 4) return;
      var tr = document.createElement("tr");
      [f[0], f[1], f[2], f[3] + " (" + Math.floor(Number(f[3]) * 100 / 255) + " %)"].forEach(function (t) {
        var td = document.createElement("td");
        td.textContent = t;
        tr.appendChild(td);
      });
      body.appendChild(tr);
    });
  }
  function age(tm) {
    var s = Math.max(0, Math.floor((Date.now() * 1000 - tm) / 1e6));
    if (s < 120) return TF("%s s", s);
    if (s < 7200) return TF("%s min", Math.floor(s / 60));
    if (s < 172800) return TF("%s h %s min", Math.floor(s / 3600), Math.floor(s % 3600 / 60));
    return TF("%s d", Math.floor(s / 86400));
  }
  function apply(d) {
    var states = d.state || {};
    badges.forEach(function (e) {
      var s = states[e.getAttribute("data-state")];
      if (!s) return;
      var w = e.querySelector(".st");
      if (w.className !== "st st-" + s.state) { w.textContent = T(s.state); w.className = "st st-" + s.state; }
      var det = e.querySelector(".st-detail");
      if (s.detail && !det) { det = document.createElement("span"); det.className = "st-detail"; e.appendChild(document.createTextNode(" ")); e.appendChild(det); }
      if (det) det.textContent = s.detail ? detailText(s.detail) : "";
      // Its start/stop button follows: a stopped controller is offered Start, a started one Stop.
      var node = e.getAttribute("data-state"), run = s.state !== "stopped" && s.state !== "disabled";
      document.querySelectorAll("form[action='/act/state']").forEach(function (f) {
        var n = f.querySelector("[name=node]"), st = f.querySelector("[name=state]"), b = f.querySelector("button");
        if (!n || n.value !== node || !st || !b || (st.value !== "start" && st.value !== "stop")) return;
        if (s.state === "error") return;  // ended by itself: started or not, the flags tell
        st.value = run ? "stop" : "start";
        b.textContent = run ? T("Stop") : T("Start");
        b.className = run ? "stop" : "start";
      });
    });
    gets.forEach(function (e) {
      var v = d.get[e.getAttribute("data-get")];
      if (typeof v !== "string") return;
      if (e.getAttribute("data-format") === "schedule") return schedule(e, v);
      if (e.hasAttribute("data-words")) v = T(v);
      if (e.textContent !== v) e.textContent = v;
    });
    groups.forEach(function (g) {
      var n = g.getAttribute("data-attrs"), a = d.attrs[n];
      if (!a) return;
      // A value's quality: the station's own, else stale while its controller does not run.
      var owner = g.closest("[data-cntr]"), cs = owner && states[owner.getAttribute("data-cntr")];
      var derived = cs && cs.state !== "running" ? "stale" : "good";
      g.querySelectorAll("[data-attr]").forEach(function (c) {
        var x = a[c.getAttribute("data-attr")];
        if (!x) return;
        if (c.firstChild && c.firstChild.nodeValue !== x.value || !c.firstChild) c.textContent = x.value;
        if (owner || x.quality) {
          var ql = x.quality || (x.tm ? derived : "good");
          c.classList.remove("q-good", "q-stale", "q-bad");
          c.classList.add("q-" + ql);
          c.title = ql === "good" ? "" : T(ql) + (x.tm ? ", " + TF("%s old", age(x.tm)) : "");
        }
      });
      g.querySelectorAll("[data-attr-age]").forEach(function (c) {
        var x = a[c.getAttribute("data-attr-age")];
        if (!x || !x.tm) return;
        var ql = x.quality || derived;
        c.textContent = age(x.tm) + (ql === "good" ? "" : " (" + T(ql) + ")");
        c.className = "age q-" + ql;
      });
      g.querySelectorAll("[data-attr-tm]").forEach(function (c) {
        var x = a[c.getAttribute("data-attr-tm")];
        if (x && x.tm) c.textContent = new Date(x.tm / 1000).toLocaleString(LOCALE);
      });
      g.querySelectorAll("svg[data-chart]").forEach(function (svg) {
        var id = svg.getAttribute("data-chart"), x = a[id];
        if (x) draw(svg, add(n + "/" + id, x.tm, Number(x.value)));
      });
    });
  }
  // The last hour from the station's history, where it keeps one.
  groups.forEach(function (g) {
    var n = g.getAttribute("data-attrs");
    g.querySelectorAll("svg[data-chart]").forEach(function (svg) {
      var id = svg.getAttribute("data-chart");
      fetch("/api/history?" + new URLSearchParams({node: n, attr: id, seconds: "3600"}), {credentials: "same-origin"})
        .then(function (r) { return r.ok ? r.json() : null; })
        .then(function (h) {
          if (!h || !h.values) return;
          var s = series[n + "/" + id] = [];
          h.values.forEach(function (p) { if (p.value !== null) s.push([p.tm, Number(p.value)]); });
          draw(svg, s);
          var note = document.getElementById("chart-note");
          if (note) note.textContent = T("Charts of archived attributes show the last hour from the station's history; the others, the values seen since this page opened.");
        }).catch(function () {});
    });
  });
  function tick() {
    fetch("/api/live?" + q.toString(), {credentials: "same-origin", cache: "no-store"})
      .then(function (r) { if (!r.ok) throw new Error(String(r.status)); return r.json(); })
      .then(function (d) {
        apply(d);
        if (state) { state.textContent = TF("live %s", new Date().toLocaleTimeString(LOCALE)); state.className = "live ok"; }
      })
      .catch(function () { if (state) { state.textContent = T("not updated"); state.className = "live stale"; } })
      .then(function () { setTimeout(tick, 1000); });
  }
  tick();
})();
)JS";

}  // namespace

// Compares the whole path, case included, so "/static/live.js?v=2" or "/static/" finds nothing;
// the caller has to strip a query first. On a match it overwrites both `type` and `body`, whatever
// they held. A new asset needs its text above and a branch here with its own content type.
bool staticAsset(const std::string& path, std::string& type, std::string& body) {
    // The sheet's 240 by 48 pixels for svg.chart belong to the numbers in the script's draw(),
    // which puts x between 0 and 240 and y between 2 and 46, leaving 2 units at top and bottom for
    // the line's width. For values from 0 to 10, a 5 seen half an hour ago lands at x = 240 * (1 -
    // 0.5) = 120 and y = 46 - 44 * 0.5 = 24. When all values are equal, the range is widened by 1
    // each way, which avoids dividing by zero and draws the line at mid-height.
    if (path == "/static/style.css") {
        // The exact type matters: in standards mode, browsers ignore a linked style sheet that is
        // not served as text/css.
        type = "text/css; charset=utf-8";
        // Copies the text up to its first zero byte, so the caller owns `body` and may change it
        // without touching the built-in text. The copy starts with the line break that follows the
        // raw string's opening, which CSS ignores.
        body = kStyle;
        return true;
    }
    // The token's path through the script: a login landing on "#csrf=0a1f" stores "0a1f" and drops
    // the fragment from the address bar. The pattern takes lower-case hex only, which is the form
    // randomToken() writes. The submit listener runs in the capture phase and sets the field anew
    // on each post, replacing whatever the page held. For /logout the field is filled before the
    // stored token is removed; the other way round, the logout itself would carry an empty token.
    // Fetches to another origin pass unchanged, so the token is not sent there.
    if (path == "/static/live.js") {
        // Times in the script's data are microseconds, while Date.now() gives milliseconds, hence
        // the factors of 1000. add() takes a point only if its time is newer than the last one, so
        // polling an unchanged value each second adds nothing, and it drops points older than an
        // hour. A history answer replaces the series collected so far, and later live points go on
        // from its end. Ages change unit at 120 s, 7200 s and 172800 s: 119 gives "119 s", 120
        // gives "2 min" and 7200 gives "2 h 0 min".
        type = "text/javascript; charset=utf-8";
        // tick() plans the next poll only after the current one has ended, well or badly, so a
        // slow station never gets overlapping polls from one page. An exception in apply() ends in
        // the same catch as a failed request and shows "not updated"; the answer therefore needs
        // its `get` and `attrs` objects whenever the page has such elements, while `state` may be
        // absent. For a cell's quality, the one sent with the value wins; otherwise a value with a
        // time is stale while its controller's known state is not "running". Values are written as
        // textContent, so markup in them appears as plain text.
        body = kScript;
        return true;
    }
    // An unknown path leaves `type` and `body` as the caller passed them, so they mean nothing
    // after false.
    return false;
}

}  // namespace daqweb
