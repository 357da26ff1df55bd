#include "shell/gtk/page_channel.h"

#include <nlohmann/json.hpp>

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
  document.addEventListener(DELIVER, (e) => {
    let message;
    try { message = JSON.parse(String(e.detail)); } catch (_) { return; }
    if (!message || typeof message.event !== 'string' || typeof message.payload !== 'string') return;
    const handlers = listeners.get(message.event);
    if (!handlers) return;
    let payload;
    try { payload = JSON.parse(message.payload); } catch (_) { return; }
    for (const handler of Array.from(handlers)) {
      try { handler({ event: message.event, payload }); }
      catch (error) { setTimeout(() => { throw error; }, 0); }
    }
  });
  const api = {
    emit(event, payload) {
      return new Promise((resolve) => {
        checkName(event);
        const text = JSON.stringify(payload === undefined ? null : payload);
        if (typeof text !== 'string') throw new TypeError('payload cannot be sent as JSON');
        dispatchEvent.call(document, new CustomEvent(EMIT, { detail: JSON.stringify({ event, payload: text }) }));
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

bool is_json(std::string_view text)
{
    return nlohmann::json::accept(text);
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
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    auto event = value.find("event");
    auto payload = value.find("payload");
    if (event == value.end() || payload == value.end() || !event->is_string() || !payload->is_string())
        return std::nullopt;
    PageMessage message { event->get<std::string>(), payload->get<std::string>() };
    if (!is_valid_event_name(message.event) || !is_json(message.payload_json))
        return std::nullopt;
    return message;
}

std::optional<std::string> page_delivery_script(std::string_view event, std::string_view payload_json)
{
    if (!is_valid_event_name(event) || !is_json(payload_json))
        return std::nullopt;
    nlohmann::json message = { { "event", std::string(event) }, { "payload", std::string(payload_json) } };
    // The payload is JSON text that may hold any bytes the caller had; replace what is not UTF-8.
    auto const text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto const literal = nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    return "window.__tolvekDeliver && window.__tolvekDeliver(" + literal + ");";
}

} // namespace tolvek::gtk
