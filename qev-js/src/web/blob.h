// The native records behind Blob, File and FormData objects and the readers their
// constructors and members share.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qev-js/src/value.h"

namespace qev_js::web {

// Several Blobs share one byte source; a Blob's content is [start, end) of it.
struct BlobData {
  std::string type;
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  uint64_t start = 0, end = 0;
  uint64_t size() const { return end - start; }
};

struct BlobOptions {
  std::string type;
  bool native_endings = false;
  std::optional<double> last_modified;
};

// Empty when any byte lies outside 0x20..0x7E; ASCII capitals lower-cased otherwise.
std::string normalize_blob_type(std::string_view type);

// The options of the Blob and File constructors, read in the order endings, lastModified,
// type; none with a TypeError or a getter's exception pending.
std::optional<BlobOptions> read_blob_options(JSContext* ctx, JSValueConst options);

// One FormData entry: a text, or a Blob or File object.
struct FormDataEntry {
  std::string name;
  std::variant<std::string, Value> value;
};

// Puts `entry` in place of the first entry of its name and takes out the later ones, or
// appends it. The replaced and removed entries are handed back for release by the caller
// (after any borrow of the list has ended).
std::vector<FormDataEntry> form_data_set(std::vector<FormDataEntry>& entries, FormDataEntry entry);

}  // namespace qev_js::web

namespace qev_js::web {

// The copy of the BlobData of a Blob or File object (bytes shared); none for any other
// value, and none with an exception pending when the object is borrowed.
struct BlobLookup {
  std::optional<BlobData> blob;
  bool failed = false;
};
BlobLookup blob_from_value(JSContext* ctx, JSValueConst v);

// A new File object of the VM's File class over `data`.
JSValue file_object_new(JSContext* ctx, BlobData data, std::string name, double last_modified);

// Installs the global classes Blob, File and FormData.
bool install_blob_classes(JSContext* ctx);

}  // namespace qev_js::web
