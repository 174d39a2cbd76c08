// The report page's application: reads the embedded data, builds the
// refactoring statistics, the function list, the cards and their test tables,
// wires filter and search, and lets the highlighter colour the code last.
'use strict';

// ---- data ---------------------------------------------------------------

function asObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : {};
}

var DATA = JSON.parse(document.getElementById('report-data').textContent);
var VALIDATION = asObject(DATA.validation);
var TEST_DATA = asObject(DATA.test_data);
var LAUNCHSCAN = asObject(DATA.launchscan);
var RUN_SUMMARY = asObject(DATA.run_summary);

// ---- small helpers ------------------------------------------------------

// Every text taken from the data goes through esc before it becomes markup.
function esc(s) {
  return String(s === undefined || s === null ? '' : s)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#x27;');
}

function isNum(v) {
  return typeof v === 'number' && isFinite(v);
}

function mean(values) {
  var nums = values.filter(isNum);
  if (!nums.length) return null;
  var sum = 0;
  nums.forEach(function (v) { sum += v; });
  return sum / nums.length;
}

// A condition as a class name: only a plain word may become one.
function condClass(cond) {
  return /^[A-Za-z0-9_-]+$/.test(cond) ? cond : 'unknown';
}

function badge(cond) {
  return '<span class="badge ' + esc(condClass(cond)) + '">' + esc(String(cond).toUpperCase()) + '</span>';
}

// White space as the interpreter's str.strip() sees it.
var PY_SPACE = '\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005' +
  '\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000';

function pyStrip(s) {
  var a = 0;
  var b = s.length;
  while (a < b && PY_SPACE.indexOf(s.charAt(a)) >= 0) a++;
  while (b > a && PY_SPACE.indexOf(s.charAt(b - 1)) >= 0) b--;
  return s.slice(a, b);
}

// Position of the closing delimiter at or after i, honouring backslash
// escapes; -1 when the line does not close it.
function findClose(s, i, delim) {
  while (i < s.length) {
    if (s.charAt(i) === '\\') { i += 2; continue; }
    if (s.startsWith(delim, i)) return i;
    i++;
  }
  return -1;
}

// Lines of code, by the same rule as the metadata's line counts: a line
// counts unless, stripped, it is empty, starts with "#", or starts or lies
// inside a triple-quoted string that opens at the start of a line (a
// docstring, which ends on the line holding its closing quotes). Lines of
// a triple-quoted string opened after code count.
function locNoComments(lines) {
  var count = 0;
  var openDelim = '';
  var openIsDoc = false;

  function scanCode(s, i) {
    while (i < s.length) {
      var c = s.charAt(i);
      if (c === '#') return;
      if (c === '"' || c === "'") {
        if (i + 2 < s.length && s.charAt(i + 1) === c && s.charAt(i + 2) === c) {
          var delim = c + c + c;
          var close3 = findClose(s, i + 3, delim);
          if (close3 < 0) {
            openDelim = delim;
            openIsDoc = false;
            return;
          }
          i = close3 + 3;
          continue;
        }
        var close1 = findClose(s, i + 1, c);
        if (close1 < 0) return;
        i = close1 + 1;
        continue;
      }
      i++;
    }
  }

  (Array.isArray(lines) ? lines : []).forEach(function (line) {
    var s = pyStrip(String(line));
    if (openDelim) {
      var close = findClose(s, 0, openDelim);
      if (!openIsDoc && s) count++;
      if (close < 0) return;
      openDelim = '';
      scanCode(s, close + 3);
      return;
    }
    if (!s || s.charAt(0) === '#') return;
    if (s.startsWith('"""') || s.startsWith("'''")) {
      var delim = s.slice(0, 3);
      var closeDoc = findClose(s, 3, delim);
      if (closeDoc < 0) {
        openDelim = delim;
        openIsDoc = true;
        return;
      }
      scanCode(s, closeDoc + 3);
      return;
    }
    count++;
    scanCode(s, 0);
  });
  return count;
}

