/*
 * Holds the injected script as one raw string literal and hands out a view of it. Inside, each
 * poll resolves the badge path against the page address and fetches it with cookies; 401 or 403
 * sends a count of 0, any other status outside 200 to 299 sends nothing, and a body whose
 * data.pending is not a number is dropped. A failing emit never breaks the poll.
 */
#include "main/page_script.h"

namespace tolvek {

namespace {

// Plain ES2017, no dependencies: it runs before the page's own scripts, in the page's world.
constexpr std::string_view k_page_script = R"JS((function () {
  if (window.self !== window.top) return;
  if (window.__TOLVEK_DESKTOP__) return;
  window.__TOLVEK_DESKTOP__ = true;
  try { window.sessionStorage.setItem('tolvekDesktopShell', '1'); } catch (_) {}

  var emitBadge = function (pending) {
    var api = window.__TOLVEK__;
    if (!api || typeof api.emit !== 'function') return;
    try {
      Promise.resolve(api.emit('tolvek-badge', { pending: pending })).catch(function () {});
    } catch (_) {}
  };

  var poll = async function () {
    try {
      // Resolved against the page's own address, not the document's base (a <base> element may
      // name another origin).
      var address = new URL('/api/approvals/badge', window.location.href).href;
      var response = await fetch(address, { credentials: 'include' });
      if (response.status === 401 || response.status === 403) { emitBadge(0); return; }
      if (response.status < 200 || response.status > 299) return;
      var body = null;
      try { body = await response.json(); } catch (_) { body = null; }
      var count = body && body.data ? body.data.pending : null;
      if (typeof count === 'number') emitBadge(count);
    } catch (_) {}
  };

  setTimeout(poll, 5000);
  setInterval(poll, 60000);
})();
)JS";

} // namespace

// The view points at a constexpr literal with static storage, so callers may keep it for the whole
// run without copying.
std::string_view page_script()
{
    return k_page_script;
}

} // namespace tolvek
