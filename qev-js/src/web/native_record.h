// The exclusive borrow of the native record behind a web class object for one member
// call: refused for another class and while the record is borrowed already.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <string>

#include "qev-js/src/value.h"

namespace qev_js::web {

// `Record` has a `bool borrowed` and, when `accepts` is given, answers whether it serves
// as the named class.
template <class Record>
class NativeBorrow {
 public:
  template <class Accepts>
  NativeBorrow(JSContext* ctx, Record* r, const char* class_name, Accepts&& accepts) {
    if (!r || !accepts(*r)) {
      js_throw_type_error(ctx, std::string("Illegal invocation: not a ") + class_name);
    } else if (r->borrowed) {
      js_throw_type_error(ctx, std::string(class_name) + " used re-entrantly");
    } else {
      r->borrowed = true;
      record_ = r;
    }
  }
  NativeBorrow(JSContext* ctx, JSValueConst self, JSClassID class_id, const char* class_name)
      : NativeBorrow(ctx, static_cast<Record*>(JS_GetOpaque(self, class_id)), class_name,
                     [](const Record&) { return true; }) {}
  ~NativeBorrow() {
    if (record_) record_->borrowed = false;
  }
  NativeBorrow(const NativeBorrow&) = delete;
  NativeBorrow& operator=(const NativeBorrow&) = delete;
  Record* operator->() const { return record_; }
  Record& operator*() const { return *record_; }
  explicit operator bool() const { return record_ != nullptr; }

 private:
  Record* record_ = nullptr;
};

}  // namespace qev_js::web