function percentChange(origMs, newMs) {
  return origMs > 0 ? Math.round((newMs - origMs) / origMs * 100) : 0;
}

function locPill(origLoc, newLoc) {
  if (!isNum(newLoc)) return '<span class="pill">' + esc(origLoc) + ' LOC</span>';
  var diff = newLoc - origLoc;
  var cls = diff < 0 ? 'delta save' : diff > 0 ? 'delta grow' : 'delta';
  return '<span class="pill">' + esc(origLoc) + ' \u2192 ' + esc(newLoc) +
    ' <span class="' + cls + '">' + (diff > 0 ? '+' : '') + esc(diff) + '</span></span>';
}

function timePill(origMs, newMs) {
  if (!isNum(origMs)) return '';
  if (!isNum(newMs)) return '<span class="pill">' + origMs.toFixed(2) + ' ms</span>';
  // No percentage of nothing: a 0 ms original shows the two times only.
  if (!(origMs > 0)) return '<span class="pill">' + origMs.toFixed(2) + ' ms \u2192 ' + newMs.toFixed(2) + ' ms</span>';
  var pct = percentChange(origMs, newMs);
  var cls = newMs <= origMs ? 'delta save' : 'delta grow';
  return '<span class="pill">' + origMs.toFixed(2) + ' ms \u2192 ' + newMs.toFixed(2) + ' ms' +
    ' <span class="' + cls + '">' + (newMs > origMs ? '+' : '') + pct + '%</span></span>';
}

function codeBlock(lines, label) {
  var text = (Array.isArray(lines) ? lines : []).map(esc).join('\n');
  return '<div class="code-col"><div class="code-label">' + esc(label) + '</div>' +
    '<pre><code class="language-python">' + text + '</code></pre></div>';
}

function reasonBubbles(points) {
  return points.map(function (p) {
    var s = String(p);
    if (s.charAt(0) === '-') s = s.slice(1).trim();
    return '<div class="reason-bubble">' + esc(s) + '</div>';
  }).join('');
}

// A JSON value as text with object keys sorted, so that two recordings of
// one value compare equal whatever their key order.
function canonical(v) {
  if (Array.isArray(v)) return '[' + v.map(canonical).join(',') + ']';
  if (v !== null && typeof v === 'object') {
    return '{' + Object.keys(v).sort().map(function (k) {
      return JSON.stringify(k) + ':' + canonical(v[k]);
    }).join(',') + '}';
  }
  return JSON.stringify(v === undefined ? null : v);
}

function hasOwn(o, k) {
  return Object.prototype.hasOwnProperty.call(o, k);
}

// Whether the attempt's run recorded other outputs than the original run: a
// case of the original whose output the attempt changed or did not record.
// Cases that a re-run of the unchanged code did not reproduce are not
// compared (validation leaves them out too). An attempt that recorded no
// outputs (an answer refused before it ran, a run that recorded nothing)
// tells nothing.
function outputsChanged(a, d) {
  var mine = asObject(a.outputs);
  if (!Object.keys(mine).length) return false;
  var orig = asObject(d.original_outputs);
  var rerun = d.original !== undefined && d.original !== null ? asObject(asObject(d.original).outputs) : null;
  return Object.keys(orig).some(function (k) {
    var want = canonical(orig[k]);
    if (rerun && (!hasOwn(rerun, k) || canonical(rerun[k]) !== want)) return false;
    return !hasOwn(mine, k) || canonical(mine[k]) !== want;
  });
}

