/*
 * Creates element builders and keeps each builder's style list keyed by kind, word and optional
 * name. A style binding runs its reader on the call's argument and wraps the result as a named
 * entry or a value entry. It then upserts that entry, so a later write with the same key replaces
 * the earlier entry in place and keeps its position.
 */
#include "qev-core/src/element/builder.h"

#include <utility>

namespace qev_core::element {

bool StyleEntry::same_key(const StyleEntry& o) const {
  if (kind != o.kind || word != o.word) return false;
  // Two entries without names match. An entry with a name never matches one without a name.
  if (!name || !o.name) return !name && !o.name;
  return *name == *o.name;
}

ElementBuilder element_builder_new_with_content(ElementContent content) {
  ElementBuilder b;
  b.content = std::move(content);
  return b;
}

ElementBuilder element_builder_new_with_static_text(std::string_view text) {
  return element_builder_new_with_content(StaticText{text});
}

void style_list_upsert(std::vector<StyleEntry>& list, StyleEntry entry) {
  for (StyleEntry& e : list) {
    if (e.same_key(entry)) {
      // The replaced entry moves into `old` and is destroyed at the return, after the new entry is
      // already in its slot.
      StyleEntry old = std::exchange(e, std::move(entry));
      return;
    }
  }
  list.push_back(std::move(entry));
}

void style_binding_apply(const StyleBinding& binding, std::vector<StyleEntry>& list, const reactive::Value& arg) {
  reactive::Value value = (*binding.reader)(arg);
  StyleEntry entry;
  if (binding.name) {
    entry.kind = kStyleEntryNamed;
    entry.name = binding.name;
    entry.word = binding.word;
  } else {
    // A value entry keeps name null and word 0. All value entries therefore share one key, and
    // each apply replaces the previous one.
    entry.kind = kStyleEntryValue;
  }
  entry.value = std::move(value);
  style_list_upsert(list, std::move(entry));
}

void style_binding_apply_once(StyleBinding binding, std::vector<StyleEntry>& list, const reactive::Value& arg) {
  // The binding is taken by value, so its shared reader and name references are dropped when this
  // returns.
  style_binding_apply(binding, list, arg);
}

}  // namespace qev_core::element
