// The installers' console: one page over the box's /api, no framework.
(function () {
  'use strict';
  var API = 'api';  // the API lives at /api beside /admin/
  var TIMEOUT_MS = 10000;
  var $ = function (id) { return document.getElementById(id); };

  // POSTs body as JSON; resolves with {status, text} or rejects with an Error
  // whose message tells the installer what went wrong.
  function call(path, body) {
    var ctl = new AbortController();
    var timer = setTimeout(function () { ctl.abort(); }, TIMEOUT_MS);
    return fetch('/' + API + '/' + path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body || {}),
      signal: ctl.signal
    }).then(function (resp) {
      return resp.text().then(function (text) { return { status: resp.status, text: text }; });
    }, function (err) {
      if (err && err.name === 'AbortError') throw new Error('The box did not answer within 10 seconds.');
      throw new Error('The box cannot be reached: ' + (err && err.message ? err.message : err));
    }).finally(function () { clearTimeout(timer); });
  }

  function callOk(path, body) {
    return call(path, body).then(function (r) {
      if (r.status !== 200) throw new Error((r.text || '').trim() || ('The box answered with status ' + r.status + '.'));
      return r.text;
    });
  }

  function banner(msg) {
    var b = $('banner');
    if (!msg) { b.classList.add('hidden'); b.textContent = ''; return; }
    b.textContent = msg;
    b.classList.remove('hidden');
  }

  function text(v) { return v === undefined || v === null || v === '' ? '—' : String(v); }

  function fillList(dl, rows) {
    dl.textContent = '';
    rows.forEach(function (r) {
      var dt = document.createElement('dt'); dt.textContent = r[0];
      var dd = document.createElement('dd'); dd.textContent = text(r[1]);
      if (r[2]) dd.className = r[2];
      dl.appendChild(dt); dl.appendChild(dd);
    });
  }

  function fmtBytes(n) {
    if (!n) return '—';
    var u = ['B', 'KiB', 'MiB', 'GiB', 'TiB'], i = 0;
    while (n >= 1024 && i < u.length - 1) { n /= 1024; i++; }
    return n.toFixed(i ? 1 : 0) + ' ' + u[i];
  }

  function fmtTime(t) {
    if (!t || t.indexOf('0001-01-01') === 0) return '—';
    var d = new Date(t);
    return isNaN(d) ? t : d.toLocaleString() + '  (' + t + ')';
  }

  var info = {};

  function renderHeader(d) {
    $('hdr-box-id').textContent = text(d.box_id);
    $('hdr-device-id').textContent = text(d.supplier_device_id);
  }

  function renderBasic(d) {
    fillList($('basic-list'), [
      ['Serial number', d.sn, 'mono'],
      ['Box ID', d.box_id, 'mono'],
      ['Supplier ID', d.supplier_id, 'mono'],
      ['Supplier device ID', d.supplier_device_id, 'mono'],
      ['Agent workspace', d.workspace, 'mono'],
      ['CPU', (d.cpu_cores || '?') + ' × ' + text(d.cpu_model)],
      ['Memory', fmtBytes(d.mem_total) + (d.mem_total ? ', ' + (d.mem_used_percent || 0).toFixed(1) + ' % used' : '')],
      ['System time', fmtTime(d.SystemTime)],
      ['Booted at', fmtTime(d.system_uptime)],
      ['Load (1, 5, 15 min)', [d.load1, d.load5, d.load15].map(function (x) { return (x || 0).toFixed(2); }).join('  ')]
    ]);
    var img = $('qr');
    if (d.qrcode) {
      var pad = '===='.slice(0, (4 - d.qrcode.length % 4) % 4);
      img.src = 'data:image/png;base64,' + d.qrcode + pad;
      img.parentNode.classList.remove('hidden');
    } else {
      img.removeAttribute('src');
      img.parentNode.classList.add('hidden');
    }
  }

  function renderNetwork(d) {
    var tbody = $('netcards').querySelector('tbody');
    tbody.textContent = '';
    var cards = d.netcards || [];
    if (!cards.length) {
      var tr = document.createElement('tr');
      var td = document.createElement('td'); td.colSpan = 6; td.className = 'muted';
      td.textContent = d.netcards === null ? 'The network cards could not be listed.' : 'No network cards.';
      tr.appendChild(td); tbody.appendChild(tr);
    }
    var sel = $('cfg-nic'), keep = sel.value;
    sel.textContent = '';
    cards.forEach(function (c) {
      var tr = document.createElement('tr');
      [['Name', 'name'], ['MAC', 'mono'], ['Ip4', 'mono'], ['Ip6', 'mono'], ['Flags', '']].forEach(function (k) {
        var td = document.createElement('td');
        td.textContent = k[0] === 'Ip4' || k[0] === 'Ip6' ? (c[k[0]] || '').split(',').join('\n') : text(c[k[0]]);
        if (k[0] === 'Ip4' || k[0] === 'Ip6') td.style.whiteSpace = 'pre-line';
        td.className = k[1];
        tr.appendChild(td);
      });
      var act = document.createElement('td');
      var b = document.createElement('button');
      b.className = 'btn small ping'; b.textContent = 'Ping'; b.type = 'button';
      b.setAttribute('data-nic', c.Name);
      b.addEventListener('click', function () { openPing(c.Name); });
      act.appendChild(b); tr.appendChild(act);
      tbody.appendChild(tr);
      if (c.Name !== 'lo') {
        var o = document.createElement('option'); o.value = o.textContent = c.Name; sel.appendChild(o);
      }
    });
    if (keep) sel.value = keep;
    $('routes').textContent = d.routes || '—';
  }

  function renderStatus(d) {
    var s = d.corvane_status;
    fillList($('agent-status'), s ? [
      ['Running', s.running ? 'yes' : 'no'],
      ['Version', s.version],
      ['Program size', s.file_size ? fmtBytes(s.file_size) : ''],
      ['MD5', s.hash, 'mono']
    ] : [['Status', 'not available']]);
  }

  // tab: "" for everything, or one of "basic", "network", "status".
  function load(tab) {
    return callOk('device-info', { tab: tab || '' }).then(function (t) {
      var d = JSON.parse(t);
      info = d;
      banner('');
      renderHeader(d);
      if (!tab || tab === 'basic') { renderBasic(d); $('disks').textContent = d.disks || '—'; }
      if (!tab || tab === 'network') renderNetwork(d);
      if (!tab || tab === 'status') renderStatus(d);
      if (!document.body.hasAttribute('data-loaded')) {
        // Time from navigation start to the first full view (for the browser benchmark).
        document.body.setAttribute('data-loaded-ms', String(Math.round(performance.now())));
      }
      document.body.setAttribute('data-loaded', '1');
    }).catch(function (e) { banner('Device information could not be loaded. ' + e.message); });
  }

  // Lines: the daemon's lines, refreshed while the view is shown.
  var LINES_REFRESH_MS = 5000;
  var SVG_NS = 'http://www.w3.org/2000/svg';
  var STRIP_COLOURS = { C: '#1e7a3c', P: '#d08a00', F: '#b3261e' };
  var linesTimer = null, linesBusy = false;
  var lineRows = {};  // row elements by device

  function svgEl(name, attrs) {
    var e = document.createElementNS(SVG_NS, name);
    Object.keys(attrs || {}).forEach(function (k) { e.setAttribute(k, attrs[k]); });
    return e;
  }

  function fmtMs(v) { return typeof v === 'number' ? (v < 10 ? v.toFixed(1) : Math.round(v)) + ' ms' : '—'; }
  function fmtPct(v) { return typeof v === 'number' ? (v < 10 && v > 0 ? v.toFixed(1) : Math.round(v)) + ' %' : '—'; }
  function fmtClock(t) {
    var d = new Date(t);
    return isNaN(d) ? '' : d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  }

  // The row's state: down when no family is connected or the prober says
  // so, degraded by the prober's word.
  function lineState(l) {
    if (l.disabled) return 'off';
    if (!l.connected && !l.v6Connected) return 'down';
    var p = l.probe && l.probe.state;
    return p === 'down' || p === 'degraded' ? p : 'up';
  }

  function figures(l, key) {
    var fams = (l.probe && l.probe.families) || [];
    var shown = fams.filter(function (f) { return typeof f[key] === 'number'; });
    var fmt = key === 'rttMs' ? fmtMs : fmtPct;
    if (!shown.length) return '—';
    if (shown.length === 1) return fmt(shown[0][key]);
    return shown.map(function (f) { return (f.family === 'ipv6' ? 'v6 ' : 'v4 ') + fmt(f[key]); }).join(' · ');
  }

  // The day's strip: one column per check, runs of one result drawn as one rectangle.
  function drawStrip(svg, h) {
    svg.textContent = '';
    var n = 1440, res = (h && h.results) || '';
    svg.setAttribute('viewBox', '0 0 ' + n + ' 10');
    svg.setAttribute('data-results', String(res.length));
    var x0 = n - res.length;
    for (var i = 0; i < res.length;) {
      var j = i;
      while (j < res.length && res[j] === res[i]) j++;
      var r = svgEl('rect', { x: x0 + i, y: 0, width: j - i, height: 10, fill: STRIP_COLOURS[res[i]] || '#999' });
      r.setAttribute('data-result', res[i]);
      svg.appendChild(r);
      i = j;
    }
  }

  // The hour's chart: loss as red bars from the bottom (0-100 %), RTT as a
  // line scaled to the hour's highest value; a minute without RTT breaks the line.
  function drawRtt(svg, fam, label) {
    svg.textContent = '';
    var W = 600, H = 100;
    svg.setAttribute('viewBox', '0 0 ' + W + ' ' + H);
    var pts = (fam && fam.hour) || [];
    svg.setAttribute('data-points', String(pts.length));
    if (!pts.length) {
      var t = svgEl('text', { x: W / 2, y: H / 2 + 5, 'text-anchor': 'middle', 'font-size': 22, fill: '#5b6675' });
      t.textContent = fam ? 'no probe figures yet' : 'not probed';
      svg.appendChild(t);
      label.textContent = '';
      return;
    }
    var last = Date.parse(pts[pts.length - 1][0]);
    var maxRtt = 0;
    pts.forEach(function (p) { if (typeof p[1] === 'number' && p[1] > maxRtt) maxRtt = p[1]; });
    var top = Math.max(10, Math.ceil(maxRtt * 1.2));
    var xOf = function (p) {
      var ago = isNaN(last) ? 0 : (last - Date.parse(p[0])) / 60000;
      return W - 5 - ago * (W - 10) / 59;
    };
    pts.forEach(function (p) {
      if (typeof p[2] === 'number' && p[2] > 0) {
        var h = Math.max(1, p[2] / 100 * H);
        svg.appendChild(svgEl('rect', { x: xOf(p) - 4, y: H - h, width: 8, height: h, fill: '#b3261e', 'fill-opacity': 0.45, 'class': 'loss' }));
      }
    });
    // The line between minutes that both have an RTT, and a dot on every
    // minute that has one (a lone minute shows as its dot).
    var d = '', dots = '', pen = false;
    pts.forEach(function (p) {
      if (typeof p[1] !== 'number') { pen = false; return; }
      var x = xOf(p).toFixed(1), y = (H - 4 - p[1] / top * (H - 8)).toFixed(1);
      d += (pen ? 'L' : 'M') + x + ' ' + y;
      dots += 'M' + x + ' ' + y + 'h0.01';
      pen = true;
    });
    if (d) svg.appendChild(svgEl('path', { d: d, fill: 'none', stroke: '#1f5f8b', 'stroke-width': 2, 'vector-effect': 'non-scaling-stroke', 'class': 'rtt-line' }));
    if (dots) svg.appendChild(svgEl('path', { d: dots, fill: 'none', stroke: '#1f5f8b', 'stroke-width': 5, 'stroke-linecap': 'round', 'vector-effect': 'non-scaling-stroke', 'class': 'rtt-dots' }));
    label.textContent = 'scale ' + top + ' ms';
  }

  function cell(row, cls, labelText) {
    var s = document.createElement('span');
    s.className = cls;
    if (labelText) s.setAttribute('data-label', labelText);
    row.appendChild(s);
    return s;
  }

  function makeLineRow() {
    var row = document.createElement('div');
    row.className = 'line-row';
    var cells = document.createElement('div');
    cells.className = 'line-cells';
    var c = {};
    c.name = cell(cells, 'l-name');
    c.state = cell(cells, 'l-state', 'State');
    c.badge = document.createElement('span'); c.badge.className = 'badge'; c.state.appendChild(c.badge);
    c.probe = document.createElement('span'); c.probe.className = 'probe-state'; c.state.appendChild(c.probe);
    c.addr = cell(cells, 'l-addr mono', 'Address');
    c.pub = cell(cells, 'l-public mono', 'Public address');
    c.rtt = cell(cells, 'l-rtt', 'RTT');
    c.loss = cell(cells, 'l-loss', 'Loss');
    c.uptime = cell(cells, 'l-uptime', 'Uptime');
    c.reason = cell(cells, 'l-reason', 'Failure reason');
    row.appendChild(cells);
    var charts = document.createElement('div');
    charts.className = 'line-charts';
    var fig = function (title, cls) {
      var f = document.createElement('figure'); f.className = 'chart';
      var cap = document.createElement('figcaption');
      var a = document.createElement('span'); a.textContent = title;
      var b = document.createElement('span');
      cap.appendChild(a); cap.appendChild(b);
      var svg = svgEl('svg', { 'class': cls, preserveAspectRatio: 'none', role: 'img', 'aria-label': title });
      f.appendChild(cap); f.appendChild(svg); charts.appendChild(f);
      return { svg: svg, note: b };
    };
    c.strip = fig('Connectivity, last 24 h', 'strip');
    c.chart = fig('RTT and loss, last hour', 'rtt');
    row.appendChild(charts);
    row._cells = c;
    return row;
  }

  function updateLineRow(row, l) {
    var c = row._cells, state = lineState(l);
    row.setAttribute('data-state', state);
    row.setAttribute('data-device', l.device);
    c.name.textContent = '#' + l.number + ' ' + l.device;
    var sub = document.createElement('small');
    sub.textContent = l.card + (l.vlan ? ' · VLAN ' + l.vlan : '') + ' · ' + l.kind;
    c.name.appendChild(sub);
    c.badge.textContent = l.disabled ? 'disabled' : (l.connected || l.v6Connected) ? 'connected' : 'not connected';
    c.probe.textContent = l.probe ? 'prober: ' + (l.probe.state || 'unknown') + (l.probe.since ? ' since ' + fmtClock(l.probe.since) : '') : '';
    c.addr.textContent = [l.ip, l.v6IP].filter(Boolean).join('\n') || '—';
    c.addr.style.whiteSpace = 'pre-line';
    c.pub.textContent = text(l.publicIP);
    c.rtt.textContent = figures(l, 'rttMs');
    c.loss.textContent = figures(l, 'lossPct');
    c.uptime.textContent = text(l.uptime);
    c.reason.textContent = l.reason || '—';
    drawStrip(c.strip.svg, l.history);
    c.strip.note.textContent = l.history ? fmtClock(l.history.from) + ' – ' + fmtClock(l.history.to) : 'no checks yet';
    var fams = (l.probe && l.probe.families) || [];
    var fam = fams.filter(function (f) { return f.hour && f.hour.length; })[0] || fams[0] || null;
    drawRtt(c.chart.svg, fam, c.chart.note);
  }

  function renderLines(d) {
    var list = $('lines-list'), seen = {};
    (d.lines || []).forEach(function (l) {
      var row = lineRows[l.device];
      if (!row) { row = lineRows[l.device] = makeLineRow(); }
      list.appendChild(row);  // keeps the daemon's order
      updateLineRow(row, l);
      seen[l.device] = true;
    });
    Object.keys(lineRows).forEach(function (k) {
      if (!seen[k]) { lineRows[k].remove(); delete lineRows[k]; }
    });
    if (!(d.lines || []).length) $('lines-updated').textContent = 'The daemon has no lines.';
  }

  function loadLines() {
    if (linesBusy) return Promise.resolve();
    linesBusy = true;
    return call('lines', {}).then(function (r) {
      var d = null;
      try { d = JSON.parse(r.text); } catch (e) { d = null; }
      if (r.status !== 200 || !d || d.error) throw new Error((d && d.error) || (r.text || '').trim() || 'status ' + r.status);
      $('lines-error').classList.add('hidden');
      renderLines(d);
      if ((d.lines || []).length) $('lines-updated').textContent = 'Updated ' + new Date().toLocaleTimeString();
      document.body.setAttribute('data-lines-loaded', String((Number(document.body.getAttribute('data-lines-loaded')) || 0) + 1));
    }).catch(function (e) {
      var el = $('lines-error');
      el.textContent = 'The lines could not be read: ' + e.message;
      el.classList.remove('hidden');
    }).finally(function () { linesBusy = false; });
  }

  function watchLines(on) {
    if (on && !linesTimer) {
      loadLines();
      linesTimer = setInterval(function () { if (!document.hidden) loadLines(); }, LINES_REFRESH_MS);
    } else if (!on && linesTimer) {
      clearInterval(linesTimer);
      linesTimer = null;
    }
  }

  // Views
  function show(view) {
    document.querySelectorAll('.tab').forEach(function (t) { t.classList.toggle('active', t.getAttribute('data-view') === view); });
    document.querySelectorAll('.view').forEach(function (v) { v.classList.toggle('hidden', v.id !== 'view-' + view); });
    if (location.hash !== '#' + view) history.replaceState(null, '', '#' + view);
    watchLines(view === 'lines');
  }
  document.querySelectorAll('.tab').forEach(function (t) {
    t.addEventListener('click', function () { show(t.getAttribute('data-view')); });
  });
  document.querySelectorAll('[data-reload]').forEach(function (b) {
    b.addEventListener('click', function () {
      var v = b.getAttribute('data-reload');
      b.disabled = true;
      load(v === 'disks' ? 'basic' : v).finally(function () { b.disabled = false; });
    });
  });
  document.querySelectorAll('dialog [data-close]').forEach(function (b) {
    b.addEventListener('click', function () { b.closest('dialog').close(); });
  });

  // Ping
  var pingNic = '';
  function openPing(nic) {
    pingNic = nic;
    $('ping-nic').textContent = nic;
    $('ping-output').textContent = '';
    $('ping-dialog').showModal();
    $('ping-target').focus();
  }
  $('ping-form').addEventListener('submit', function (ev) {
    ev.preventDefault();
    var out = $('ping-output'), btn = $('ping-run');
    btn.disabled = true;
    out.textContent = 'Pinging…';
    out.removeAttribute('data-done');
    call('ping-nic', { nic: pingNic, target: $('ping-target').value.trim() }).then(function (r) {
      out.textContent = (r.text || '').trim() || (r.status === 200 ? 'No answer (ping printed nothing).' : 'Error ' + r.status);
    }, function (e) { out.textContent = e.message; }).finally(function () {
      btn.disabled = false;
      out.setAttribute('data-done', '1');
    });
  });

  // Log and component check
  var textSource = '';
  function loadText() {
    var out = $('text-output');
    out.textContent = 'Loading…';
    out.removeAttribute('data-done');
    call(textSource, {}).then(function (r) {
      out.textContent = r.status === 200 ? (r.text || '(empty)') : 'Error: ' + (r.text || r.status);
      if (textSource === 'get-log') out.scrollTop = out.scrollHeight;
    }, function (e) { out.textContent = e.message; }).finally(function () { out.setAttribute('data-done', '1'); });
  }
  function openText(title, source) {
    textSource = source;
    $('text-title').textContent = title;
    $('text-dialog').showModal();
    loadText();
  }
  $('open-log').addEventListener('click', function () { openText('Agent log', 'get-log'); });
  $('open-verify').addEventListener('click', function () { openText('Component check', 'verify-component'); });
  $('text-reload').addEventListener('click', loadText);

  // Network change
  var form = $('config-form');
  function mode() { return form.querySelector('input[name=mode]:checked').value; }
  form.querySelectorAll('input[name=mode]').forEach(function (r) {
    r.addEventListener('change', function () {
      form.querySelectorAll('.mode-fields').forEach(function (f) { f.classList.toggle('hidden', f.getAttribute('data-mode') !== mode()); });
    });
  });
  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    var m = mode(), body = { mode: m, nic: form.nic.value };
    form.querySelectorAll('.mode-fields[data-mode=' + m + '] input').forEach(function (i) { body[i.name] = i.value.trim(); });
    var res = $('config-result'), btn = $('cfg-submit');
    if (!body.nic) { res.className = 'result err'; res.textContent = 'Choose a card.'; return; }
    btn.disabled = true;
    res.className = 'result'; res.textContent = 'Checking…';
    call('config-net', body).then(function (r) {
      if (r.status === 200) {
        res.className = 'result ok';
        res.textContent = 'Accepted. The change is being applied to ' + body.nic + '; the box may be unreachable for a moment.' + (r.text ? '\n' + r.text : '');
      } else {
        res.className = 'result err';
        res.textContent = 'Refused: ' + ((r.text || '').trim() || 'status ' + r.status);
      }
    }, function (e) { res.className = 'result err'; res.textContent = e.message; }).finally(function () { btn.disabled = false; });
  });

  var start = (location.hash || '').replace('#', '');
  show(['basic', 'network', 'lines', 'disks', 'config', 'tools'].indexOf(start) >= 0 ? start : 'basic');
  load('');
})();