// Why an attempt was rejected, as its record says it: each failure record
// the attempt carries (a recorded case that differs, a generated test that
// failed, the lines-of-code rule, an answer refused before it ran: a record
// may hold only its reason) as its reason text, and, for a rejected attempt
// whose recorded outputs differ from the original's where no failure record
// names a recorded case already, that line.
function failureTexts(a, d) {
  a = asObject(a);
  d = asObject(d);
  var list = Array.isArray(a.failures) ? a.failures : [];
  var orig = asObject(d.original_outputs);
  var namesCase = false;
  var texts = list.map(function (r) {
    r = asObject(r);
    if (typeof r.test_id === 'string' && hasOwn(orig, r.test_id)) namesCase = true;
    if (typeof r.reason === 'string' && r.reason) return r.reason;
    return String(r.test_id === undefined || r.test_id === null ? '' : r.test_id) + ': expected ' +
      JSON.stringify(r.expected === undefined ? null : r.expected) + ', got ' +
      JSON.stringify(r.actual === undefined ? null : r.actual);
  });
  if (a.condition !== 'accepted' && !namesCase && outputsChanged(a, d)) texts.push('The attempt changed results.');
  return texts;
}

function reasonColumn(cond, points, emptyText, failures) {
  var label = cond === 'accepted' ? 'Why it passed' : 'Why it failed';
  failures = failures || [];
  var inner = failures.map(function (t) {
    return '<div class="reason-bubble failure-reason">' + esc(t) + '</div>';
  }).join('');
  if (points.length) inner += reasonBubbles(points);
  else if (!failures.length) inner = '<em>' + esc(emptyText) + '</em>';
  return '<div class="code-col"><div class="code-label">' + label + '</div>' +
    '<div class="reason-placeholder">' + inner + '</div></div>';
}

function statCard(cls, value, label, sub) {
  return '<div class="' + cls + '"><div class="stat-value">' + esc(value) + '</div>' +
    '<div class="stat-label">' + esc(label) + '</div>' +
    (sub ? '<div class="stat-sub">' + esc(sub) + '</div>' : '') + '</div>';
}

// ---- per-function facts -------------------------------------------------

// The targets not attempted, each with its reason: those the run summary
// lists, and those whose validation record says why (the unchanged code's
// re-run left nothing to judge a rewrite by). They get no card: nothing of
// them was refused or accepted.
var NOT_ATTEMPTED = {};
(Array.isArray(RUN_SUMMARY.targets_not_attempted) ? RUN_SUMMARY.targets_not_attempted : []).forEach(function (t) {
  t = asObject(t);
  if (typeof t['function'] === 'string') NOT_ATTEMPTED[t['function']] = t.reason;
});
Object.keys(VALIDATION).forEach(function (fq) {
  var why = asObject(VALIDATION[fq]).not_attempted;
  if (typeof why === 'string' && !Object.prototype.hasOwnProperty.call(NOT_ATTEMPTED, fq)) NOT_ATTEMPTED[fq] = why;
});
var FQS = Object.keys(VALIDATION).filter(function (fq) {
  var d = asObject(VALIDATION[fq]);
  if (typeof d.not_attempted === 'string') return false;
  return !(Object.prototype.hasOwnProperty.call(NOT_ATTEMPTED, fq) && !(Array.isArray(d.attempts) && d.attempts.length));
}).sort();
var NOT_ATTEMPTED_FQS = Object.keys(NOT_ATTEMPTED).sort();
var TEST_KEYS = Object.keys(TEST_DATA);

// The recording names a method with its class (pkg.mod.Cls.meth) while the
// validation records may name it by its module (pkg.mod.meth): the one
// recorded name that adds a single class part between the two is the
// method's, when the exact name is not recorded.
function testDataKey(fq) {
  if (Object.prototype.hasOwnProperty.call(TEST_DATA, fq)) return fq;
  var parts = fq.split('.');
  if (parts.length < 2) return null;
  var prefix = parts.slice(0, -1).join('.') + '.';
  var suffix = '.' + parts[parts.length - 1];
  var found = TEST_KEYS.filter(function (k) {
    if (k.length <= prefix.length + suffix.length || !k.startsWith(prefix) || !k.endsWith(suffix)) return false;
    return k.slice(prefix.length, k.length - suffix.length).indexOf('.') < 0;
  });
  return found.length === 1 ? found[0] : null;
}

