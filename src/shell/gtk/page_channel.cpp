#include "shell/gtk/page_channel.h"


namespace tolvek::gtk {

namespace {

// Runs in the page's world, top frame of allowed pages only. The page sees only this API.
constexpr std::string_view k_page_api = R"JS((() => {
  if (window.__TOLVEK__) return;
  const EMIT = 'tolvek-shell:emit';
  const DELIVER = 'tolvek-shell:event';
  const NAME = /^[A-Za-z0-9\-\/:_]+$/;
  const listeners = new Map();
  const dispatchEvent = EventTarget.prototype.dispatchEvent;
  const checkName = (event) => {
    if (typeof event !== 'string' || !NAME.test(event))
      throw new TypeError('invalid event name: ' + String(event));
  };
  // Messages both ways are "<event>\n<payload as JSON text>": one string, no second encoding.
  document.addEventListener(DELIVER, (e) => {
    const text = e.detail;
    if (typeof text !== 'string') return;
    const cut = text.indexOf('\n');
    if (cut <= 0) return;
    const event = text.slice(0, cut);
    const handlers = listeners.get(event);
    if (!handlers) return;
    let payload;
    try { payload = JSON.parse(text.slice(cut + 1)); } catch (_) { return; }
    for (const handler of Array.from(handlers)) {
      try { handler({ event, payload }); }
      catch (error) { setTimeout(() => { throw error; }, 0); }
    }
  });
  const api = {
    emit(event, payload) {
      return new Promise((resolve) => {
        checkName(event);
        const text = JSON.stringify(payload === undefined ? null : payload);
        if (typeof text !== 'string') throw new TypeError('payload cannot be sent as JSON');
        dispatchEvent.call(document, new CustomEvent(EMIT, { detail: event + '\n' + text }));
        resolve();
      });
    },
    listen(event, handler) {
      return new Promise((resolve) => {
        checkName(event);
        if (typeof handler !== 'function') throw new TypeError('handler must be a function');
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event).add(handler);
        resolve(() => api.unlisten(event, handler));
      });
    },
    unlisten() {
      return Promise.reject(new Error('not allowed: unlisten'));
    },
  };
  Object.defineProperty(window, '__TOLVEK__', { value: Object.freeze(api), writable: false, configurable: false });
})();
)JS";

// Runs in the isolated world, top frame of allowed pages only: the one holder of the message handler.
constexpr std::string_view k_relay = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.tolvekShell;
  if (!handler) return;
  document.addEventListener('tolvek-shell:emit', (e) => {
    if (typeof e.detail !== 'string') return;
    try { handler.postMessage(e.detail); } catch (_) {}
  });
  window.__tolvekDeliver = (text) => {
    document.dispatchEvent(new CustomEvent('tolvek-shell:event', { detail: text }));
  };
})();
)JS";

// Appends `text` as a double-quoted JavaScript string literal. One pass; runs of ordinary bytes are
// copied whole. Line terminators and controls are escaped, so nothing can end the literal early.
void append_js_string_literal(std::string& out, std::string_view text)
{
    static constexpr char k_hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    auto flush = [&](std::size_t end) {
        out.append(text.data() + run, end - run);
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const c = static_cast<unsigned char>(text[i]);
        char const* escape = nullptr;
        char unicode[7] = {};
        std::size_t skip = 0;
        if (c == '"')
            escape = "\\\"";
        else if (c == '\\')
            escape = "\\\\";
        else if (c == '\n')
            escape = "\\n";
        else if (c == '\r')
            escape = "\\r";
        else if (c < 0x20 || c == 0x7f) {
            unicode[0] = '\\', unicode[1] = 'u', unicode[2] = '0', unicode[3] = '0';
            unicode[4] = k_hex[c >> 4], unicode[5] = k_hex[c & 0xf];
            escape = unicode;
        } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80
            && (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            escape = static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            skip = 2;
        }
        if (!escape)
            continue;
        flush(i);
        out.append(escape);
        i += skip;
        run = i + 1;
    }
    flush(text.size());
    out.push_back('"');
}

} // namespace

std::string_view page_api_script()
{
    return k_page_api;
}

std::string_view isolated_relay_script()
{
    return k_relay;
}

bool is_valid_event_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/'
            || c == ':' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

std::optional<PageMessage> parse_page_message(std::string_view text)
{
    auto const cut = text.find('\n');
    if (cut == std::string_view::npos)
        return std::nullopt;
    PageMessage message { std::string(text.substr(0, cut)), std::string(text.substr(cut + 1)) };
    if (!is_valid_event_name(message.event) || message.payload_json.empty())
        return std::nullopt;
    return message;
}

std::optional<std::string> page_delivery_script(std::string_view event, std::string_view payload_json)
{
    if (!is_valid_event_name(event) || payload_json.empty())
        return std::nullopt;
    static constexpr std::string_view k_head = "window.__tolvekDeliver && window.__tolvekDeliver(";
    std::string script;
    script.reserve(k_head.size() + event.size() + payload_json.size() + payload_json.size() / 16 + 16);
    script += k_head;
    std::string message;
    message.reserve(event.size() + 1 + payload_json.size());
    message.append(event).append(1, '\n').append(payload_json);
    append_js_string_literal(script, message);
    script += ");";
    return script;
}

} // namespace tolvek::gtk
