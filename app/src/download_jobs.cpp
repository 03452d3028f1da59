/*
 * Turns the Download records into script objects through the host.
 */
#include "app/src/download_jobs.h"

namespace app {

using winlayer::err;

ValueResult encode_saved_place(SavedPlace r, ScriptValueHost& host) {
  return ObjectBuilder(host)
      .set("key", std::move(r.key))
      .set("index", r.index)
      .set("name", std::move(r.name))
      .set("hasSubtitle", r.has_subtitle)
      .finish();
}

ValueResult encode_lookup_result(LookedUpVideo r, ScriptValueHost& host) {
  // A missing saved place becomes null. It is encoded first so that a failure returns before the
  // main object is built.
  auto saved = r.saved ? encode_saved_place(std::move(*r.saved), host) : host.make_null();
  if (!saved) return saved;
  auto object = ObjectBuilder(host)
                    .set("id", std::move(r.id))
                    .set("title", std::move(r.title))
                    .set("channel", std::move(r.channel))
                    .set("channelId", std::move(r.channel_id))
                    .set("duration", std::move(r.duration))
                    .set("subtitle", std::move(r.subtitle))
                    .set("suggested", std::move(r.suggested))
                    .finish();
  if (!object) return object;
  // `saved` is attached as an already-built value, either a null or an object, through the host
  // rather than the builder.
  if (auto done = host.set_property(object.value(), "saved", std::move(saved.value())); !done)
    return err(std::move(done.error()));
  // A failure in any of the three steps returns the host's error unchanged.
  return object;
}

// The idle record encodes as stage "" with every number 0.
ValueResult encode_download_progress(DownloadProgress r, ScriptValueHost& host) {
  return ObjectBuilder(host)
      .set("stage", std::move(r.stage))
      .set("part", r.part)
      .set("done", r.done)
      .set("total", r.total)
      .finish();
}

}  // namespace app