function describe(fq) {
  var d = asObject(VALIDATION[fq]);
  var attempts = Array.isArray(d.attempts) ? d.attempts : [];
  var last = attempts.length ? asObject(attempts[attempts.length - 1]) : null;
  var cond = last ? (last.condition === undefined || last.condition === null ? 'unknown' : String(last.condition))
                  : 'unknown';
  var parts = fq.split('.');
  var dataKey = testDataKey(fq);
  var fnData = dataKey === null ? {} : asObject(TEST_DATA[dataKey]);
  var cases = Array.isArray(fnData.cases) ? fnData.cases : [];
  var newLines = null;
  if (last) newLines = Array.isArray(last.code) ? locNoComments(last.code) : last.loc_no_comments;
  var origTime = isNum(d.original_avg_ms_local) ? d.original_avg_ms_local
    : mean(cases.map(function (c) { return asObject(c).function_time_ms; }));
  var timings = asObject(d.refactored_timings);
  return {
    fq: fq,
    d: d,
    attempts: attempts,
    last: last,
    cond: cond,
    name: parts[parts.length - 1],
    module: parts.slice(0, -1).join('.'),
    group: parts.slice(0, -2).join('.'),
    origLines: locNoComments(Array.isArray(d.original_code) ? d.original_code : []),
    newLines: newLines,
    origTime: origTime,
    newTime: mean(Object.keys(timings).map(function (k) { return timings[k]; })),
    cases: cases,
    timings: timings,
    hasTests: cases.length > 0
  };
}

var FUNCS = FQS.map(describe);

// ---- refactoring statistics ----------------------------------------------

function renderStats() {
  var grid = document.getElementById('refactor-stats');
  if (!grid) return;
  var speed = FQS.some(function (fq) {
    var v = asObject(VALIDATION[fq]).original_avg_ms_local;
    return v !== undefined && v !== null;
  });
  var accepted = 0, rejected = 0, locSaved = 0, origTotal = 0, newTotal = 0, timed = 0;
  FUNCS.forEach(function (f) {
    if (!f.last) return;
    if (f.cond === 'accepted') {
      accepted++;
      if (isNum(f.newLines)) locSaved += f.origLines - f.newLines;
      if (isNum(f.origTime) && isNum(f.newTime)) {
        origTotal += f.origTime;
        newTotal += f.newTime;
        timed++;
      }
    } else {
      rejected++;
    }
  });
  var saved = origTotal - newTotal;
  var pct = origTotal > 0 ? saved / origTotal * 100 : 0;
  var testable = LAUNCHSCAN.testable;
  var html = statCard('stat-card green', accepted, 'Accepted') +
    statCard('stat-card red', rejected, 'Rejected') +
    statCard('stat-card', FQS.length, 'Total Attempted', (testable ? testable : '\u2014') + ' testable in repo');
  if (NOT_ATTEMPTED_FQS.length) html += statCard('stat-card', NOT_ATTEMPTED_FQS.length, 'Not Attempted', 'each with its reason below');
  if (speed) {
    html += statCard('stat-card green', saved > 0 ? '-' + Math.round(saved) + ' ms' : '\u2014', 'Total Time Saved',
                     'summed across ' + timed + ' accepted functions');
    html += statCard('stat-card green', pct > 0 ? '-' + pct.toFixed(1) + '%' : '\u2014', 'Time Reduction',
                     'weighted avg across accepted functions');
  } else {
    // Lines saved as a count: a saving is positive and green, growth negative and red.
    html += statCard(locSaved < 0 ? 'stat-card red' : 'stat-card green', String(locSaved), 'LOC Saved',
                     'across accepted functions');
  }
  grid.innerHTML = html;
}

// ---- sidebar --------------------------------------------------------------

var CARDS = [];
var LINKS = [];

function openCard(fq) {
  var card = document.getElementById('card-' + fq);
  if (!card) return;
  card.classList.add('open');
  card.scrollIntoView({ behavior: 'smooth', block: 'start' });
}

