/*
 * Builds the script that pages run and translates between its tagged JSON and trees of CefV8Value.
 * A call text is read by DecodeShimCall; a long one arrives ahead as a payload for
 * DecodeShimLongCall, and the short text that follows yields its id through ShimTakeId. Answers go
 * back through ShimHello, ShimResult or ShimException, whose member names the script looks for.
 * Apart from the script text, built once, nothing is kept between calls, so matching an id to its
 * text is left to the caller.
 */
#include "src/shim.h"

#include <json/json.h>

#include <cmath>
#include <memory>
#include <sstream>

namespace cef_internal {

// The script spells this marker out again as M, so the two must change together; the binding name
// and the address below are spliced in from their constants.
const char kShimMarker[] = "\x01tovel-bridge\x01";
const char kShimBinding[] = "__tovelBridgeSend";
const char kShimCallUrl[] = "https://bridge.tovel.internal/call";

// In the script, a text of 4096 characters or fewer is sent as it is; one of 5000 goes through the
// binding as {id, t} first, so that it is on its way before the synchronous {op: 'take', id} asks
// about it. One failed request turns viaXhr off, and the document uses the prompt from then on.
// Objects are copied two levels deep: of {a: {b: {c: 1}}}, b arrives empty.
std::string ShimScript() {
  // Kept small and self-contained: captured built-ins, so that a page that replaces
  // JSON or prompt later cannot change what the bridge sends.
  static const std::string kScript = std::string(R"JS((() => {
  const LONG = )JS") + std::to_string(kShimPromptText) + R"JS(;
  const M = '\u0001tovel-bridge\u0001';
  const P = window.prompt.bind(window);
  // The program's binding carries long call texts (a dialog's text is cut short); taken
  // off the window before any page script runs.
  const BN = ')JS" + std::string(kShimBinding) + R"JS(';
  const B = typeof window[BN] === 'function' ? window[BN].bind(window) : null;
  try { delete window[BN]; } catch (e) {}
  const J = JSON.stringify, R = JSON.parse, isArr = Array.isArray;
  const fns = new Map();
  let next = 1;
  const tag = (v, d) => {
    if (v === undefined) return {t: 'u'};
    if (v === null) return {t: 'n'};
    switch (typeof v) {
      case 'boolean': return {t: 'b', v};
      case 'number': return {t: 'd', v: Number.isFinite(v) ? v : String(v)};
      case 'string': return {t: 's', v};
      case 'function': { const id = next++; fns.set(id, v); return {t: 'f', v: id}; }
    }
    if (v instanceof Date) return {t: 'D', v: v.getTime()};
    if (isArr(v)) return d > 32 ? {t: 'o'} : {t: 'a', v: Array.from(v, (e) => tag(e, d + 1))};
    const o = {t: 'o', m: {}};
    if (d <= 1) for (const k of Object.keys(v)) o.m[k] = tag(v[k], d + 1);
    return o;
  };
  const untag = (x) => {
    if (!x || typeof x !== 'object') return undefined;
    switch (x.t) {
      case 'n': return null;
      case 'b': case 's': return x.v;
      case 'd': return typeof x.v === 'number' ? x.v : Number(x.v);
      case 'D': return new Date(x.v);
      case 'a': return isArr(x.v) ? x.v.map(untag) : undefined;
      case 'o': return {};
    }
    return undefined;
  };
  const doc = Date.now().toString(36) + Math.random().toString(36).slice(2);
  let seq = 0;
  // A synchronous request the program answers over DevTools costs a third of a dialog;
  // where it cannot be made (a page's connect-src policy, say) the dialog carries calls.
  const XU = ')JS" + std::string(kShimCallUrl) + R"JS(';
  const X = window.XMLHttpRequest, A = Reflect.apply;
  const xp = X && X.prototype, gd = Object.getOwnPropertyDescriptor;
  const xo = xp && xp.open, xs = xp && xp.send;
  const xst = xp && gd(xp, 'status').get, xrt = xp && gd(xp, 'responseText').get;
  let viaXhr = !!xp;
  const send = (t) => {
    if (viaXhr) {
      try {
        const x = new X();
        A(xo, x, ['POST', XU, false]);
        A(xs, x, [M + t]);
        if (A(xst, x, []) === 200) return A(xrt, x, []);
      } catch (e) {}
      viaXhr = false;
    }
    return P(M + t);
  };
  const ask = (o) => {
    let t = J(o);
    if (B && t.length > LONG) {
      const id = doc + '.' + (++seq);
      B(J({id, t}));
      t = J({op: 'take', id});
    }
    return R(send(t) || '{}');
  };
  // Only documents that can be trusted at all ask: error pages cannot show dialogs.
  const proto = location.protocol, url = String(document.URL);
  if (proto !== 'http:' && proto !== 'https:' && proto !== 'file:') return;
  if (!/^(https?|file):/.test(url)) return;
  // No pop-up window is ever kept: the program hears of it, the page gets null as from a
  // browser that refused it, not a window that closes a moment later.
  const open = window.open;
  window.open = function () {
    const w = open.apply(this, arguments);
    try { if (w) w.close(); } catch (e) {}
    return null;
  };
  // The top document's title, each time it changes (the window shows it).
  if (B && window === window.top) {
    let told = null;
    const tell = () => { const t = String(document.title); if (t !== told) { told = t; B(J({title: t})); } };
    const watch = () => {
      tell();
      new MutationObserver(tell).observe(document.documentElement || document, {subtree: true, childList: true, characterData: true});
    };
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watch, {once: true}); else watch();
  }
  let names = [];
  try { names = ask({op: 'hello'}).fns || []; } catch (e) { names = []; }
  for (const name of names) {
    Object.defineProperty(window, name, {
      value: function (...args) {
        const r = ask({op: 'call', fn: name, args: args.map((a) => tag(a, 0))});
        if ('e' in r) throw new Error(r.e);
        return untag(r.r);
      },
      writable: false, enumerable: false, configurable: false,
    });
  }
  if (names.length) {
    Object.defineProperty(window, '__tovelCall', {
      value: (id, args) => { const f = fns.get(id); if (f) f.apply(undefined, args.map(untag)); },
      writable: false, enumerable: false, configurable: false,
    });
  }
})();)JS";
  return kScript;
}

