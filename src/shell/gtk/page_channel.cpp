/*
 * Supplies the two injected scripts and both directions of the "<event>\n<payload>" message
 * format. Text the relay posted is split by parse_page_messages into views that point into it,
 * each pair checked by name and non-empty payload. Outgoing events are built by
 * page_delivery_script into one call to the page world's dispatcher, with append_js_string_body
 * escaping each message into a double-quoted literal. is_valid_event_name accepts the same
 * characters as the NAME pattern in the page API script, so both sides agree on names. Nothing
 * here keeps state.
 */
#include "shell/gtk/page_channel.h"

#include "support/plain_runs.h"

#include <cstdint>

namespace tolvek::gtk {

namespace {

// Runs in the page's world, top frame of allowed pages only. The page sees only this API and the
// shell's dispatcher below.
constexpr std::string_view k_page_api = R"JS((() => {
  if (window.__TOLVEK__) return;
  const EMIT = 'tolvek-shell:emit';
  const NAME = /^[A-Za-z0-9\-\/:_]+$/;
  const listeners = new Map();
  const dispatchEvent = EventTarget.prototype.dispatchEvent;
  const checkName = (event) => {
    if (typeof event !== 'string' || !NAME.test(event))
      throw new TypeError('invalid event name: ' + String(event));
  };
  // Messages both ways are "<event>\n<payload as JSON text>": one string, no second encoding.
  const deliver = (text) => {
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
  };
  // The shell's deliveries call this straight from a script evaluated in this world: no DOM event
  // between worlds, which costs more than the rest of the delivery. It can neither be replaced nor
  // seen by enumeration; a page calling it reaches only its own listeners.
  Object.defineProperty(window, '__TOLVEK_DELIVER__', {
    value: (...texts) => { for (const text of texts) deliver(text); },
    enumerable: false, writable: false, configurable: false,
  });
  // The first message of a task leaves at once; the others of that task follow together at its
  // end, one line pair each (JSON.stringify never writes a line feed, so the lines cannot be
  // mistaken), up to about a mebibyte of text: a long message goes on in a post of its own. The
  // shell works on the first while the page goes on, and a burst costs one post more, not one each.
  const later = queueMicrotask;
  const SHARED_POST_LENGTH = 1048576;
  let outgoing = null;
  let opened = false;
  const post = (text) => dispatchEvent.call(document, new CustomEvent(EMIT, { detail: text }));
  const send = () => {
    if (outgoing === null) return;
    const text = outgoing;
    outgoing = null;
    post(text);
  };
  const close = () => { opened = false; send(); };
  const api = {
    emit(event, payload) {
      return new Promise((resolve) => {
        checkName(event);
        const text = JSON.stringify(payload === undefined ? null : payload);
        if (typeof text !== 'string') throw new TypeError('payload cannot be sent as JSON');
        const message = event + '\n' + text;
        if (!opened) {
          opened = true;
          later.call(window, close);
          post(message);
        } else {
          if (outgoing !== null && outgoing.length + message.length > SHARED_POST_LENGTH) send();
          outgoing = outgoing === null ? message : outgoing + '\n' + message;
        }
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
// Only the way out goes through it; deliveries are evaluated in the page's world.
constexpr std::string_view k_relay = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.tolvekShell;
  if (!handler) return;
  // The engine hands a string over as UTF-8 and cuts it short at half a surrogate pair. Text the
  // page wrote itself (JSON.stringify never leaves one) goes on with each half as the escape
  // JSON.stringify writes for it; after an odd run of backslashes, where the text is no JSON
  // either way, as U+FFFD.
  const LONE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;
  const escapeLoneHalves = (text) => text.replace(LONE, (half, at) => {
    let slashes = 0;
    while (slashes < at && text[at - slashes - 1] === '\\') slashes++;
    return slashes % 2 ? '\ufffd' : '\\u' + half.charCodeAt(0).toString(16);
  });
  document.addEventListener('tolvek-shell:emit', (e) => {
    if (typeof e.detail !== 'string') return;
    const text = e.detail.isWellFormed() ? e.detail : escapeLoneHalves(e.detail);
    try { handler.postMessage(text); } catch (_) {}
  });
})();
)JS";

// True when none of the eight bytes needs a look: no control, DEL, '"', '\\' or 0xe2 (the lead
// byte of U+2028 and U+2029).
bool plain_word(std::uint64_t w)
{
    using namespace plain_runs;
    return !has_control(w) && !has_byte(w, '"') && !has_byte(w, '\\') && !has_byte(w, 0x7f) && !has_byte(w, 0xe2);
}

// The byte-by-byte counterpart of plain_word, and it must reject the same bytes, so a run ends at
// the same byte however it is scanned. Bytes from 0x80 up other than 0xe2 pass, so UTF-8 text is
// copied unchanged.
bool plain_byte(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\' && c != 0x7f && c != 0xe2; }

// Appends `text` as the body of a double-quoted JavaScript string literal (no quotes). Runs of
// ordinary bytes are found eight at a time and copied whole. Line terminators and controls are
// escaped, so nothing can end the literal early.
void append_js_string_body(std::string& out, std::string_view text)
{
    static constexpr char k_hex[] = "0123456789abcdef";
    std::size_t const n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // text[i, run) is copied whole; the byte at run, if there is one, is one that plain_byte
        // rejects and is handled below.
        std::size_t const run = plain_runs::run_end(text, i, plain_word, plain_byte);
        out.append(text.data() + i, run - i);
        i = run;
        if (i == n)
            break;
        auto const c = static_cast<unsigned char>(text[i]);
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8 and are line terminators in
        // JavaScript source, so they become escapes. Any other 0xe2 byte is copied alone: for "€"
        // (E2 82 AC) the E2 goes out here and 82 AC join the next plain run.
        if (c == 0xe2) {
            // i + 2 < n makes sure both following bytes exist; an E2 80 cut short at the end of
            // the text is copied as it is.
            if (i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80
                && (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
                out.append(static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029");
                i += 3;
            } else {
                out.push_back(text[i]);
                ++i;
            }
            continue;
        }
        // A '\n' becomes the two characters \n, so the literal's value still holds the line feed
        // the page's dispatcher splits on.
        if (c == '"')
            out.append("\\\"");
        else if (c == '\\')
            out.append("\\\\");
        else if (c == '\n')
            out.append("\\n");
        else if (c == '\r')
            out.append("\\r");
        else {
            char const unicode[6] = { '\\', 'u', '0', '0', k_hex[c >> 4], k_hex[c & 0xf] };
            out.append(unicode, sizeof unicode);
        }
        ++i;
    }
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
    // A byte of 0x80 or more matches none of the ranges, whether char is signed or not, so names
    // are ASCII only.
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/'
            || c == ':' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// Pairs are taken by position, so a refused pair still uses up its two lines and the pairs after
// it stay aligned. For "a\n\nb\n2", "a" has an empty payload and is skipped, and then "b" with "2"
// is kept.
std::vector<PageEventRef> parse_page_messages(std::string_view text)
{
    std::vector<PageEventRef> messages;
    while (!text.empty()) {
        auto const cut = text.find('\n');
        // A trailing name with no line feed after it has no payload and is dropped.
        if (cut == std::string_view::npos)
            break;
        auto const event = text.substr(0, cut);
        auto rest = text.substr(cut + 1);
        auto const end = rest.find('\n');
        // With no further line feed, substr(0, npos) takes the rest of the text, so the last
        // payload needs no line feed after it.
        auto const payload = rest.substr(0, end);
        if (is_valid_event_name(event) && !payload.empty())
            messages.push_back(PageEventRef { event, payload });
        if (end == std::string_view::npos)
            break;
        text = rest.substr(end + 1);
    }
    return messages;
}

std::optional<std::string> page_delivery_script(std::span<PageEventRef const> events)
{
    // Each message "<event>\n<payload>" is written escaped straight into the script as one argument:
    // an event name needs no escape and the line feed is "\n". Reserved once for what large replies
    // are, almost all Base64, which needs no escape; text with many escapes grows the buffer as it
    // goes.
    static constexpr std::string_view k_head = "window.__TOLVEK_DELIVER__ && window.__TOLVEK_DELIVER__(";
    static constexpr std::string_view k_tail = ");";
    // Sizes the script before writing it. Each event adds 6: an opening quote, ", " between
    // arguments, the two characters of \n and a closing quote. The payload gets a sixteenth more
    // for escapes. For "ping" with a 32-byte payload that is 4 + 6 + 32 + 2 = 44.
    std::size_t size = k_head.size() + k_tail.size();
    std::size_t count = 0;
    for (auto const& e : events) {
        // This filter must match the one in the writing loop, so the count and the arguments
        // written agree.
        if (!is_valid_event_name(e.event) || e.payload_json.empty())
            continue;
        size += e.event.size() + 6 + e.payload_json.size() + e.payload_json.size() / 16;
        ++count;
    }
    // With no valid event, no script is returned and nothing is evaluated in the page.
    if (count == 0)
        return std::nullopt;
    std::string script;
    script.reserve(size);
    script.append(k_head);
    bool first = true;
    for (auto const& e : events) {
        if (!is_valid_event_name(e.event) || e.payload_json.empty())
            continue;
        // Only the first argument opens with a bare quote. A valid name needs no escape, so it is
        // written as is. ("ping", {"a":1}) gives window.__TOLVEK_DELIVER__ &&
        // window.__TOLVEK_DELIVER__("ping\n{\"a\":1}");
        script.append(first ? "\"" : ", \"").append(e.event).append("\\n");
        append_js_string_body(script, e.payload_json);
        script.push_back('"');
        first = false;
    }
    script.append(k_tail);
    return script;
}

std::optional<std::string> page_delivery_script(std::string_view event, std::string_view payload_json)
{
    // The views in `one` stay valid because the span is used only within this call.
    PageEventRef const one { event, payload_json };
    return page_delivery_script(std::span(&one, 1));
}

} // namespace tolvek::gtk