function renderSidebar() {
  var list = document.getElementById('fn-list');
  if (!list) return;
  var sections = {};
  var order = [];
  FUNCS.forEach(function (f) {
    if (!Object.prototype.hasOwnProperty.call(sections, f.group)) {
      var section = document.createElement('div');
      section.className = 'sidebar-section';
      section.innerHTML = '<div class="sidebar-module">' + esc(f.group) + '</div>';
      sections[f.group] = section;
      order.push(section);
    }
    var link = document.createElement('a');
    link.className = 'sidebar-fn ' + condClass(f.cond);
    link.href = '#';
    link.title = f.fq;
    link.dataset.fq = f.fq;
    link.textContent = f.name;
    link.addEventListener('click', function (e) {
      e.preventDefault();
      openCard(f.fq);
    });
    sections[f.group].appendChild(link);
    LINKS.push(link);
  });
  order.forEach(function (section) { list.appendChild(section); });
}

// ---- cards ----------------------------------------------------------------

// A recorded value (its repr) as markup whose lines break only between the
// entries of the value: after a comma and the white space that follows it,
// outside a quoted string. Each piece between two such places is kept on
// one line, so that neither a string ('2024-01-15', 'user-42', a UUID, a
// string holding ", ") nor a number is ever split: a reader would see
// entries that are not there. A quote without its closing partner is an
// ordinary character.
function valuePieces(v) {
  var s = String(v === undefined || v === null ? '' : v);
  var html = '';
  var start = 0;
  var i = 0;
  // A quote found without its partner has none further on either: it is
  // not looked for again (a long text of stray quotes stays one pass).
  var unclosed = {};
  function piece(end) {
    if (end > start) html += '<span class="io-part">' + esc(s.slice(start, end)) + '</span>';
  }
  while (i < s.length) {
    var c = s.charAt(i);
    if ((c === "'" || c === '"') && !unclosed[c]) {
      var close = findClose(s, i + 1, c);
      if (close < 0) unclosed[c] = true;
      i = close < 0 ? i + 1 : close + 1;
      continue;
    }
    if (c === ',' && /\s/.test(s.charAt(i + 1))) {
      piece(i + 1);
      var j = i + 1;
      while (j < s.length && /\s/.test(s.charAt(j))) j++;
      html += esc(s.slice(i + 1, j));  // the place a line may break
      start = i = j;
      continue;
    }
    i++;
  }
  piece(s.length);
  return html;
}

function testTable(f) {
  var rows = f.cases.map(function (c, i) {
    c = asObject(c);
    function entries(o) {
      o = asObject(o);
      return Object.keys(o).map(function (k) {
        // The name is held to the start of its value by a no-break space.
        return '<span class="io-name"><b>' + esc(k) + '</b>:\u00a0</span>' + valuePieces(o[k]);
      }).join('<br>');
    }
    var orig = c.function_time_ms;
    var neu = Object.prototype.hasOwnProperty.call(f.timings, c.case) ? f.timings[c.case] : null;
    var time = (isNum(orig) ? orig.toFixed(2) + ' ms' : '\u2014') + ' \u2192 ' +
      (isNum(neu) ? neu.toFixed(2) + ' ms' : '\u2014');
    if (isNum(orig) && isNum(neu) && orig > 0) {
      var pct = percentChange(orig, neu);
      time += ' <span class="delta ' + (neu <= orig ? 'save' : 'grow') + '">' + (neu > orig ? '+' : '') + pct +
        '%</span>';
    }
    return '<tr><td>' + (i + 1) + '</td><td>' + entries(c.inputs) + '</td><td>' + entries(c.outputs) +
      '</td><td>' + time + '</td></tr>';
  });
  return '<table class="test-table"><thead><tr><th>#</th><th>Inputs</th><th>Outputs</th>' +
    '<th>Time (orig \u2192 new)</th></tr></thead><tbody>' + rows.join('') + '</tbody></table>';
}