namespace {

// Builds the value bottom up by recursion. Null means failure with `error` set, and a failing
// child fails its parents too, so no half-filled tree comes out. Undefined and null from the page
// are real values, not null pointers.
CefRefPtr<CefV8Value> Decode(const Json::Value& v, int depth,
                             const std::function<CefRefPtr<CefV8Value>(int64_t)>& make_function, std::string* error) {
  // The outermost value has depth 0, so 33 levels pass and the next is refused.
  if (depth > kShimMaxDepth) {
    *error = "value nested too deeply";
    return nullptr;
  }
  // The object test comes first because jsoncpp does not allow a lookup by name on a number,
  // string or array. A missing member reads as JSON null, so it fails the type tests here and
  // below.
  if (!v.isObject() || !v["t"].isString()) {
    *error = "value without a type";
    return nullptr;
  }
  const std::string t = v["t"].asString();
  const Json::Value& x = v["v"];
  if (t == "u") return CefV8Value::CreateUndefined();
  if (t == "n") return CefV8Value::CreateNull();
  if (t == "b") {
    // The comma sets the error and then yields nullptr as the result; the lines below use the same
    // form.
    if (!x.isBool()) return *error = "bad boolean", nullptr;
    return CefV8Value::CreateBool(x.asBool());
  }
  if (t == "d") {
    if (x.isNumeric()) return CefV8Value::CreateDouble(x.asDouble());
    // JSON has no NaN or infinities, so the script sends them as String(v), which gives just these
    // three words.
    if (x.isString()) {
      const std::string s = x.asString();
      if (s == "NaN") return CefV8Value::CreateDouble(std::nan(""));
      if (s == "Infinity") return CefV8Value::CreateDouble(INFINITY);
      if (s == "-Infinity") return CefV8Value::CreateDouble(-INFINITY);
    }
    return *error = "bad number", nullptr;
  }
  if (t == "D") {
    // An invalid Date has the time NaN, which JSON.stringify writes as null, so it is refused
    // here.
    if (!x.isNumeric()) return *error = "bad date", nullptr;
    return CefV8Value::CreateDate(CefTime{x.asDouble()});
  }
  if (t == "s") {
    if (!x.isString()) return *error = "bad string", nullptr;
    return CefV8Value::CreateString(x.asString());
  }
  if (t == "f") {
    // The script numbers its functions from 1, so zero and negative ids cannot be its own.
    if (!x.isIntegral() || x.asInt64() <= 0) return *error = "bad function id", nullptr;
    // An empty make_function and one that returns null end in the same error, so a caller that has
    // no use for functions can pass none.
    CefRefPtr<CefV8Value> f = make_function ? make_function(x.asInt64()) : nullptr;
    if (!f) return *error = "function not available", nullptr;
    return f;
  }
  if (t == "a") {
    if (!x.isArray()) return *error = "bad array", nullptr;
    CefRefPtr<CefV8Value> a = CefV8Value::CreateArray(static_cast<int>(x.size()));
    for (Json::ArrayIndex i = 0; i < x.size(); ++i) {
      CefRefPtr<CefV8Value> e = Decode(x[i], depth + 1, make_function, error);
      if (!e) return nullptr;
      a->SetValue(static_cast<int>(i), e);
    }
    return a;
  }
  if (t == "o") {
    CefRefPtr<CefV8Value> o = CefV8Value::CreateObject();
    const Json::Value& m = v["m"];
    // A missing "m" is no error: the script sends a bare {t: 'o'} for arrays nested too deep, and
    // that becomes an empty object.
    if (m.isObject()) {
      for (const std::string& k : m.getMemberNames()) {
        CefRefPtr<CefV8Value> e = Decode(m[k], depth + 1, make_function, error);
        if (!e) return nullptr;
        o->SetValue(k, e, V8_PROPERTY_ATTRIBUTE_NONE);
      }
    }
    return o;
  }
  *error = "unknown value type";
  return nullptr;
}

// The reverse of Decode, but it cannot fail: a null pointer or a value nested too deep becomes
// undefined. Integers need no branch, since CreateInt and CreateUInt make the same values as
// CreateDouble.
Json::Value Encode(CefRefPtr<CefV8Value> v, int depth) {
  Json::Value o(Json::objectValue);
  if (!v || v->IsUndefined() || depth > kShimMaxDepth) {
    o["t"] = "u";
  } else if (v->IsNull()) {
    o["t"] = "n";
  } else if (v->IsBool()) {
    o["t"] = "b";
    o["v"] = v->GetBoolValue();
  } else if (v->IsDouble()) {
    o["t"] = "d";
    double d = v->GetDoubleValue();
    // Non-finite numbers go as words, which the script's untag turns back with Number().
    if (std::isfinite(d))
      o["v"] = d;
    else
      o["v"] = std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity";
  } else if (v->IsDate()) {
    o["t"] = "D";
    o["v"] = v->GetDateValue().ms;
  } else if (v->IsString()) {
    o["t"] = "s";
    o["v"] = v->GetStringValue().ToString();
  } else if (v->IsArray()) {
    o["t"] = "a";
    Json::Value a(Json::arrayValue);
    for (int i = 0; i < v->GetArrayLength(); ++i) a.append(Encode(v->GetValue(i), depth + 1));
    o["v"] = a;
  } else {
    // Functions and plain objects end up here without their members; untag makes an empty object
    // of them.
    o["t"] = "o";
  }
  return o;
}

std::string Write(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  return Json::writeString(b, v);
}

}  // namespace

