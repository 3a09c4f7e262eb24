#include "sim/Timeline.h"

#include <fstream>
#include <sstream>

#include "sim/Duration.h"
#include "sim/JsonText.h"

namespace sgsim {

namespace {

std::vector<Json::Value> ParseLines(std::istream& in) {
  std::vector<Json::Value> lines;
  std::string line;
  while (std::getline(in, line)) {
    Json::Value v;
    if (!line.empty() && ParseJsonValue(line, &v) && v.isObject()) lines.push_back(v);
  }
  return lines;
}

std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// JSON inside a <script> element: no "<" at all (it stands only inside strings, where \u003c
// reads the same), so that neither "</script>" nor "<!--" can end or change the element.
std::string ScriptSafe(const std::string& json) {
  std::string out;
  for (char c : json) {
    if (c == '<') out += "\\u003c";
    else out += c;
  }
  return out;
}

const char kStyle[] = R"CSS(
body { font: 13px/1.35 system-ui, sans-serif; margin: 0; color: #222; background: #fafafa; }
header { padding: 8px 14px; background: #24364b; color: #fff; }
header h1 { font-size: 16px; margin: 0 0 2px 0; }
header .verdict { font-weight: bold; }
header .verdict.failed { color: #ffb3b3; }
header .verdict.passed { color: #b8f0b8; }
#layout { display: flex; height: calc(100vh - 58px); }
#drawing { flex: 3; overflow: auto; border-right: 1px solid #ccc; background: #fff; }
#transcript { flex: 2; overflow: auto; font: 12px/1.3 ui-monospace, monospace; padding: 4px 0; }
#transcript div { white-space: pre-wrap; padding: 0 8px; }
#transcript div:target, #transcript div.hl { background: #fff1a8; }
#transcript div.fail { color: #b00020; font-weight: bold; }
#failures { margin: 8px 12px; }
#failures li { color: #b00020; }
#failures a { color: inherit; }
svg text { font-size: 11px; }
svg .lane { font-weight: bold; fill: #444; }
svg .fold { fill: #eee; }
svg .foldtext { fill: #777; font-style: italic; }
svg .failtext { fill: #b00020; font-weight: bold; }
svg a:hover rect, svg a:hover circle, svg a:hover path { stroke: #000; stroke-width: 1.5; }
)CSS";

const char kScript[] = R"JS(
(function () {
  'use strict';
  var data = JSON.parse(document.getElementById('record').textContent);
  var lines = data.lines;
  var NS = 'http://www.w3.org/2000/svg';
  var STATES = ['normal', 'old program stopped', 'init', 'removed', 'disabled', 'removing', 'stopping old program'];
  var STATE_COLOURS = ['#3c9d4e', '#8fbf6a', '#b9b9b9', '#d9534f', '#f0ad4e', '#e57f3c', '#9e7bc4'];

  function pad(n, w) { var s = String(n); while (s.length < w) s = '0' + s; return s; }
  function clock(ms) {
    var d = Math.floor(ms / 86400000), r = ms % 86400000;
    var s = pad(Math.floor(r / 3600000), 2) + ':' + pad(Math.floor(r / 60000) % 60, 2) + ':' +
            pad(Math.floor(r / 1000) % 60, 2) + '.' + pad(r % 1000, 3);
    return d > 0 ? d + 'd ' + s : s;
  }
  function span(ms) {
    if (ms >= 86400000) return (ms / 86400000).toFixed(1) + ' days';
    if (ms >= 3600000) return (ms / 3600000).toFixed(1) + ' h';
    if (ms >= 60000) return (ms / 60000).toFixed(1) + ' min';
    return (ms / 1000).toFixed(1) + ' s';
  }

  // The transcript, each line numbered as the drawing links to it.
  var transcript = document.getElementById('transcript');
  var lineOf = {};
  var shown = 0;
  lines.forEach(function (v, i) {
    if (typeof v.text !== 'string') return;
    var div = document.createElement('div');
    div.id = 'L' + i;
    div.textContent = clock(v.t) + ' [' + v.boot + '] ' + v.text;
    if ((v.kind === 'expect' && !v.ok) || v.kind === 'error') div.className = 'fail';
    transcript.appendChild(div);
    lineOf[i] = div;
    shown++;
  });

  // Virtual time, with long quiet stretches folded.
  var end = lines.length ? lines[lines.length - 1].t : 0;
  var times = lines.map(function (v) { return v.t; });
  times.push(0, end);
  times.sort(function (a, b) { return a - b; });
  var uniq = [];
  times.forEach(function (t) { if (!uniq.length || uniq[uniq.length - 1] !== t) uniq.push(t); });
  // Each moment at which something happens gets room of its own, time between moments its share
  // of the drawing, and a stretch longer than `fold` no more than a stretch of `fold`.
  var fold = Math.max(60000, end / 25);
  var PER_MOMENT = 12, PER_FOLD = 120;
  var folded = [];  // [from, to] of each folded stretch
  var acc = [0];    // drawn length up to uniq[i]
  for (var i = 1; i < uniq.length; i++) {
    var gap = uniq[i] - uniq[i - 1];
    if (gap > fold) folded.push([uniq[i - 1], uniq[i]]);
    acc.push(acc[i - 1] + PER_MOMENT + Math.min(gap, fold) / fold * PER_FOLD);
  }
  var LEFT = 150, WIDTH = Math.max(600, acc[acc.length - 1]);
  var scale = WIDTH / (acc[acc.length - 1] || 1);
  function x(t) {
    var lo = 0, hi = uniq.length - 1;
    if (t <= uniq[0]) return LEFT;
    if (t >= uniq[hi]) return LEFT + acc[hi] * scale;
    while (hi - lo > 1) { var mid = (lo + hi) >> 1; if (uniq[mid] <= t) lo = mid; else hi = mid; }
    var f = (t - uniq[lo]) / (uniq[hi] - uniq[lo]);
    return LEFT + (acc[lo] + f * (acc[hi] - acc[lo])) * scale;
  }

  var LANES = ['boots', 'module state', 'driver', 'network', 'to the module', 'sent by it', 'results', 'expectations'];
  var LANE_H = 34, TOP = 30;
  var failedExpects = lines.filter(function (v) { return (v.kind === 'expect' && !v.ok) || v.kind === 'error'; });
  var height = TOP + LANES.length * LANE_H + 20 + failedExpects.length * 16;
  var svg = document.createElementNS(NS, 'svg');
  svg.setAttribute('width', LEFT + WIDTH + 40);
  svg.setAttribute('height', height);
  svg.setAttribute('id', 'timeline');
  document.getElementById('drawing').appendChild(svg);

  function el(name, attrs, parent) {
    var e = document.createElementNS(NS, name);
    for (var k in attrs) e.setAttribute(k, attrs[k]);
    (parent || svg).appendChild(e);
    return e;
  }
  function link(i, title) {
    var a = el('a', { href: '#L' + i });
    var t = el('title', {}, a);
    t.textContent = title;
    a.addEventListener('click', function () {
      var prev = transcript.querySelector('.hl');
      if (prev) prev.classList.remove('hl');
      if (lineOf[i]) { lineOf[i].classList.add('hl'); }
    });
    return a;
  }
  function laneY(n) { return TOP + n * LANE_H; }
  function bar(lane, from, to, colour, label, i, title) {
    var parent = i === undefined ? svg : link(i, title || label);
    var x0 = x(from), x1 = Math.max(x(to), x0 + 2);
    el('rect', { x: x0, y: laneY(lane) + 4, width: x1 - x0, height: LANE_H - 10, fill: colour, rx: 2 }, parent);
    if (label && x1 - x0 > label.length * 6 + 6) {
      var t = el('text', { x: x0 + 4, y: laneY(lane) + LANE_H / 2 + 3, fill: '#fff' }, parent);
      t.textContent = label;
    }
  }
  function tick(lane, t, colour, i, title, big) {
    var a = link(i, title);
    el('rect', { x: x(t) - (big ? 3 : 1.5), y: laneY(lane) + (big ? 2 : 7), width: big ? 6 : 3,
                 height: LANE_H - (big ? 6 : 16), fill: colour }, a);
  }

  // Lanes, folds and the time axis.
  LANES.forEach(function (name, n) {
    el('line', { x1: 0, x2: LEFT + WIDTH + 40, y1: laneY(n + 1), y2: laneY(n + 1), stroke: '#eee' });
    var t = el('text', { x: 6, y: laneY(n) + LANE_H / 2 + 4, 'class': 'lane' });
    t.textContent = name;
  });
  folded.forEach(function (f) {
    var x0 = x(f[0]) + 2, x1 = x(f[1]) - 2;
    if (x1 <= x0) return;
    el('rect', { x: x0, y: TOP, width: x1 - x0, height: LANES.length * LANE_H, 'class': 'fold' });
    var t = el('text', { x: x0 + 2, y: TOP - 4, 'class': 'foldtext' });
    t.textContent = '\u2026 ' + span(f[1] - f[0]) + ' quiet';
  });
  var lastLabel = -1e9;
  uniq.forEach(function (t) {
    var px = x(t);
    var label = t % 1000 === 0 ? clock(t).replace(/\.000$/, '') : clock(t);
    if (px - lastLabel < label.length * 7 + 16) return;
    lastLabel = px;
    el('line', { x1: px, x2: px, y1: TOP - 2, y2: TOP + 3, stroke: '#999' });
    var tx = el('text', { x: px + 2, y: 12, fill: '#666' });
    tx.textContent = label;
  });

  // Boots and their kind.
  var BOOT_COLOURS = { first: '#4a78b5', clean: '#4a78b5', unexpected: '#c77d1a', crash: '#b3261e' };
  var bootLines = lines.map(function (v, i) { return { v: v, i: i }; }).filter(function (b) { return b.v.kind === 'boot'; });
  bootLines.forEach(function (b, n) {
    var after = b.v.after || 'first';
    var next = n + 1 < bootLines.length ? bootLines[n + 1].v.after : '';
    var to = n + 1 < bootLines.length ? bootLines[n + 1].v.t : end;
    lines.forEach(function (v) { if (v.kind === 'reboot' && v.boot === b.v.boot) to = v.t; });
    bar(0, b.v.t, to, BOOT_COLOURS[after] || '#4a78b5', 'boot ' + b.v.boot + (after === 'first' ? '' : ' after ' + after),
        b.i, b.v.text + (next ? '; ended by a' + (next === 'unexpected' ? 'n ' : ' ') + next + ' reboot' : ''));
  });

  // Segments of a state that changes at record lines.
  function segments(kind, value) {
    var out = [], cur = null;
    lines.forEach(function (v, i) {
      // The machine going down ends every state of its boot.
      if (v.kind === 'reboot' && cur) { cur.to = v.t; out.push(cur); cur = null; }
      if (v.kind !== kind) return;
      if (cur) { cur.to = v.t; out.push(cur); }
      cur = { from: v.t, to: end, v: v, i: i, value: value(v) };
    });
    if (cur) out.push(cur);
    return out;
  }
  function nearestLine(i) {
    for (var k = i; k >= 0; k--) if (lineOf[k]) return k;
    return 0;
  }
  segments('moduleState', function (v) { return v.state; }).forEach(function (s) {
    var name = STATES[s.value] || String(s.value);
    bar(1, s.from, s.to, STATE_COLOURS[s.value] || '#888', name, nearestLine(s.i),
        'module state ' + s.value + ' (' + name + ') from ' + clock(s.from));
  });
  segments('driverState', function (v) { return (v.loaded ? 1 : 0) + (v.protect ? 2 : 0); }).forEach(function (s) {
    if (!s.value) return;
    var name = s.value >= 3 ? 'loaded, protecting' : s.value === 1 ? 'loaded' : 'protecting';
    bar(2, s.from, s.to, s.value >= 3 ? '#2e7d32' : '#7fa37f', name, nearestLine(s.i), 'driver ' + name + ' from ' + clock(s.from));
  });

  // Network outages: the notices of the connection going down and up.
  var down = null;
  lines.forEach(function (v, i) {
    var d = v['do'];
    var up = null;
    if (v.kind === 'step' && v.action === 'ipc' && d && d.type === 'T_MSG_IPC_NETWORK_NOTIFY' && d.content &&
        typeof d.content === 'object' && typeof d.content.network_connect === 'number') {
      up = d.content.network_connect !== 0;
    }
    if (up === false && !down) down = { t: v.t, i: i };
    if (up === true && down) { bar(3, down.t, v.t, '#8d6e63', 'outage', down.i, 'network down ' + clock(down.t) + ' to ' + clock(v.t)); down = null; }
  });
  if (down) bar(3, down.t, end, '#8d6e63', 'outage', down.i, 'network down from ' + clock(down.t));

  // Messages, tasks and results, expectations.
  lines.forEach(function (v, i) {
    if (typeof v.text !== 'string') return;
    if (v.kind === 'step' && (v.action === 'server' || v.action === 'ipc' || v.action === 'driverEvent')) {
      tick(4, v.t, v.action === 'server' ? '#1565c0' : v.action === 'ipc' ? '#6a1b9a' : '#00838f', i, clock(v.t) + ' ' + v.text);
    } else if (v.kind === 'step' && (v.action === 'start' || v.action === 'stop' || v.action === 'call' || v.action === 'reboot')) {
      tick(6, v.t, '#555', i, clock(v.t) + ' ' + v.text);
    } else if (v.kind === 'sent' || v.kind === 'ipcSent') {
      tick(5, v.t, v.kind === 'sent' ? '#1565c0' : '#6a1b9a', i, clock(v.t) + ' ' + v.text);
    } else if (v.kind === 'result') {
      tick(6, v.t, v.value ? '#2e7d32' : '#c62828', i, clock(v.t) + ' ' + v.text);
    } else if (v.kind === 'expect') {
      var step = lines.slice(0, i).reverse().filter(function (s) { return s.kind === 'step'; })[0];
      tick(7, v.t, v.ok ? '#2e7d32' : '#c62828', i, (v.ok ? 'held: ' : 'FAILED: ') + (step ? step.text + ' \u2014 ' : '') + v.text, !v.ok);
    } else if (v.kind === 'error') {
      tick(7, v.t, '#c62828', i, 'FAILED: ' + v.text, true);
    }
  });

  // The failed expectations, written out under the drawing and linked.
  var list = document.getElementById('failures');
  failedExpects.forEach(function (v, n) {
    var i = lines.indexOf(v);
    var y = TOP + LANES.length * LANE_H + 16 + n * 16;
    var a = link(i, v.text);
    el('line', { x1: x(v.t), x2: x(v.t), y1: laneY(7) + LANE_H - 4, y2: y - 4, stroke: '#c62828', 'stroke-dasharray': '2,2' }, a);
    var t = el('text', { x: Math.min(x(v.t), LEFT + WIDTH - 400), y: y, 'class': 'failtext' }, a);
    t.textContent = clock(v.t) + ' ' + v.text.replace(/^\s+/, '');
    var li = document.createElement('li');
    li.className = 'failed-expectation';
    var la = document.createElement('a');
    la.href = '#L' + i;
    la.textContent = clock(v.t) + ' [' + v.boot + '] ' + v.text.replace(/^\s+/, '');
    li.appendChild(la);
    list.appendChild(li);
  });
  document.getElementById('counts').textContent = shown + ' transcript lines, ' + span(end) + ' of virtual time';
  document.body.setAttribute('data-drawn', 'yes');
})();
)JS";

}  // namespace

std::vector<Json::Value> ReadRecord(FILE* record) {
  std::fflush(record);
  std::rewind(record);
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, record)) > 0) text.append(buf, n);
  std::istringstream in(text);
  return ParseLines(in);
}

std::vector<Json::Value> ReadRecordFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return ParseLines(in);
}

std::string TimelinePage(const std::string& file, const Scenario& scenario, const std::vector<Json::Value>& record) {
  Json::Value lines(Json::arrayValue);
  int expectations = 0;
  int failed = 0;
  for (const Json::Value& v : record) {
    lines.append(v);
    if (v["kind"].asString() == "summary") {
      expectations = v["expectations"].asInt();
      failed = v["failed"].asInt();
    }
  }
  Json::Value data(Json::objectValue);
  data["lines"] = lines;
  const std::string title = scenario.name.empty() ? file : scenario.name;
  std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
                     HtmlEscape(title) + " - selfguard-sim timeline</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  page += "<header><h1>" + HtmlEscape(title) + "</h1><span>" + HtmlEscape(file) + "</span> &middot; <span class=\"verdict " +
          std::string(failed > 0 ? "failed\">" : "passed\">") + std::to_string(expectations) + " expectations, " +
          std::to_string(failed) + " failed</span> &middot; <span id=\"counts\"></span></header>\n";
  page += "<div id=\"layout\"><div id=\"drawing\"><ul id=\"failures\"></ul></div><div id=\"transcript\"></div></div>\n";
  page += "<script type=\"application/json\" id=\"record\">" + ScriptSafe(CompactJson(data)) + "</script>\n";
  page += std::string("<script>") + kScript + "</script>\n</body>\n</html>\n";
  return page;
}

bool WriteTimelinePage(const std::string& path, const std::string& file, const Scenario& scenario,
                       const std::vector<Json::Value>& record, std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << TimelinePage(file, scenario, record);
  out.flush();
  if (!out) {
    *error = "cannot write the timeline page " + path;
    return false;
  }
  return true;
}

}  // namespace sgsim