function attemptsHtml(f) {
  if (f.attempts.length <= 1) return '';
  var showText = '\u25bc Show ' + f.attempts.length + ' attempt(s)';
  var items = f.attempts.map(function (a, i) {
    a = asObject(a);
    var cond = a.condition === undefined || a.condition === null ? 'unknown' : String(a.condition);
    var points = Array.isArray(a.explanation) ? a.explanation : [];
    return '<div class="attempt-item"><div class="attempt-header">' + badge(cond) + ' Attempt ' + (i + 1) +
      (isNum(a.loc_no_comments) ? ' <span class="pill">' + esc(a.loc_no_comments) + ' LOC</span>' : '') +
      '</div><div class="code-grid">' + codeBlock(a.code, 'Code') +
      reasonColumn(cond, points, 'No explanation available.', failureTexts(a, f.d)) + '</div></div>';
  });
  return '<div class="attempts-toggle" data-show="' + esc(showText) + '">' + esc(showText) + '</div>' +
    '<div class="attempts-list">' + items.join('') + '</div>';
}

function renderCard(f) {
  var card = document.createElement('div');
  var cls = condClass(f.cond);
  card.className = 'fn-card ' + cls;
  card.id = 'card-' + f.fq;
  card.dataset.fq = f.fq;
  card.dataset.cond = f.cond;

  var testBtn = f.hasTests
    ? '<button type="button" class="btn-sm test-btn" title="Show test cases">Test data \u2193</button>'
    : '<button type="button" class="btn-sm test-btn" title="No test data" disabled>Test data \u2013</button>';
  var header = '<div class="fn-header"><div class="fn-title"><span class="fn-module">' + esc(f.module) +
    '</span><span class="fn-name">.' + esc(f.name) + '</span></div><div class="fn-meta">' + badge(f.cond) +
    locPill(f.origLines, f.newLines) + timePill(f.origTime, f.newTime) + testBtn +
    '<span class="chevron">\u25b6</span></div></div>';

  var lastPoints = f.last && Array.isArray(f.last.explanation) ? f.last.explanation : [];
  var lastFailures = f.last ? failureTexts(f.last, f.d) : [];
  var grid = '<div class="code-grid">' + codeBlock(f.d.original_code, 'Original') +
    codeBlock(f.last ? f.last.code : [], 'Refactored') +
    (lastPoints.length || lastFailures.length ? reasonColumn(f.cond, lastPoints, '', lastFailures) : '') + '</div>';

  card.innerHTML = header + '<div class="fn-body">' + grid + attemptsHtml(f) +
    '<div class="test-panel"><div class="test-panel-inner"></div></div></div>';

  card.querySelector('.fn-header').addEventListener('click', function (e) {
    if (e.target.closest('.test-btn')) return;
    card.classList.toggle('open');
  });

  var toggle = card.querySelector('.attempts-toggle');
  if (toggle) {
    toggle.addEventListener('click', function () {
      var list = card.querySelector('.attempts-list');
      var open = list.classList.toggle('open');
      toggle.textContent = open ? '\u25b2 Hide attempts' : toggle.dataset.show;
    });
  }

  if (f.hasTests) {
    var btn = card.querySelector('.test-btn');
    var panel = card.querySelector('.test-panel');
    btn.addEventListener('click', function (e) {
      e.stopPropagation();
      card.classList.add('open');
      var open = panel.classList.toggle('open');
      if (open && !panel.dataset.loaded) {
        panel.dataset.loaded = '1';
        panel.querySelector('.test-panel-inner').innerHTML = testTable(f);
      }
      btn.textContent = open ? 'Test data \u2191' : 'Test data \u2193';
    });
  }
  return card;
}

function renderCards() {
  var box = document.getElementById('fn-cards');
  if (!box) return;
  var frag = document.createDocumentFragment();
  FUNCS.forEach(function (f) {
    var card = renderCard(f);
    CARDS.push(card);
    frag.appendChild(card);
  });
  box.appendChild(frag);
}