namespace {

// Parses the short control texts. The size is tested before any parsing, and success means that
// root is an object, so callers may look up members by name.
bool ParseSmall(const std::string& text, size_t limit, Json::Value* root) {
  if (text.size() > limit) return false;
  Json::CharReaderBuilder b;
  // These texts are nearly flat. A long call's arguments do not count towards the depth, being
  // inside a string at this point. Past the limit jsoncpp throws, hence the catch below.
  b["stackLimit"] = 8;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  std::string errs;
  try {
    return reader->parse(text.data(), text.data() + text.size(), root, &errs) && root->isObject();
  } catch (const std::exception&) {
    return false;
  }
}

bool UsableId(const Json::Value& id) { return id.isString() && !id.asString().empty() && id.asString().size() <= 64; }

}  // namespace

// Looking for the word first spares ordinary calls a second parse. A short call with the string
// argument "take" gets past that search, but its op is "call", so it still gives "".
std::string ShimTakeId(const std::string& text) {
  if (text.size() > 256 || text.find("\"take\"") == std::string::npos) return "";
  Json::Value root;
  // The order matters: root is looked into only once ParseSmall has made sure that it is an
  // object.
  if (!ParseSmall(text, 256, &root) || !root["op"].isString() || root["op"].asString() != "take" || !UsableId(root["id"]))
    return "";
  return root["id"].asString();
}

