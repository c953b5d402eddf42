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

  // Views
  function show(view) {
    document.querySelectorAll('.tab').forEach(function (t) { t.classList.toggle('active', t.getAttribute('data-view') === view); });
    document.querySelectorAll('.view').forEach(function (v) { v.classList.toggle('hidden', v.id !== 'view-' + view); });
    if (location.hash !== '#' + view) history.replaceState(null, '', '#' + view);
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
  show(['basic', 'network', 'disks', 'config', 'tools'].indexOf(start) >= 0 ? start : 'basic');
  load('');
})();
