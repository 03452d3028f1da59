/*
 * Builds the "path" module object by running a script factory whose source holds all the path
 * functions. The source is one parenthesised function expression, so evaluating it yields the
 * function. That function builds one object that also serves as its own posix and default members.
 */
#include "qev-js/src/standard/path.h"

#include "qev-js/src/standard/factory.h"

namespace qev_js::standard {

namespace {

// Worked cases of the source: normalize("a/./b/../c/") collapses to "a/c" and keeps the trailing
// slash, giving "a/c/"; normalize("/..") stays at the root, "/"; resolve("x", "/y", "z") walks
// from the right and stops at the first absolute result, "/y/z", and a call with no absolute part
// is resolved under "/"; relative("/a/b/c", "/a/d") drops the common "a" and gives "../../d";
// extname(".bashrc") is "" because a leading dot does not start an extension; parse("file.txt")
// gives dir "" rather than ".".
constexpr const char kPathSource[] = R"JS((function () {
  "use strict";
  const check = (name, p) => {
    if (typeof p !== "string") throw new TypeError("path." + name + ": a path string");
  };
  // Collapses "." and ".." segments; `absolute` paths cannot climb above the root.
  const collapse = (p, absolute) => {
    const out = [];
    for (const seg of p.split("/")) {
      if (seg === "" || seg === ".") continue;
      if (seg === "..") {
        if (out.length && out[out.length - 1] !== "..") out.pop();
        else if (!absolute) out.push("..");
      } else out.push(seg);
    }
    return out.join("/");
  };
  const path = {
    sep: "/",
    delimiter: ":",
    normalize(p) {
      check("normalize", p);
      if (p === "") return ".";
      const absolute = p.startsWith("/");
      const trailing = p.endsWith("/");
      let out = collapse(p, absolute);
      if (out === "" && !absolute) out = ".";
      if (out !== "" && trailing) out += "/";
      return (absolute ? "/" : "") + out;
    },
    isAbsolute(p) {
      check("isAbsolute", p);
      return p.startsWith("/");
    },
    join(...parts) {
      parts.forEach((p) => check("join", p));
      const joined = parts.filter((p) => p !== "").join("/");
      return joined === "" ? "." : path.normalize(joined);
    },
    resolve(...parts) {
      let out = "";
      for (let i = parts.length - 1; i >= 0 && !out.startsWith("/"); i--) {
        check("resolve", parts[i]);
        if (parts[i] !== "") out = parts[i] + (out === "" ? "" : "/" + out);
      }
      return "/" + collapse(out, true);
    },
    relative(from, to) {
      check("relative", from);
      check("relative", to);
      const a = path.resolve(from).split("/").filter(Boolean);
      const b = path.resolve(to).split("/").filter(Boolean);
      let i = 0;
      while (i < a.length && i < b.length && a[i] === b[i]) i++;
      return [...a.slice(i).map(() => ".."), ...b.slice(i)].join("/");
    },
    dirname(p) {
      check("dirname", p);
      const t = p.replace(/\/+$/, "");
      if (t === "") return p.startsWith("/") ? "/" : ".";
      const i = t.lastIndexOf("/");
      if (i < 0) return ".";
      const d = t.slice(0, i).replace(/\/+$/, "");
      return d === "" ? "/" : d;
    },
    basename(p, ext) {
      check("basename", p);
      const t = p.replace(/\/+$/, "");
      let base = t.slice(t.lastIndexOf("/") + 1);
      if (typeof ext === "string" && ext !== "" && base !== ext && base.endsWith(ext))
        base = base.slice(0, base.length - ext.length);
      return base;
    },
    extname(p) {
      check("extname", p);
      const base = path.basename(p);
      const i = base.lastIndexOf(".");
      return i <= 0 ? "" : base.slice(i);
    },
    parse(p) {
      check("parse", p);
      const root = p.startsWith("/") ? "/" : "";
      const base = path.basename(p);
      const ext = path.extname(p);
      let dir = path.dirname(p);
      if (dir === "." && !p.startsWith(".")) dir = "";
      return { root, dir, base, ext, name: base.slice(0, base.length - ext.length) };
    },
    format(o) {
      if (o === null || typeof o !== "object") throw new TypeError("path.format: a path object");
      const dir = o.dir || o.root || "";
      const base = o.base || (o.name || "") + (o.ext || "");
      if (!dir) return base;
      return dir === o.root ? dir + base : dir + "/" + base;
    },
  };
  path.posix = path;
  path.default = path;
  return path;
}))JS";

}  // namespace

JSValue path_module_object(JSContext* ctx) {
  // The size excludes the terminating NUL, and JS_UNDEFINED is passed as helpers because the
  // factory function takes no parameters.
  return run_module_factory(ctx, "path", {kPathSource, sizeof kPathSource - 1}, JS_UNDEFINED);
}

}  // namespace qev_js::standard