// A long call's payload has no "title" member and gives false here, so one payload can be tried
// with both decoders. The limits count bytes, and `title` is left alone on failure.
bool DecodeShimTitle(const std::string& payload, std::string* title) {
  Json::Value root;
  if (payload.size() > 4096 || payload.find("\"title\"") == std::string::npos || !ParseSmall(payload, 4096, &root) ||
      !root["title"].isString())
    return false;
  *title = root["title"].asString().substr(0, 1024);
  return true;
}

bool DecodeShimLongCall(const std::string& payload, std::string* id, std::string* text) {
  Json::Value root;
  // The extra 256 bytes leave room for the id and the JSON around the text. The text is itself
  // JSON, still to be read by DecodeShimCall.
  if (!ParseSmall(payload, kShimMaxText + 256, &root) || !UsableId(root["id"]) || !root["t"].isString()) return false;
  *id = root["id"].asString();
  *text = root["t"].asString();
  return true;
}

// Fills `out` as it goes and appends to args without clearing them, so pass a fresh ShimCall and
// use it only when the result is true.
bool DecodeShimCall(const std::string& text, const std::function<CefRefPtr<CefV8Value>(int64_t)>& make_function,
                    ShimCall* out, std::string* error) {
  if (text.size() > kShimMaxText) {
    *error = "call text too long";
    return false;
  }
  Json::CharReaderBuilder b;
  // Each level of value takes two levels of JSON, the tagged object and its "v" or "m". The
  // deepest value allowed needs about 68 of these 106, so slightly deeper ones still parse and get
  // Decode's clearer message.
  b["stackLimit"] = kShimMaxDepth * 3 + 10;
  b["rejectDupKeys"] = false;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  Json::Value root;
  std::string errs;
  try {
    // Syntax errors come back as false and excessive nesting as an exception; both are reported as
    // "not JSON".
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errs)) {
      *error = "not JSON: " + errs.substr(0, 200);
      return false;
    }
  } catch (const std::exception& e) {
    *error = std::string("not JSON: ") + e.what();
    return false;
  }
  if (!root.isObject() || !root["op"].isString()) {
    *error = "no operation";
    return false;
  }
  out->op = root["op"].asString();
  // A hello carries nothing else, so function and args stay as they were.
  if (out->op == "hello") return true;
  if (out->op != "call" || !root["fn"].isString() || !root["args"].isArray()) {
    *error = "malformed call";
    return false;
  }
  out->function = root["fn"].asString();
  const Json::Value& args = root["args"];
  for (Json::ArrayIndex i = 0; i < args.size(); ++i) {
    // Depth starts at 0 for each argument, as in the script's tag(a, 0).
    CefRefPtr<CefV8Value> v = Decode(args[i], 0, make_function, error);
    if (!v) return false;
    out->args.push_back(v);
  }
  return true;
}

// Gives the bare tagged value without the "r" around it, the form that the elements of
// __tovelCall's args have.
std::string EncodeShimValue(CefRefPtr<CefV8Value> value) { return Write(Encode(value, 0)); }

// A null value gives {"r":{"t":"u"}}, so the page's call returns undefined.
std::string ShimResult(CefRefPtr<CefV8Value> value) {
  Json::Value o(Json::objectValue);
  o["r"] = Encode(value, 0);
  return Write(o);
}

// The script tests for the presence of "e", so even an empty text makes the page's call throw.
std::string ShimException(const std::string& text) {
  Json::Value o(Json::objectValue);
  o["e"] = text;
  return Write(o);
}

// Names must be distinct: the script defines them as non-configurable, so a repeated one would
// throw and stop it. An empty list gives {"fns":[]}, and then __tovelCall is not defined either.
std::string ShimHello(const std::vector<std::string>& functions) {
  Json::Value o(Json::objectValue);
  Json::Value a(Json::arrayValue);
  for (const std::string& f : functions) a.append(f);
  o["fns"] = a;
  return Write(o);
}

}  // namespace cef_internal
