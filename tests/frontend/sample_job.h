// A small job drawn straight into the page (no scan): folders, files of
// several kinds, an item Google won't hand out; then the same job running and
// finished with failures. Page statements for PageTest::Eval/Exec bodies.
#pragma once

#include <string>

namespace solvane::testing {

// asSent(job): a job written as rows (NodeInfo objects, a first tick whose
// rows are objects) in the form the application sends it to the page: the
// nodes as columns, the tick's rows as columns.
inline constexpr const char* kAsSent = R"JS(
  const asSent = (job) => {
    const table = () => {
      const texts = [];
      return {texts, at: (t) => (texts.includes(t) ? texts.indexOf(t) : texts.push(t) - 1)};
    };
    const mimes = table();
    const reasons = table();
    const rows = job.nodes || [];
    const nodes = {count: rows.length, parent: [], depth: [], size: [], name: [], pathAt: [], path: [], mime: [],
                   mimes: mimes.texts, flags: [], reasons: reasons.texts};
    rows.forEach((r, i) => {
      nodes.parent.push(r.p);
      nodes.depth.push(r.d);
      nodes.size.push(r.s);
      nodes.name.push(r.n);
      // Only paths that aren't the parent's, '/' and the name.
      if (r.path !== (r.p >= 0 && r.p < i ? rows[r.p].path + '/' + r.n : r.n)) {
        nodes.pathAt.push(i);
        nodes.path.push(r.path);
      }
      nodes.mime.push(mimes.at(r.m));
      nodes.flags.push((r.f ? 1 : 0) | (r.na ? (1 + reasons.at(r.na)) << 1 : 0));
    });
    let tick = job.tick;
    if (tick && Array.isArray(tick.updates)) {
      const sts = table();
      const u = {i: [], st: [], statuses: sts.texts, d: [], s: [], sp: [], ei: [], e: [], ni: [], n: [], path: []};
      tick.updates.forEach((r, k) => {
        u.i.push(r.i);
        u.st.push(sts.at(r.st));
        u.d.push(r.d);
        u.s.push(r.s);
        u.sp.push(r.sp);
        if (r.e) {
          u.ei.push(k);
          u.e.push(r.e);
        }
        if (typeof r.n === 'string') {
          u.ni.push(k);
          u.n.push(r.n);
          u.path.push(r.path || '');
        }
      });
      tick = Object.assign({}, tick, {updates: u});
    }
    return Object.assign({}, job, {nodes, tick});
  };
)JS";

// A small job: folders, files of several kinds, an item Google won't hand out.
inline const std::string kLoadJob = std::string(kAsSent) + R"JS(
  const nodes = [
    {i: 0, p: -1, n: 'Project', f: true, s: -1, m: 'application/vnd.google-apps.folder', d: 0, path: 'Project'},
    {i: 1, p: 0, n: 'Photos', f: true, s: -1, m: 'application/vnd.google-apps.folder', d: 1, path: 'Project/Photos'},
    {i: 2, p: 1, n: 'beach.jpg', f: false, s: 2400000, m: 'image/jpeg', d: 2, path: 'Project/Photos/beach.jpg'},
    {i: 3, p: 1, n: 'clip.mp4', f: false, s: 48000000, m: 'video/mp4', d: 2, path: 'Project/Photos/clip.mp4'},
    {i: 4, p: 0, n: 'notes.pdf', f: false, s: 180000, m: 'application/pdf', d: 1, path: 'Project/notes.pdf'},
    {i: 5, p: 0, n: 'Plan', f: false, s: -1, m: 'application/vnd.google-apps.document', d: 1, path: 'Project/Plan'},
    {i: 6, p: 0, n: 'Survey', f: false, s: -1, m: 'application/vnd.google-apps.form', d: 1, path: 'Project/Survey',
     na: 'Google Forms have no downloadable file.'},
  ];
  const ups = [2, 3, 4, 5].map((i) => ({i, st: 'queued', d: 0, s: nodes[i].s, sp: 0}));
  ups.push({i: 6, st: 'na', d: 0, s: -1, sp: 0, e: 'Google Forms have no downloadable file.'});
  loadJob(asSent({title: 'Project', usingAPI: false, warnings: null, nodes, dir: '/tmp/Project',
    tick: {state: 'ready', speed: 0, limit: 0, parallel: 3, doneBytes: 0, totalBytes: 50580000, unknownSize: 1,
           percent: 0, eta: 0, etaApprox: false, elapsed: 0,
           files: {total: 4, done: 0, skipped: 0, failed: 0, active: 0, queued: 4, na: 1},
           updates: ups}}));
  return S.phase;
)JS";

// Run it after kLoadJob: Object.assign lays the new values over a copy of S.tick, so limit,
// parallel, totalBytes and unknownSize carry over from the loaded job. The figures agree with each
// other and should change together: the active rows' speeds, 3000000 and 200000, add up to
// 3200000; 26000000 of 50580000 bytes is 51 percent; the 24580000 bytes left take about 8 seconds
// at that speed. One done, two active and one queued make the total of 4, with the na item counted
// apart. Items 5 and 6 get no row because their status stays as loaded.
inline constexpr const char* kRunning = R"JS(
  applyTick(Object.assign({}, S.tick, {state: 'running', speed: 3200000, doneBytes: 26000000, percent: 51,
    eta: 8, elapsed: 9, files: {total: 4, done: 1, skipped: 0, failed: 0, active: 2, queued: 1, na: 1},
    updates: [{i: 2, st: 'done', d: 2400000, s: 2400000, sp: 0}, {i: 3, st: 'active', d: 23400000, s: 48000000,
               sp: 3000000}, {i: 4, st: 'active', d: 90000, s: 180000, sp: 200000}]}));
  return S.state;
)JS";

// Run it after kRunning, not straight after kLoadJob: the rows cover only items 3, 4 and 5, while
// files.done is 2, the other one being item 2, which kRunning marked done. doneBytes counts just
// the finished files, 2400000 + 48000000 = 50400000, without the 90000 bytes item 4 had when it
// failed. percent is 100 although that sum is 180000 short of totalBytes, and the state is 'done'
// despite the failures, which show only in files.failed and in the rows' e texts. Item 5 fails
// with its size still unknown (-1).
inline constexpr const char* kFailed = R"JS(
  applyTick(Object.assign({}, S.tick, {state: 'done', speed: 0, doneBytes: 50400000, percent: 100, eta: 0,
    elapsed: 20, files: {total: 4, done: 2, skipped: 0, failed: 2, active: 0, queued: 0, na: 1},
    updates: [{i: 3, st: 'done', d: 48000000, s: 48000000, sp: 0},
              {i: 4, st: 'failed', d: 90000, s: 180000, sp: 0, e: 'The connection was reset. Try again later.'},
              {i: 5, st: 'failed', d: 0, s: -1, sp: 0, e: 'Google refused the export of this document.'}]}));
  return S.state;
)JS";

}  // namespace solvane::testing