// The targets not attempted, under the cards: each name with its reason.
function renderNotAttempted() {
  var box = document.getElementById('fn-cards');
  if (!box || !NOT_ATTEMPTED_FQS.length) return;
  var part = document.createElement('div');
  part.id = 'not-attempted';
  part.innerHTML = '<h3>Not Attempted <span class="cnt">' + NOT_ATTEMPTED_FQS.length + '</span></h3>' +
    '<p class="section-meta">These targets were not rewritten: nothing could judge a rewrite of them.</p>' +
    '<ul class="not-attempted-list">' + NOT_ATTEMPTED_FQS.map(function (fq) {
      var why = NOT_ATTEMPTED[fq];
      return '<li data-fq="' + esc(fq) + '"><code>' + esc(fq) + '</code>: <span class="reason">' +
        esc(why === undefined || why === null ? '' : why) + '</span></li>';
    }).join('') + '</ul>';
  box.parentNode.appendChild(part);
}

// ---- filter and search ------------------------------------------------------

var currentFilter = 'all';

// The line under the cards that says when the search or filter hides every card.
function showNoMatch(text) {
  var box = document.getElementById('fn-cards');
  if (!box) return;
  var note = document.getElementById('no-match');
  if (!note) {
    note = document.createElement('p');
    note.id = 'no-match';
    note.className = 'placeholder-box';
    box.parentNode.insertBefore(note, box.nextSibling);
  }
  note.textContent = text;
  note.hidden = !text;
}

function linkCondition(link) {
  if (link.classList.contains('accepted')) return 'accepted';
  if (link.classList.contains('rejected')) return 'rejected';
  return 'unknown';
}

function applyFilter() {
  var input = document.getElementById('search-input');
  var q = input ? input.value.toLowerCase() : '';
  var counts = { all: 0, accepted: 0, rejected: 0 };
  function matches(fq, cond) {
    var searchOk = !q || fq.toLowerCase().indexOf(q) >= 0;
    return { search: searchOk, shown: searchOk && (currentFilter === 'all' || cond === currentFilter) };
  }
  var shown = 0;
  CARDS.forEach(function (card) {
    var cond = card.dataset.cond;
    var m = matches(card.dataset.fq, cond);
    if (m.search) {
      counts.all++;
      if (cond === 'accepted') counts.accepted++;
      else counts.rejected++;
    }
    if (m.shown) shown++;
    card.classList.toggle('hidden', !m.shown);
  });
  // A search that matches only cards the filter hides says so.
  var noMatch = '';
  if (CARDS.length && !shown) {
    if (!q) noMatch = 'No function with this outcome.';
    else if (counts.all) noMatch = 'No function with this outcome matches \u201c' + input.value + '\u201d.';
    else noMatch = 'No function matches \u201c' + input.value + '\u201d.';
  }
  showNoMatch(noMatch);
  LINKS.forEach(function (link) {
    link.classList.toggle('hidden', !matches(link.dataset.fq, linkCondition(link)).shown);
  });
  document.querySelectorAll('.filter-btn').forEach(function (btn) {
    var cnt = btn.querySelector('.cnt');
    if (cnt) cnt.textContent = String(counts[btn.dataset.filter] || 0);
  });
}

function wireFilters() {
  var buttons = document.querySelectorAll('.filter-btn');
  buttons.forEach(function (btn) {
    btn.addEventListener('click', function () {
      currentFilter = btn.dataset.filter;
      buttons.forEach(function (b) { b.classList.toggle('active', b === btn); });
      applyFilter();
    });
  });
  var input = document.getElementById('search-input');
  if (input) input.addEventListener('input', applyFilter);
}

renderStats();
renderSidebar();
renderCards();
renderNotAttempted();
wireFilters();
applyFilter();

// Colouring comes last, and only when the highlighter has loaded: without
// it (no network, a refused download) the page works the same. Its scripts
// are deferred: they run once the page is parsed, after everything above,
// and the document's DOMContentLoaded follows them whether they loaded or
// failed. Nothing waits for them: a download that hangs only leaves the
// code uncoloured for as long as it hangs.
function colourCode() {
  if (window.hljs && typeof window.hljs.highlightAll === 'function') {
    try {
      window.hljs.highlightAll();
    } catch (e) {
      // The page is complete without colouring.
    }
  }
}
if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', colourCode);
} else {
  colourCode();
}
